/*
 * Runs the performance counter task cycle by cycle against a made-up host tree, a definition file
 * in a scratch directory and a recording sink. A cycle checks the definition file, rebuilds the
 * query and its counters if the file changed, then collects and sends one hidden pack per
 * instance. The sets, the expanded instances and the earlier samples persist between cycles, so
 * most tests write the file, run a cycle and take the packs before changing the file or the clock.
 * A counting wrapper around the query layer shows whether rebuilding leaves queries open. The last
 * tests cover the file reader, which must refuse anything but a regular file without opening it.
 */
#include "app/agent/countertag/perf_counter.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/agent/config/config.h"
#include "app/agent/config/key_reader.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "commonlib/lang/value/basic_values.h"
#include "tests/support/app/fake_identity.h"
#include "tests/support/app/process_fixture.h"
#include "tests/support/app/recording_sink.h"
#include "tests/support/app/scratch_dir.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::countertag {
namespace {

using perfquery::CounterHandle;
using perfquery::QueryHandle;

// In milliseconds, while the file times below are in seconds.
constexpr int64_t kCycleTime = 1700000005000;
constexpr int64_t kMtime = 1700000000;  // seconds

// Counts what the task does to the query layer: the queries open now and
// the counters registered in each.
class CountingQueries final : public PerfQueries {
 public:
  explicit CountingQueries(std::shared_ptr<PerfQueries> base) : base_(std::move(base)) {}

  uint32_t PdhOpenQuery(QueryHandle* query) override {
    const uint32_t st = base_->PdhOpenQuery(query);
    // Only a successful open is recorded, since a failed one gives no handle to close later.
    if (st == 0) {
      live_[*query] = 0;
      ++opens_;
    }
    return st;
  }
  uint32_t PdhCloseQuery(QueryHandle query) override {
    // Dropping the entry also drops its counter total, just as closing a query ends the counters
    // registered in it.
    live_.erase(query);
    return base_->PdhCloseQuery(query);
  }
  uint32_t PdhAddEnglishCounter(QueryHandle query, std::string_view path,
                                CounterHandle* counter) override {
    // Counted before the call is passed on and whatever it answers, so a counter refused by the
    // query layer counts as well. The totals are of registrations attempted.
    if (auto it = live_.find(query); it != live_.end()) ++it->second;
    return base_->PdhAddEnglishCounter(query, path, counter);
  }
  uint32_t PdhCollectQueryData(QueryHandle query) override {
    return base_->PdhCollectQueryData(query);
  }
  uint32_t PdhGetFormattedCounterValueDouble(CounterHandle counter,
                                             osinfo::PDH_FMT_COUNTERVALUE_DOUBLE* value) override {
    return base_->PdhGetFormattedCounterValueDouble(counter, value);
  }
  std::optional<osinfo::Error> ExpandWildCardPath(std::string_view path,
                                                  std::vector<std::string>& out) override {
    return base_->ExpandWildCardPath(path, out);
  }

  size_t LiveQueries() const { return live_.size(); }
  int CountersInLive() const {
    int n = 0;
    for (const auto& [q, c] : live_) n += c;
    return n;
  }
  // Grows with each successful open and is not lowered by a close, so a difference between two
  // readings reveals a rebuild.
  int Opens() const { return opens_; }

