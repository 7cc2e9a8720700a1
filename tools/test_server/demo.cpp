/*
 * Drives an agent through a TestServer from a background thread that alternates two steps: print
 * the answers recorded since the last pass, then send a fresh round of control requests. The
 * answers to a round are thus printed at the start of a later pass. Both steps run without mu_,
 * which guards just the stop flag, and the thread must be stopped before the server it refers to
 * is destroyed.
 */
#include "tools/test_server/demo.h"

#include <chrono>

#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/value/map_value.h"

namespace vondle::testserver {

std::vector<std::unique_ptr<pack::ParamPack>> DemoRound(int64_t first_request) {
  std::vector<std::unique_ptr<pack::ParamPack>> out;
  auto add = [&](int32_t id) -> pack::ParamPack& {
    auto p = pack::NewParamPack();
    p->Id = id;
    // out.size() is read before the push, so a round from 1000 numbers its seven requests 1000 to
    // 1006.
    p->Request = first_request + static_cast<int64_t>(out.size());
    out.push_back(std::move(p));
    return *out.back();
  };
  add(35);                                  // agent statistics
  add(27);                                  // topology node
  add(22);                                  // log list
  add(4);                                   // configuration keys
  add(4).PutString("config_type", "text");  // configuration text
  add(12);                                  // environment
  pack::ParamPack& r = add(23);             // log window
  r.PutString("file", "");
  r.PutLong("pos", 0);
  r.PutLong("length", 200);
  return out;
}

std::string DescribeAnswer(const pack::ParamPack& p) {
  std::string s = "answer id=" + std::to_string(p.Id) + " response=" + std::to_string(p.Response);
  for (const std::string& k : p.Keys()) {
    std::string v = p.Get(k)->ToString();
    if (v.size() > 60) v = v.substr(0, 60) + "...";
    for (char& c : v) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    s += " " + k + "=" + v;
  }
  return s;
}

Demo::Demo(TestServer& server, int64_t interval_ms, std::function<void(const std::string&)> print)
    : server_(server), interval_ms_(interval_ms), print_(std::move(print)) {
  thread_ = std::thread([this] { Loop(); });
}

Demo::~Demo() { Stop(); }

void Demo::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so that Loop cannot test the flag, miss the notify and then sleep a full
    // interval.
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Demo::PrintAnswers() {
  const std::vector<FrameRecord> frames = server_.Frames();
  // The server only appends to its frames, so seen_ can be an index; a frame that fails to decode
  // is passed over, not retried.
  for (; seen_ < frames.size(); ++seen_) {
    const FrameRecord& f = frames[seen_];
    if (f.pack_type != pack::PACK_PARAMETER) continue;
    try {
      pack::PackPtr p = pack::ToPack(f.plain);
      auto* pp = static_cast<pack::ParamPack*>(p.get());
      if (pp->Response != 0) print_(DescribeAnswer(*pp));
    } catch (const std::exception& e) {
      print_(std::string("answer undecodable: ") + e.what());
    }
  }
}

void Demo::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    lock.unlock();
    PrintAnswers();
    // Connections() counts accepts and never falls, so once the agent is gone SendPack returns
    // false and the line says "not sent".
    if (server_.Connections() > 0) {
      for (auto& p : DemoRound(next_request_)) {
        ++next_request_;
        const bool ok = server_.SendPack(*p, 2);
        print_("request id=" + std::to_string(p->Id) + " request=" + std::to_string(p->Request) +
               (ok ? "" : " (not sent)"));
      }
    }
    lock.lock();
    cv_.wait_for(lock, std::chrono::milliseconds(interval_ms_), [this] { return stop_; });
  }
}

}  // namespace vondle::testserver
