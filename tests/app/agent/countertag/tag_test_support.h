// Helpers of the tag-counter tests: records, a task that records what it is
// handed, a launcher that only records, and readers of the tag packs a
// recording sink kept.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/agent/countertag/task.h"
#include "app/agent/countertag/task_oss_log.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "commonlib/lang/value/basic_values.h"
#include "tests/app/agent/counter/counter_test_support.h"
#include "tests/support/app/recording_sink.h"

namespace vondle::countertag::tagtest {

using counter::countertest::kBase;
using counter::countertest::Record;
using counter::countertest::VirtualSleeper;

// What a task was handed.
struct Handed {
  int64_t Pcode = 0;
  int32_t Oid = 0;
  int32_t Okind = 0;
  int32_t Onode = 0;
  int64_t Time = 0;
  std::vector<std::string> tag_keys;
  std::string oname;
};

// Records every pack it is handed into a shared log (under its name), and
// raises when told to.
class RecordTagTask final : public Task {
 public:
  RecordTagTask(std::string name, std::vector<std::string>* order = nullptr, bool raise = false)
      : name_(std::move(name)), order_(order), raise_(raise) {}
  std::string_view Name() const noexcept override { return name_; }
  void process(const agentconfig::Config&, std::unique_ptr<pack::TagCountPack> p) override {
    Handed h;
    h.Pcode = p->Pcode;
    h.Oid = p->Oid;
    h.Okind = p->Okind;
    h.Onode = p->Onode;
    h.Time = p->Time;
    h.tag_keys = p->Tags->KeyArray();
    h.oname = p->GetTag("oname");
    {
      std::lock_guard lk(mu_);
      handed_.push_back(std::move(h));
      if (order_ != nullptr) order_->push_back(name_);
    }
    if (raise_) throw std::runtime_error("task fault");
  }
  std::vector<Handed> handed() const {
    std::lock_guard lk(mu_);
    return handed_;
  }

 private:
  const std::string name_;
  std::vector<std::string>* order_;
  const bool raise_;
  mutable std::mutex mu_;
  std::vector<Handed> handed_;  // guarded by mu_
};

// Records the scripts it is asked to start; Running and the start's
// outcome are the test's to set.
class FakeLauncher final : public Launcher {
 public:
  bool Start(const std::string& script, std::string& error) override {
    std::lock_guard lk(mu_);
    scripts_.push_back(script);
    if (!start_ok) {
      error = "cannot start /bin/sh: refused";
      return false;
    }
    running_ = stays_running;
    return true;
  }
  bool Running() const override {
    std::lock_guard lk(mu_);
    return running_;
  }
  void SetRunning(bool r) {
    std::lock_guard lk(mu_);
    running_ = r;
  }
  std::vector<std::string> Scripts() const {
    std::lock_guard lk(mu_);
    return scripts_;
  }

  bool start_ok = true;
  // A started shell keeps running (a collector in the foreground).
  bool stays_running = false;

 private:
  mutable std::mutex mu_;
  bool running_ = false;              // guarded by mu_
  std::vector<std::string> scripts_;  // guarded by mu_
};

// The tag packs the sink kept (taken out of it), with the operation each
// came through.
struct SentTag {
  fake::SinkOp op;
  std::shared_ptr<pack::TagCountPack> pack;
};
inline std::vector<SentTag> TakeTagPacks(fake::RecordingSink& sink) {
  std::vector<SentTag> out;
  for (fake::SentPack& s : sink.TakePacks()) {
    auto tp = std::dynamic_pointer_cast<pack::TagCountPack>(
        std::shared_ptr<pack::Pack>(std::move(s.pack)));
    EXPECT_NE(tp, nullptr) << "not a tag pack: type " << s.type;
    if (tp) out.push_back({s.op, std::move(tp)});
  }
  return out;
}
inline std::vector<SentTag> OfCategory(const std::vector<SentTag>& all, std::string_view cat) {
  std::vector<SentTag> out;
  for (const SentTag& s : all) {
    if (s.pack->Category == cat) out.push_back(s);
  }
  return out;
}

// The field names of a pack, in order.
inline std::vector<std::string> FieldNames(const pack::TagCountPack& p) {
  return p.Data->KeyArray();
}

// The decimal value of a tag or field (fails the test when it is not one).
inline int64_t DecimalOf(const value::MapValue& m, std::string_view key) {
  const value::ValuePtr v = m.Get(key);
  const auto* d = dynamic_cast<const value::DecimalValue*>(v.get());
  EXPECT_NE(d, nullptr) << key << " is not a decimal value";
  return d ? d->Val : 0;
}

}  // namespace vondle::countertag::tagtest