 private:
  std::shared_ptr<PerfQueries> base_;
  std::map<QueryHandle, int> live_;
  int opens_ = 0;
};

// Produces the layout of /proc/net/dev: two header lines, then eight receive and eight transmit
// columns per interface. Bytes are the first receive column and errors the third; the other
// columns are fixed.
std::string NetDev(const std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>>& rows) {
  // Each row: name, (received bytes, receive errors).
  std::string s = "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n";
  for (const auto& [name, v] : rows) {
    s += "  " + name + ": " + std::to_string(v.first) + " 10 " + std::to_string(v.second) +
         " 0 0 0 0 0 500 5 0 0 0 0 0 0\n";
  }
  return s;
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class PerfCounterTaskTest : public ::testing::Test {
 protected:
  PerfCounterTaskTest() {
    fx_.Start();
    // The receive errors differ per interface (1, 2, 3), so a pack that mixes up instances shows a
    // wrong value.
    fx_.tree.Write("proc/net/dev",
                   NetDev({{"lo", {0, 1}}, {"eth0", {1000, 2}}, {"eth1", {5000, 3}}}));
    // Only the path is set here; the file does not exist until a test writes it.
    path_ = dir_ / "perfcounter.json";
    // The wrapper sits between the task and the host metrics, so the test keeps a pointer to the
    // same object the task calls.
    queries_ = std::make_shared<CountingQueries>(HostMetricsPerfQueries(*fx_.m));
    task_ = NewTagTaskPerformanceCounter(
        {.identity = &id_, .sink = &sink_, .queries = queries_, .guard = &guard_});
  }

  // Switches the task on and points it at the scratch file; the extra lines follow these two. Each
  // call builds a separate config, so settings can change between cycles on the same task.
  std::shared_ptr<const agentconfig::Config> Cfg(std::vector<std::string> extra = {}) {
    std::string text = agentconfig::FileKey("perfcounter.enabled=true", 7) + "\n" +
                       agentconfig::FileKey("perfcounter_jason_path=" + path_, 7) + "\n";
    for (const std::string& l : extra) text += agentconfig::FileKey(l, 7) + "\n";
    return agentconfig::ConfigFromText(text, 7);
  }

  static void SetMtime(const std::string& path, int64_t sec) {
    // Sets access and modification time to a whole second with no nanoseconds, so two writes in a
    // test can be given identical times however far apart they really happen.
    struct timespec ts[2];
    ts[0].tv_sec = sec;
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = sec;
    ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  // Rewrites the file in place (same inode).
  void WriteInPlace(const std::string& text, int64_t mtime = kMtime) {
    // Opening with "wb" truncates the existing file and keeps its inode. The time is set after
    // fclose(), because the write itself would change it again.
    FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    SetMtime(path_, mtime);
  }
  // Writes a new file and renames it over the old one (new inode).
  void Replace(const std::string& text, int64_t mtime = kMtime) {
    const std::string tmp = path_ + ".tmp";
    dir_.Write("perfcounter.json.tmp", text);
    // The time is set before the rename, which carries it over unchanged. While both files exist
    // they cannot share an inode, so the new file is sure to differ from the old one in that
    // respect.
    SetMtime(tmp, mtime);
    std::filesystem::rename(tmp, path_);
  }
  static uint64_t Inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  }

  void Cycle(const agentconfig::Config& cfg, int64_t time = kCycleTime) {
    auto p = pack::NewTagCountPack();
    p->Time = time;
    // A placeholder category: the packs are expected to carry the category of their definition, so
    // "given" must not show up in them.
    p->Category = "given";
    task_->process(cfg, std::move(p));
  }

  // Empties the sink and hands the packs to the caller as their real type. Each must have gone out
  // through SendHide.
  std::vector<std::unique_ptr<pack::TagCountPack>> TakeTagPacks() {
    std::vector<std::unique_ptr<pack::TagCountPack>> out;
    for (fake::SentPack& s : sink_.TakePacks()) {
      EXPECT_EQ(s.op, fake::SinkOp::SendHide);
      auto* tp = dynamic_cast<pack::TagCountPack*>(s.pack.get());
      EXPECT_NE(tp, nullptr);
      if (tp == nullptr) continue;
      // Ownership moves only after the cast succeeded: release() gives the pack up and the next
      // line takes it over. On a failed cast the sink's entry still owns the pack and frees it.
      s.pack.release();
      out.emplace_back(tp);
    }
    return out;
  }

  static std::string Instance(const pack::TagCountPack& p) { return p.GetTag("instance"); }

  // The task holds raw pointers to the identity, the sink and the guard, and the queries read from
  // fx_. task_ is declared last so that it is destroyed while these still exist.
  testsupport::ProcessFixture fx_;
  fake::FakeIdentity id_;
  fake::RecordingSink sink_;
  panicutil::TaskGuard guard_;
  testing::ScratchDir dir_;
  std::string path_;
  std::shared_ptr<CountingQueries> queries_;
  std::unique_ptr<TagTaskPerformanceCounter> task_;
};

const char* kMemorySingle = R"([{"CounterSetName": "Memory", "Category": "win_mem",
  "Single": true, "Counters": ["Available MBytes"]}])";

