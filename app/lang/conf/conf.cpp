/*
 * Keeps named callbacks and runs them in one pass: both kinds of registration end in the same map,
 * and RunAll works on a copy of it, counting the observers that throw.
 */
#include "app/lang/conf/conf.h"

#include <exception>
#include <utility>
#include <vector>

#include "app/util/logutil/logutil.h"

namespace vondle::conf {

void ObserverRegistry::Add(std::string_view name, std::shared_ptr<Runnable> r) {
  std::lock_guard<std::mutex> lock(mu_);
  observers_.insert_or_assign(std::string(name), std::move(r));
}

void ObserverRegistry::Add(std::string_view name, std::function<void()> f) {
  Add(name, std::make_shared<FuncRunnable>(std::move(f)));
}

int ObserverRegistry::RunAll() {
  std::vector<std::pair<std::string, std::shared_ptr<Runnable>>> copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The copied shared_ptr keeps an observer alive through the pass even if Add replaces it
    // meanwhile; one added during the pass waits for the next.
    copy.assign(observers_.begin(), observers_.end());
  }
  int faults = 0;
  for (auto& [name, r] : copy) {
    // A null entry is skipped and does not count as a fault.
    if (!r) continue;
    try {
      r->Run();
    } catch (const std::exception& e) {
      ++faults;
      logutil::Println("KX10500", " Recover ", name, " ", e.what());
    } catch (...) {
      ++faults;
      logutil::Println("KX10500", " Recover ", name, " unknown fault");
    }
  }
  return faults;
}

size_t ObserverRegistry::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return observers_.size();
}

ObserverRegistry& DefaultObservers() {
  // Without a destructor run, the registry stays valid for threads still running during exit.
  static ObserverRegistry* r = new ObserverRegistry();  // never destroyed
  return *r;
}

void AddConfObserver(std::string_view name, std::shared_ptr<Runnable> r) {
  DefaultObservers().Add(name, std::move(r));
}

void AddConfObserver(std::string_view name, std::function<void()> f) {
  DefaultObservers().Add(name, std::move(f));
}

void RunConfObserver() { DefaultObservers().RunAll(); }

}  // namespace vondle::conf
