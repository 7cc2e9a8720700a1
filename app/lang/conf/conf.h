// Configuration observers: components register a Runnable under their name
// and are run after each reload that loaded a changed configuration file.
//
// Thread safety: registration may happen on any thread; RunConfObserver
// copies the entries under the registry's mutex and calls each Run outside
// it, so an observer may register others or read the configuration. A fault
// raised by one observer is caught and logged (KX10500); the others still
// run in that pass. The order of the calls is not fixed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vondle::conf {

class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void Run() = 0;
};

// A Runnable that calls a function.
class FuncRunnable final : public Runnable {
 public:
  explicit FuncRunnable(std::function<void()> f) : f_(std::move(f)) {}
  void Run() override {
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

class ObserverRegistry final {
 public:
  ObserverRegistry() = default;
  ObserverRegistry(const ObserverRegistry&) = delete;
  ObserverRegistry& operator=(const ObserverRegistry&) = delete;

  // A second registration under the same name replaces the first.
  void Add(std::string_view name, std::shared_ptr<Runnable> r);
  void Add(std::string_view name, std::function<void()> f);
  // Runs every observer once; returns how many raised a fault.
  int RunAll();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Runnable>, std::less<>> observers_;  // guarded by mu_
};

// The process-wide registry (never destroyed).
ObserverRegistry& DefaultObservers();

void AddConfObserver(std::string_view name, std::shared_ptr<Runnable> r);
void AddConfObserver(std::string_view name, std::function<void()> f);
void RunConfObserver();

}  // namespace vondle::conf