TEST_F(PerfCounterTaskTest, SingleSetSendsOneHiddenPackWithTheIdentityTags) {
  Replace(kMemorySingle);
  const auto cfg = Cfg();
  Cycle(*cfg);
  ASSERT_EQ(task_->perfCounters().size(), 1u);
  const PerfCounterSet& set = task_->perfCounters()[0];
  ASSERT_EQ(set.Instances.size(), 1u);
  EXPECT_EQ(set.Instances[0].first, "SingleInstance");
  ASSERT_EQ(set.Instances[0].second.size(), 1u);
  // A single set has no instance part in its path. "SingleInstance" is only the label under which
  // its counters are kept and tagged.
  EXPECT_EQ(set.Instances[0].second[0].CounterPath, "\\Memory\\Available MBytes");
  EXPECT_EQ(set.Instances[0].second[0].Counter, "Available_MBytes");

  auto packs = TakeTagPacks();
  ASSERT_EQ(packs.size(), 1u);
  const pack::TagCountPack& p = *packs[0];
  EXPECT_EQ(p.Category, "win_mem");
  EXPECT_EQ(p.Pcode, fake::FakeIdentity::kPcode);
  EXPECT_EQ(p.Oid, fake::FakeIdentity::kOid);
  EXPECT_EQ(p.Time, kCycleTime);
  // The tags in their order, the three numbers as decimals.
  std::vector<std::string> names;
  p.Tags->ForEach([&](const std::string& k, const value::ValuePtr&) { names.push_back(k); });
  // The identity tags come first and the instance last; ForEach reports them in the order they
  // were put.
  EXPECT_EQ(names, (std::vector<std::string>{"oname", "onodename", "onode", "okindname", "okind",
                                             "ip", "public_ip", "oid", "instance"}));
  EXPECT_EQ(p.GetTag("oname"), "fake-agent");
  EXPECT_EQ(p.GetTag("onodename"), "fake-node");
  EXPECT_EQ(p.GetTag("okindname"), "fake-kind");
  EXPECT_EQ(p.GetTag("ip"), "127.0.0.1");
  EXPECT_EQ(p.GetTag("public_ip"), "127.0.0.1");
  EXPECT_EQ(Instance(p), "SingleInstance");
  for (auto [tag, want] :
       std::vector<std::pair<const char*, int64_t>>{{"onode", fake::FakeIdentity::kOnode},
                                                    {"okind", fake::FakeIdentity::kOkind},
                                                    {"oid", fake::FakeIdentity::kOid}}) {
    // The cast fails for a text value, so this checks the type of the tag as well as its number.
    auto v = std::dynamic_pointer_cast<value::DecimalValue>(p.Tags->Get(tag));
    ASSERT_NE(v, nullptr) << tag;
    EXPECT_EQ(v->Val, want) << tag;
  }
  // MemAvailable of the fixture: 2097152 kB.
  ASSERT_EQ(p.Size(), 1);
  auto f = std::dynamic_pointer_cast<value::FloatValue>(p.Get("Available_MBytes"));
  ASSERT_NE(f, nullptr);
  // 2097152 kB / 1024 = 2048 MB.
  EXPECT_FLOAT_EQ(f->Val, 2048.0f);

  // One pack per cycle.
  Cycle(*cfg);
  EXPECT_EQ(TakeTagPacks().size(), 1u);
}

TEST_F(PerfCounterTaskTest, StarOverThreeInterfacesIsKeptAsFoundUntilTheFileChanges) {
  // The blanks around the star are deliberate: the entry must still be taken as a wildcard.
  const std::string defs = R"([{"CounterSetName": "Network Interface", "Category": "win_net",
    "Instances": [" * "], "Counters": ["Packets Received Errors", "Bytes Received/sec"]}])";
  Replace(defs);
  const auto cfg = Cfg();
  Cycle(*cfg);
  auto packs = TakeTagPacks();
  ASSERT_EQ(packs.size(), 3u);
  const std::map<std::string, float> errors = {{"lo", 1}, {"eth0", 2}, {"eth1", 3}};
  std::set<std::string> seen;
  for (const auto& p : packs) {
    const std::string inst = Instance(*p);
    seen.insert(inst);
    ASSERT_TRUE(errors.count(inst)) << inst;
    EXPECT_FLOAT_EQ(static_cast<float>(p->GetFloat("Packets_Received_Errors")), errors.at(inst));
    // A rate needs two samples: none in the first pack.
    EXPECT_EQ(p->Get("Bytes_Received_persec"), nullptr) << inst;
  }
  EXPECT_EQ(seen.size(), 3u);

  // One second later every interface received more.
  fx_.clock.Advance(1000);
  fx_.tree.Write(
      "proc/net/dev",
      NetDev({{"lo", {100, 1}}, {"eth0", {3000, 2}}, {"eth1", {9000, 3}}, {"eth2", {0, 0}}}));
  Cycle(*cfg);
  packs = TakeTagPacks();
  // The wildcard is expanded when the file is applied, not in each cycle, so an interface that
  // appears later stays out.
  ASSERT_EQ(packs.size(), 3u) << "eth2 appeared after the file was applied";
  const std::map<std::string, float> rates = {{"lo", 100}, {"eth0", 2000}, {"eth1", 4000}};
  for (const auto& p : packs) {
    const std::string inst = Instance(*p);
    ASSERT_TRUE(rates.count(inst)) << inst;
    ASSERT_NE(p->Get("Bytes_Received_persec"), nullptr) << inst;
    EXPECT_FLOAT_EQ(static_cast<float>(p->GetFloat("Bytes_Received_persec")), rates.at(inst));
  }

  // A new version of the file expands again.
  Replace(defs, kMtime + 1);
  Cycle(*cfg);
  packs = TakeTagPacks();
  EXPECT_EQ(packs.size(), 4u);
  // The rebuild starts a new query without earlier samples, so the rates are missing again for one
  // cycle, also for the interfaces known before.
  for (const auto& p : packs) EXPECT_EQ(p->Get("Bytes_Received_persec"), nullptr) << Instance(*p);
}

TEST_F(PerfCounterTaskTest, UnknownCountersAndSetsGiveNoFieldButThePackIsSent) {
  Replace(R"([
    {"CounterSetName": "Memory", "Category": "m", "Single": true,
     "Counters": ["No Such Counter", "Available MBytes"]},
    {"CounterSetName": "No Such Set", "Category": "n", "Single": true, "Counters": ["X"]},
    {"CounterSetName": "Memory", "Category": "none", "Single": true, "Counters": []},
    {"CounterSetName": "Memory", "Category": "none"}
  ])");
  const auto cfg = Cfg();
  Cycle(*cfg);
  auto packs = TakeTagPacks();
  // Counters decide whether a pack is sent: a definition that lists some sends one even if none
  // can be read, while an empty or absent list sends none.
  ASSERT_EQ(packs.size(), 2u) << "definitions without counters send nothing";
  EXPECT_EQ(packs[0]->Category, "m");
  EXPECT_EQ(packs[0]->Size(), 1);
  EXPECT_EQ(packs[0]->Get("No_Such_Counter"), nullptr);
  EXPECT_NE(packs[0]->Get("Available_MBytes"), nullptr);
  EXPECT_EQ(packs[1]->Category, "n");
  EXPECT_EQ(packs[1]->Size(), 0);

  // An empty array is a valid file and clears the sets, unlike text that cannot be parsed, which
  // leaves them in use.
  Replace("[]", kMtime + 1);
  Cycle(*cfg);
  EXPECT_TRUE(TakeTagPacks().empty());
}

TEST_F(PerfCounterTaskTest, AWildcardThatCannotBeExpandedKeepsTheListedInstances) {
  Replace(R"([{"CounterSetName": "No Such Set", "Category": "n", "Instances": ["*", "a"],
              "Counters": ["X"]}])");
  testsupport::StdoutCapture cap;
  Cycle(*Cfg());
  const std::string out = cap.Text();
  EXPECT_NE(out.find("[KX140016] Error PdhGetAllInstances ExpandWildCardPath Failed"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(",samplePath=\\No Such Set(*)\\X"), std::string::npos) << out;
  auto packs = TakeTagPacks();
  ASSERT_EQ(packs.size(), 2u);
  // When the expansion fails, the star stays as an ordinary instance name beside "a", and each
  // gets its own pack.
  EXPECT_EQ(Instance(*packs[0]), "*");
  EXPECT_EQ(Instance(*packs[1]), "a");
}

TEST_F(PerfCounterTaskTest, InvalidJsonKeepsTheEarlierSetsAndLogsNoContent) {
  Replace(kMemorySingle);
  const auto cfg = Cfg();
  Cycle(*cfg);
  ASSERT_EQ(TakeTagPacks().size(), 1u);

  // Started after the first cycle, so the single reload line expected below belongs to the broken
  // file.
  testsupport::StdoutCapture cap;
  Replace(R"([{"CounterSetName": "Memory" "secret-token-in-file"}])", kMtime + 1);
  Cycle(*cfg);
  const std::string out = cap.Text();
  EXPECT_EQ(CountOf(out, "[KX140012] Reload perfcounter.json: " + path_), 1) << out;
  // Byte 51 is the closing quote of the string that stands where a comma or brace should be. The
  // position is enough to find the mistake without quoting the file.
  EXPECT_NE(out.find("[KX140014] Parse error file=" + path_ + "error=byte 51: "), std::string::npos)
      << out;
  EXPECT_EQ(out.find("secret-token"), std::string::npos) << out;
  // The decoded definitions are replaced only on success, so those of the first file are still
  // there and still produce packs.
  ASSERT_EQ(task_->configPerfCounters().size(), 1u);
  EXPECT_EQ(task_->configPerfCounters()[0].CounterSetName, "Memory");
  auto packs = TakeTagPacks();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->Category, "win_mem");
  EXPECT_NE(packs[0]->Get("Available_MBytes"), nullptr);
}

TEST_F(PerfCounterTaskTest, AFileOverOneMebibyteIsRefused) {
  Replace(kMemorySingle);
  const auto cfg = Cfg();
  Cycle(*cfg);
  ASSERT_EQ(TakeTagPacks().size(), 1u);

  testsupport::StdoutCapture cap;
  std::string big =
      R"([{"CounterSetName": "System", "Category": "sys", "Single": true, "Counters": ["Processes"]})";
  // The padding is blank space inside the array, so the text remains valid JSON and only its size
  // can cause the refusal.
  big += std::string(size_t{2} << 20, ' ') + "]";
  Replace(big, kMtime + 1);
  Cycle(*cfg);
  const std::string out = cap.Text();
  EXPECT_NE(out.find("[KX140015] Error load json file=" + path_ + "error=file too large: " +
                     std::to_string(big.size()) + " bytes, at most 1048576"),
            std::string::npos)
      << out;
  auto packs = TakeTagPacks();
  // The refused file would have sent category "sys"; the sets of the first file go on instead.
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->Category, "win_mem");
}

TEST_F(PerfCounterTaskTest, ATouchWithinTheSecondDoesNotReloadARewriteDoes) {
  WriteInPlace(kMemorySingle);
  const auto cfg = Cfg();
  Cycle(*cfg);
  ASSERT_EQ(TakeTagPacks().size(), 1u);
  // Remembered so that the touch below can be shown to cause no rebuild.
  const int opens = queries_->Opens();
  EXPECT_EQ(task_->configLastModTime(), kMtime);

  {
    testsupport::StdoutCapture cap;
    // The same bytes again, within the same second: a touch.
    WriteInPlace(kMemorySingle);
    Cycle(*cfg);
    // No reload line and no further open: size, inode, time and content are all as before.
    EXPECT_EQ(cap.Text().find("KX140012"), std::string::npos) << cap.Text();
    EXPECT_EQ(queries_->Opens(), opens);
    ASSERT_EQ(TakeTagPacks().size(), 1u);
  }
  {
    testsupport::StdoutCapture cap;
    // Finished within the same second, longer.
    WriteInPlace(R"([{"CounterSetName": "Memory", "Category": "second", "Single": true,
                     "Counters": ["Available MBytes"]}])");
    Cycle(*cfg);
    // The modification second is the same as before, so a comparison of times alone would miss
    // this change.
    EXPECT_EQ(CountOf(cap.Text(), "[KX140012]"), 1) << cap.Text();
    auto packs = TakeTagPacks();
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0]->Category, "second");
  }
  {
    testsupport::StdoutCapture cap;
    // The same size and second, but a new file renamed into place.
    const uint64_t before = Inode(path_);
    // "third_" has six letters like "second", which keeps the size equal. With the same second as
    // well, the inode is what tells the two files apart.
    Replace(R"([{"CounterSetName": "Memory", "Category": "third_", "Single": true,
                     "Counters": ["Available MBytes"]}])");
    ASSERT_NE(Inode(path_), before);
    Cycle(*cfg);
    EXPECT_EQ(CountOf(cap.Text(), "[KX140012]"), 1) << cap.Text();
    auto packs = TakeTagPacks();
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0]->Category, "third_");
  }
  // A deleted file leaves the sets in use.
  std::filesystem::remove(path_);
  Cycle(*cfg);
  auto packs = TakeTagPacks();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->Category, "third_");
}

TEST_F(PerfCounterTaskTest, RepeatedRebuildsKeepTheQuerysSize) {
  const std::string defs = R"([{"CounterSetName": "Network Interface", "Category": "net",
    "Instances": ["*"], "Counters": ["Packets Received Errors", "Bytes Received/sec"]},
    {"CounterSetName": "Memory", "Category": "mem", "Single": true,
     "Counters": ["Available MBytes"]}])";
  const auto cfg = Cfg();
  for (int i = 0; i < 6; ++i) {
    // Good and bad versions alternate: a failed decode rebuilds too.
    Replace(i % 3 == 2 ? std::string("[not json") : defs, kMtime + i);
    Cycle(*cfg);
    SCOPED_TRACE(i);
    // The former query must be closed on each rebuild; otherwise this would grow by one per round.
    EXPECT_EQ(queries_->LiveQueries(), 1u);
    // Three interfaces with two counters each, and one for memory: 7. The broken rounds reach the
    // same total because they rebuild from the sets kept before.
    EXPECT_EQ(queries_->CountersInLive(), 3 * 2 + 1);
    EXPECT_EQ(TakeTagPacks().size(), 4u);
  }
  // One open more than the six reloads.
  EXPECT_EQ(queries_->Opens(), 1 + 6);
}

TEST_F(PerfCounterTaskTest, AThousandProcessesAreCutToTwoHundred) {
  for (int i = 0; i < 1000; ++i) {
    // The length 9 is passed explicitly to keep the NUL that ends an argument in a command line;
    // from a plain literal the string would stop before it.
    testsupport::HostTree::Process p = testsupport::ProcessFixture::Proc(
        1000 + i, "app" + std::to_string(i), std::string("/bin/app\0", 9));
    p.fds = 0;
    fx_.tree.WriteProcess(p);
  }
  // Kernel threads take part so that the test can show they are neither counted in found= nor
  // given a pack.
  for (int i = 0; i < 400; ++i) {
    testsupport::HostTree::Process k;
    k.pid = 5000 + i;
    k.comm = "kworker/" + std::to_string(i);
    k.kernel_thread = true;
    k.fds = 0;
    fx_.tree.WriteProcess(k);
  }
  Replace(R"([{"CounterSetName": "Process", "Category": "proc", "Instances": ["*"],
              "Counters": ["ID Process"]}])");
  testsupport::StdoutCapture cap;
  Cycle(*Cfg());
  auto packs = TakeTagPacks();
  ASSERT_EQ(packs.size(), 200u);
  std::set<std::string> names;
  for (const auto& p : packs) {
    const std::string inst = Instance(*p);
    names.insert(inst);
    EXPECT_EQ(inst.find("kworker"), std::string::npos);
    // "_Total" may be among the instances kept and has no such pid. For the others the number in
    // the name leads to the pid: app7 is process 1007.
    if (inst.rfind("app", 0) == 0) {
      EXPECT_FLOAT_EQ(static_cast<float>(p->GetFloat("ID_Process")),
                      static_cast<float>(1000 + std::stoi(inst.substr(3))));
    }
  }
  // 200 different names, so no instance was sent twice.
  EXPECT_EQ(names.size(), 200u);
  const std::string out = cap.Text();
  EXPECT_EQ(CountOf(out, "[KX140018]"), 1) << out;
  // 1000 processes and "_Total" (the kernel threads are no processes here).
  EXPECT_NE(out.find("Too many instances set=Process found=1001 kept=200"), std::string::npos)
      << out;

  // The bound is the key's.
  Replace(R"([{"CounterSetName": "Process", "Category": "proc", "Instances": ["*"],
              "Counters": ["ID Process"]}])",
          kMtime + 1);
  // The cut is made when the file is applied. That is why the file is written again with a later
  // time, as a new limit on its own would not expand the star again.
  Cycle(*Cfg({"perfcounter_max_instances=5"}));
  EXPECT_EQ(TakeTagPacks().size(), 5u);
}

// The per-set cut alone leaves the whole bounded by nothing: a 1 MiB file of
// small definitions multiplies into more packs a cycle than the 512-entry
// send lane holds, or into millions of registered counters.
TEST_F(PerfCounterTaskTest, TheWholeFileIsBoundedInPacksAndCounters) {
  // One definition without instances, so it makes one pack however many counters it lists.
  auto single = [](const std::string& counters) {
    return R"({"CounterSetName": "Memory", "Category": "m", "Single": true, "Counters": [)" +
           counters + "]}";
  };
  auto repeat = [](const std::string& item, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s;
  };
  // Names 200 instances outright, without a wildcard, to show that the bounds also hold for listed
  // instances.
  std::string many_instances =
      R"({"CounterSetName": "Network Interface", "Category": "n",
      "Instances": [)" +
      [] {
        std::string s;
        for (int i = 0; i < 200; ++i)
          s += (i ? "," : "") + std::string("\"x") + std::to_string(i) + "\"";
        return s;
      }() +
      R"(], "Counters": [)" + repeat(R"("Bytes Received/sec")", 100) + "]}";
  struct Case {
    const char* name;
    std::string defs;
    size_t packs;
    int counters;
  };
  // The bounds are 400 packs and 10000 counters. In the third case 200 x 100 = 20000 counters are
  // asked for, and 100 instances of 100 fill the bound, so packs are cut although 200 is below
  // 400. In the last one 300 x 2 = 600 counters stay under both.
  const std::vector<Case> cases = {
      {"600 single sets", "[" + repeat(single(R"("Available MBytes")"), 600) + "]", 400, 400},
      {"one set of 20000 counters", "[" + single(repeat(R"("Available MBytes")", 20000)) + "]", 1,
       10000},
      {"200 instances of 100 counters", "[" + many_instances + "]", 100, 10000},
      {"within both bounds",
       "[" + repeat(single(R"("Available MBytes","Available MBytes")"), 300) + "]", 300, 600},
  };
  int64_t mtime = kMtime;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes sure the file passes the size limit, so that the cut seen below comes from the bounds
    // on packs and counters.
    ASSERT_LE(static_cast<int64_t>(c.defs.size()), kPerfCounterFileMax);
    // Each case gets a later time and so replaces the sets of the case before it.
    Replace(c.defs, ++mtime);
    std::string out;
    {
      testsupport::StdoutCapture cap;
      Cycle(*Cfg());
      out = cap.Text();
    }
    EXPECT_EQ(TakeTagPacks().size(), c.packs);
    EXPECT_EQ(queries_->CountersInLive(), c.counters);
    // Exceeding a bound is logged once per load, not once per item dropped. The case with 300
    // packs is the one within the bounds and logs nothing.
    EXPECT_EQ(CountOf(out, "[KX140018]"), c.packs == 300 ? 0 : 1) << out;
  }
}

// The manager's gate reads the link's identity, the task the tracer's, which
// is published after it: a cycle between the two would send packs tagged
// with an empty identity.
TEST_F(PerfCounterTaskTest, NoPackWhileItsIdentityIsUnknown) {
  Replace(kMemorySingle);
  const auto cfg = Cfg();
  id_.SetIdentity(trace::AgentIdentity{});
  Cycle(*cfg);
  EXPECT_TRUE(TakeTagPacks().empty());
  // Nothing but the identity changes here, and the next cycle sends: a skipped cycle does not
  // disable the task.
  id_.SetIdentity(*fake::FakeIdentity().GetIdentity());
  Cycle(*cfg);
  EXPECT_EQ(TakeTagPacks().size(), 1u);
}

TEST_F(PerfCounterTaskTest, FormattedValuesAreNotCappedAtAHundred) {
  testsupport::HostTree::Process p =
      testsupport::ProcessFixture::Proc(300, "busy", std::string("/bin/busy\0", 10));
  fx_.tree.WriteProcess(p);
  // The instance is named directly, so the file does not depend on what a wildcard would find.
  Replace(R"([{"CounterSetName": "Process", "Category": "proc", "Instances": ["busy"],
              "Counters": ["% Processor Time"]}])");
  const auto cfg = Cfg();
  Cycle(*cfg);
  auto packs = TakeTagPacks();
  ASSERT_EQ(packs.size(), 1u);
  // Processor time is a rate and needs two samples, so the first pack has no such field.
  EXPECT_EQ(packs[0]->Get("Percent_Processor_Time"), nullptr);
  // 1.5 s of processor time (150 ticks of 10 ms) in one second.
  fx_.clock.Advance(1000);
  p.utime = 100;
  p.stime = 50;
  fx_.tree.WriteProcess(p);
  Cycle(*cfg);
  packs = TakeTagPacks();
  ASSERT_EQ(packs.size(), 1u);
  ASSERT_NE(packs[0]->Get("Percent_Processor_Time"), nullptr);
  // 1.5 s in one second is 150 %, which a process on more than one core can reach.
  EXPECT_FLOAT_EQ(static_cast<float>(packs[0]->GetFloat("Percent_Processor_Time")), 150.0f);
}

TEST_F(PerfCounterTaskTest, SwitchedOffItReadsNothingAndSendsNothing) {
  Replace(kMemorySingle);
  testsupport::StdoutCapture cap;
  // Only the path is configured. The assertion below confirms that the feature is off unless its
  // key turns it on.
  auto off = agentconfig::ConfigFromText(
      agentconfig::FileKey("perfcounter_jason_path=" + path_, 7) + "\n", 7);
  ASSERT_FALSE(off->PerfCounterEnabled);
  Cycle(*off);
  EXPECT_EQ(sink_.PackCount(), 0u);
  EXPECT_EQ(cap.Text().find("KX140012"), std::string::npos);
  // -1 is the value before any file was looked at, so the switched-off cycle did not even check
  // the file.
  EXPECT_EQ(task_->configLastModTime(), -1);
  // The cycle runs under the timed-call guard once on.
  EXPECT_FALSE(guard_.Perf(kPerfCounterGuardName).has_value());
  Cycle(*Cfg());
  EXPECT_EQ(sink_.PackCount(), 1u);
  // The guard has a record under this name only once an enabled cycle has run.
  EXPECT_TRUE(guard_.Perf(kPerfCounterGuardName).has_value());
}

TEST_F(PerfCounterTaskTest, WithoutTheQueryLayerPacksCarryNoFields) {
  // A host-metrics instance whose start-up never ran: every call answers 0
  // and fills nothing.
  testsupport::ProcessFixture idle;
  // Replaces the fixture's task with one on the idle host metrics; the other parts stay the same.
  task_ = NewTagTaskPerformanceCounter({.identity = &id_,
                                        .sink = &sink_,
                                        .queries = HostMetricsPerfQueries(*idle.m),
                                        .guard = &guard_});
  Replace(kMemorySingle);
  Cycle(*Cfg());
  auto packs = TakeTagPacks();
  ASSERT_EQ(packs.size(), 1u);
  // The instance label comes from the definition and not from the query layer, so the pack is
  // complete except for its fields.
  EXPECT_EQ(packs[0]->Size(), 0);
  EXPECT_EQ(Instance(*packs[0]), "SingleInstance");
  task_.reset();  // before the host metrics it reads
}

// Opening a device can act on it (a tape rewinds, a watchdog arms, a modem
// line rises) and opening a FIFO releases a writer waiting on it: what is no
// regular file is refused before it is opened. The kernel reports every
// open of a watched node.
TEST(ReadPerfCounterFile, DoesNotOpenWhatIsNoRegularFile) {
  testing::ScratchDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link checks that the file type is judged by what the path leads to, not by the link
  // itself.
  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  // Non-blocking, because the expected outcome is that no event arrives; a blocking read would
  // then wait forever.
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // The watch is set before the reader runs, since opens that happen earlier are not reported.
  ASSERT_GE(::inotify_add_watch(in, fifo.c_str(), IN_OPEN), 0);
  std::string content;
  for (const std::string& path : {fifo, link}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ReadPerfCounterFile(path, 100, &content),
              std::optional<std::string>("not a regular file"));
    char buf[4096];
    // With no event waiting, read() returns -1. A result above 0 would mean that an open was
    // recorded.
    EXPECT_LT(::read(in, buf, sizeof buf), 0) << "the FIFO was opened";
  }
  ::close(in);
}

TEST(ReadPerfCounterFile, RefusesWhatIsNoRegularFile) {
  testing::ScratchDir dir;
  std::string content;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer would block a plain open.
  EXPECT_EQ(ReadPerfCounterFile(fifo, 100, &content),
            std::optional<std::string>("not a regular file"));
  // A directory can be opened for reading, so it has to be refused by its type.
  EXPECT_EQ(ReadPerfCounterFile(dir.path(), 100, &content),
            std::optional<std::string>("not a regular file"));
  auto missing = ReadPerfCounterFile(dir / "missing", 100, &content);
  ASSERT_TRUE(missing.has_value());
  // A missing file is reported as a failure to open, distinct from the refusal by type.
  EXPECT_EQ(missing->rfind("open: ", 0), 0u) << *missing;
  const std::string f = dir.Write("f", "0123456789");
  // The limit is inclusive: 10 bytes pass with a limit of 10 and are refused with 9. No value
  // means success.
  EXPECT_EQ(ReadPerfCounterFile(f, 10, &content), std::nullopt);
  EXPECT_EQ(content, "0123456789");
  EXPECT_TRUE(ReadPerfCounterFile(f, 9, &content).has_value());
  // The refused read also clears what the former call had left in content, so a caller cannot
  // mistake old text for the file's.
  EXPECT_TRUE(content.empty());
}

}  // namespace
}  // namespace vondle::countertag
