/*
 * Runs TaskActiveStatShm on real shared memory objects while other processes act as the extension,
 * die holding the lock or cut the objects short. The fixture builds the task from a few
 * configuration lines under a key of its own, with a manual clock and a sink that records what is
 * sent. The usual path is a pass of processShm that creates the objects, a run of the tool that
 * changes the block, a second pass that takes the values over, and Tick, which hands them to a
 * counter pack. Fields and Raw look at the block from outside the task.
 */
#include "app/agent/counter/task_active_stat_shm.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/config/config.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "platform/shm/shared_block.h"
#include "tests/support/app/config_env.h"
#include "tests/support/app/recording_sink.h"
#include "tests/support/app/stdout_capture.h"
#include "tests/support/app/test_extension_runner.h"

namespace vondle::counter {
namespace {

using vondle::testing::PrintFields;
using vondle::testing::RunTestExtension;
using vondle::testing::TestExtension;

constexpr int64_t kStart = 1'767'000'000'000;  // a date in 2025, ms
// The words expected with no switch configured. They must follow any change to the defaults or to
// the bit positions.
constexpr uint64_t kDefaultConfig = 0x107DF7FFFFFEC09FULL;
constexpr uint64_t kDefaultConfig1 = 0xF83E03ULL;

// Pads to 16 digits because the result is compared as text with the tool's output: 0 becomes 0x
// followed by sixteen zeros.
std::string Hex16(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Binary digits without leading zeros.
std::string Binary(uint64_t v) {
  std::string out;
  // The test comes after the body so that 0 gives "0" and not an empty text. For 6 the digits are
  // put in front one by one: 0, 10, 110.
  do {
    out.insert(out.begin(), static_cast<char>('0' + (v & 1)));
    v >>= 1;
  } while (v != 0);
  return out;
}

class ShmTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.ClearKeyVariables(); }

  // The task over a type-4 record: the lines (without the "vondle." prefix
  // of that type) on top of the test's key.
  void Make(const std::vector<std::string>& lines = {}) {
    // The key of this test comes first in the text, so the task and the tool meet on the same
    // objects and tests do not share them.
    std::string text = "vondle.shm_key=" + key_.KeyText() + "\n";
    for (const std::string& l : lines) text += "vondle." + l + "\n";
    source_ =
        std::make_unique<agentconfig::StaticConfigSource>(agentconfig::ConfigFromText(text, 4));
    source_->OID = 4242;
    source_->PCODE = 77;
    task_ = std::make_unique<TaskActiveStatShm>(*source_, sink_, clock_);
    logutil::SetLogInterval(0);  // every line, not one per code and interval
  }

  std::string Key() const { return key_.KeyText(); }

  // Waits for the tool to end and records a failure for a non-zero status. The status is returned
  // as well, so a caller that cannot go on without the step can ASSERT on it.
  int Tool(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--key", Key()};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = RunTestExtension(all);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.status;
  }

  std::map<std::string, std::string> Fields() { return PrintFields(key_.key()); }

  // The block's bytes as another mapping sees them.
  std::vector<uint8_t> Raw() {
    // Opens without creating and without initialising the lock, so that looking at the block
    // cannot repair or replace what the test wants to see.
    shm::SharedBlock b;
    shm::BlockOpenOptions o;
    o.create = false;
    o.initialise_lock = false;
    EXPECT_EQ(b.Open(key_.key(), o).error, "");
    if (!b.IsOpen()) return {};
    // Copied out because the mapping belongs to b, which goes away on return.
    return std::vector<uint8_t>(b.Bytes().begin(), b.Bytes().end());
  }

  // The time goes into the pack alone and clock_ is not moved, so a test in which both matter
  // advances the clock itself. process changes the pack in place, and the returned copy shows what
  // it filled in.
  pack::CounterPack1 Tick(int64_t time, int32_t duration = 5, int32_t act_svc = 0) {
    pack::CounterPack1 p = pack::NewCounterPack1();
    p.Pcode = 77;
    p.Oid = 4242;
    p.Okind = 5;
    p.Onode = 6;
    p.Time = time;
    p.Duration = duration;
    p.ActSvcCount = act_svc;
    task_->process(p);
    return p;
  }

  // The "php_shm" packs sent so far.
  std::vector<std::unique_ptr<pack::TagCountPack>> TagPacks() {
    std::vector<std::unique_ptr<pack::TagCountPack>> out;
    for (auto& s : sink_.TakePacks()) {
      auto* t = dynamic_cast<pack::TagCountPack*>(s.pack.get());
      if (t == nullptr) continue;
      // Ownership passes to out through t. Without the release both owners would delete the same
      // pack. Packs of other types stay with s and are dropped.
      s.pack.release();
      out.emplace_back(t);
    }
    return out;
  }

  // Passes until the tool ends, then one more.
  void PassUntilExit(TestExtension& tool) {
    // The limit runs on the real steady clock, as clock_ moves only when a test moves it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!tool.Exited() && std::chrono::steady_clock::now() < deadline) {
      task_->processShm();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A failed ASSERT leaves this helper but not the calling test, which then goes on to its own
    // checks.
    ASSERT_TRUE(tool.Exited());
    // Picks up what the tool added between the last pass of the loop and its exit.
    task_->processShm();
  }

  // Members are destroyed in reverse order, so task_ goes before the source, sink and clock it was
  // given by reference.
  vondle::testing::ConfigEnv env_;
  vondle::testing::ShmKeyScope key_;
  dateutil::ManualClock clock_{kStart};
  fake::RecordingSink sink_;
  std::unique_ptr<agentconfig::StaticConfigSource> source_;
  std::unique_ptr<TaskActiveStatShm> task_;
};

TEST_F(ShmTaskTest, FirstPassCreatesAndWritesAgentFields) {
  Make();
  task_->processShm();
  EXPECT_TRUE(task_->IsOpen());
  auto f = Fields();
  EXPECT_EQ(f["CurrentTime"], std::to_string(kStart));
  EXPECT_EQ(f["Oid"], "4242");
  EXPECT_EQ(f["Config"], Hex16(kDefaultConfig));
  EXPECT_EQ(f["Config1"], Hex16(kDefaultConfig1));
  EXPECT_EQ(f["Config2"], Hex16(0));

  // A second agent finds the objects and writes the same.
  auto again = std::make_unique<TaskActiveStatShm>(*source_, sink_, clock_);
  // A different time is needed to tell the second agent's write from the first one's.
  clock_.Advance(1000);
  vondle::testsupport::StdoutCapture cap;
  // Logging is switched on just now, so the captured text holds the second agent's lines and not
  // those of the creation.
  source_->Set(agentconfig::ConfigFromText(
      "vondle.shm_key=" + Key() + "\nvondle.active_stat_log_enabled=true\n", 4));
  again->processShm();
  EXPECT_NE(cap.Text().find("Connected to existing shared memory: /VONDLE_SHM_" + Key()),
            std::string::npos)
      << cap.Text();
  EXPECT_NE(cap.Text().find("Connected to existing mutex: /VONDLE_SEM_" + Key()),
            std::string::npos);
  EXPECT_EQ(Fields()["CurrentTime"], std::to_string(kStart + 1000));
}

TEST_F(ShmTaskTest, CreationLinesNameTheMode) {
  Make({"active_stat_log_enabled=true", "shm_mode=0644"});
  vondle::testsupport::StdoutCapture cap;
  task_->processShm();
  const std::string out = cap.Text();
  EXPECT_NE(out.find("[KX392-06] Created new shared memory: /VONDLE_SHM_" + Key() + " (mode 0644)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[KX392-08] Created new mutex: /VONDLE_SEM_" + Key() + " (mode 0644)"),
            std::string::npos)
      << out;
  // On Linux a POSIX shared memory object is a file under /dev/shm, so its mode can be read with
  // stat.
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm/VONDLE_SHM_" + Key()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ShmTaskTest, TightFormUnderUmask077) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown to another group needs root";
  // This mask would cut a requested 0660 down to 0600 at creation, so the expected mode can come
  // about only if it is set explicitly afterwards. The old mask is put back right after the pass
  // because it applies to the whole process.
  const mode_t old = ::umask(077);
  Make({"shm_mode=0660", "shm_group=65534"});
  task_->processShm();
  ::umask(old);
  ASSERT_TRUE(task_->IsOpen());
  for (const std::string& name : {"/dev/shm/VONDLE_SHM_" + Key(), "/dev/shm/VONDLE_SEM_" + Key()}) {
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0) << name;
    // The wider mask also catches set-id and sticky bits, which 0777 would hide.
    EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
    EXPECT_EQ(st.st_gid, 65534u) << name;
  }
}

TEST_F(ShmTaskTest, OpensObjectsTheExtensionToolMade) {
  // The reverse of the usual order: the extension comes first, and the task has to accept objects
  // it did not create.
  ASSERT_EQ(Tool({"--create", "--mode", "0660", "open"}), 0);
  Tool({"set-counts", "1", "2", "3", "4", "5"});
  Make({"shm_mode=0660"});
  task_->processShm();
  ASSERT_TRUE(task_->IsOpen());
  auto f = Fields();
  EXPECT_EQ(f["CurrentTime"], std::to_string(kStart));
  EXPECT_EQ(f["ActiveStat"], "1,2,3,4,5") << "an ordinary pass leaves the counts";
  // The block has httpc before sql and the pack has sql before httpc, so the second and third
  // values change places: 1,2,3,4,5 becomes 1,3,2,4,5.
  EXPECT_EQ(Tick(kStart).ActiveStat, (std::vector<int16_t>{1, 3, 2, 4, 5}));
}

TEST_F(ShmTaskTest, CountsInPackOrderAndClamped) {
  Make();
  task_->processShm();
  struct Case {
    std::vector<std::string> counts;  // block order: method, httpc, sql, dbc, socket
    std::vector<int16_t> want;        // pack order: method, sql, httpc, dbc, socket
  };
  // The block holds 64-bit counts and the pack 16-bit ones, so each value is held to 0..32767.
  // Without that 32768 would turn into -32768. The last row takes both ends of the 64-bit range
  // and both sides of the upper limit.
  const Case cases[] = {
      {{"3", "2", "1", "4", "0"}, {3, 1, 2, 4, 0}},
      {{"40000", "-5", "0", "0", "7"}, {32767, 0, 0, 0, 7}},
      {{"-9223372036854775807", "9223372036854775807", "32767", "32768", "1"},
       {0, 32767, 32767, 32767, 1}},
  };
  int64_t t = kStart;
  for (const Case& c : cases) {
    std::vector<std::string> args{"set-counts"};
    args.insert(args.end(), c.counts.begin(), c.counts.end());
    Tool(args);
    task_->processShm();
    const pack::CounterPack1 p = Tick(t += 5000);
    EXPECT_EQ(p.ActiveStat, c.want) << c.counts[0];
  }
}

TEST_F(ShmTaskTest, HeldLockLeavesTheBlockAlone) {
  Make({"active_stat_log_enabled=true"});
  task_->processShm();
  Tool({"set-counts", "1", "1", "1", "1", "1"});
  task_->processShm();
  // Taken after a pass has settled the block, so that a later difference can only come from the
  // pass made under the held lock.
  const std::vector<uint8_t> before = Raw();
  {
    TestExtension holder({"--key", Key(), "hold"});
    // Without waiting for this line the pass could win the lock before the holder has it.
    ASSERT_TRUE(holder.WaitForLine("held"));
    // Were the pass to write in spite of the lock, the new time would change the bytes compared
    // below.
    clock_.Advance(5000);
    vondle::testsupport::StdoutCapture cap;
    task_->processShm();
    EXPECT_EQ(Raw(), before);
    EXPECT_NE(cap.Text().find("[KX398-02] Mutex already locked (non-blocking check)"),
              std::string::npos)
        << cap.Text();
    // The holder dies holding it: the next pass takes it over.
    holder.Kill(SIGKILL);
    // The exit is waited for before the next pass, so the kernel has already handed on the dead
    // owner's lock. A death by signal is reported as 128 plus its number, here 137.
    EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
  }
  vondle::testsupport::StdoutCapture cap;
  task_->processShm();
  EXPECT_NE(cap.Text().find("[KX398-04] Mutex abandoned by previous owner, recovering..."),
            std::string::npos)
      << cap.Text();
  EXPECT_EQ(Fields()["CurrentTime"], std::to_string(kStart + 5000));
  // And the lock works for the extension again.
  EXPECT_EQ(Tool({"set-counts", "2", "2", "2", "2", "2"}), 0);
}

TEST_F(ShmTaskTest, DieHoldingIsRecovered) {
  Make();
  task_->processShm();
  TestExtension dier({"--key", Key(), "die-holding"});
  EXPECT_EQ(dier.Wait(), 128 + SIGKILL);
  clock_.Advance(200);
  task_->processShm();
  EXPECT_EQ(Fields()["CurrentTime"], std::to_string(kStart + 200));
}

// Another account writes pointers into the mutex while a pass holds it
// (the C library's own release would write through them): the pass ends
// normally, writes nothing through them, and the extension locks again.
TEST_F(ShmTaskTest, PointersPlantedDuringAPassAreNotFollowed) {
  Make();
  task_->processShm();
  // A page without any access rights: a read or write through the planted pointers would raise
  // SIGSEGV and end the test at once.
  void* const page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  // A second mapping of the same objects, through which the mutex can be changed while the task
  // holds it.
  shm::SharedBlock other;
  shm::BlockOpenOptions o;
  o.create = false;
  o.initialise_lock = false;
  ASSERT_EQ(other.Open(key_.key(), o).error, "");
  clock_.Advance(200);
  // The steps of a pass are called one by one, in the order lock, read, write, unlock, because the
  // pointers have to be planted after the lock is taken.
  ASSERT_TRUE(task_->mutexLock());
  pthread_mutex_t* const m = other.Lock().Mutex();
  m->__data.__list.__prev = static_cast<__pthread_list_t*>(page);
  m->__data.__list.__next = static_cast<__pthread_list_t*>(page);
  task_->read();
  task_->write(false);
  task_->mutexUnlock();
  // In the C library's mutex a lock word of 0 means free. It is read atomically since the word is
  // shared between processes.
  EXPECT_EQ(__atomic_load_n(&m->__data.__lock, __ATOMIC_SEQ_CST), 0);
  EXPECT_EQ(Fields()["CurrentTime"], std::to_string(kStart + 200));
  EXPECT_EQ(Tool({"set-counts", "1", "2", "3", "4", "5"}), 0);
  ::munmap(page, 4096);
}

// The agent dies in the middle of a pass: the kernel marks the lock for the
// extension, which recovers it; the next agent pass goes on.
TEST_F(ShmTaskTest, AnAgentDyingInAPassLeavesTheLockRecoverable) {
  Make();
  task_->processShm();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips destructors and the test framework's own ending, which in the child would release
  // the lock or clean up objects the parent still uses. The exit status reports whether the lock
  // was taken.
  if (child == 0) ::_exit(task_->mutexLock() ? 0 : 1);  // ends holding it
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // EOWNERDEAD shows that the kernel noticed the death. The runner is called directly here because
  // the output is wanted and not just the status.
  EXPECT_EQ(RunTestExtension({"--key", Key(), "trylock"}).out, "trylock=EOWNERDEAD\n");
  EXPECT_EQ(Tool({"set-counts", "3", "2", "1", "4", "0"}), 0);
  clock_.Advance(200);
  task_->processShm();
  EXPECT_EQ(Fields()["CurrentTime"], std::to_string(kStart + 200));
  // Copies keeps the block's order, so the values are not swapped as they are in the pack.
  EXPECT_EQ(task_->Copies().Active, (std::array<int64_t, 5>{3, 2, 1, 4, 0}));
}

// A peer that truncates and regrows the lock object leaves a zeroed,
// neither shared nor robust mutex behind; a holder that then dies would
// keep it locked for good. The lost magic tells the agent to re-create.
TEST_F(ShmTaskTest, ZeroedLockObjectIsReCreated) {
  Make();
  task_->processShm();
  const std::string lock_name = "/VONDLE_SEM_" + Key();
  const int fd = ::shm_open(lock_name.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // Cutting to 0 throws the contents away, and growing again gives zero bytes, so the object has a
  // usable size but nothing valid in it.
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::ftruncate(fd, 64), 0);
  void* p = ::mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(p, MAP_FAILED);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The mutex starts 8 bytes into the object. All zero bytes form an unlocked default mutex on
    // Linux, so the child does get it, but such a mutex is not robust and the kernel does not
    // release it when the child ends.
    pthread_mutex_trylock(reinterpret_cast<pthread_mutex_t*>(static_cast<uint8_t*>(p) + 8));
    ::_exit(0);  // dies holding it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::munmap(p, 64);
  // Noticing the loss and creating anew may take more than one pass. The last of the three runs at
  // kStart + 600 and must have written.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(200);
    task_->processShm();
  }
  EXPECT_EQ(Fields()["CurrentTime"], std::to_string(kStart + 600));
  EXPECT_EQ(Tool({"set-counts", "1", "2", "3", "4", "5"}), 0);
}

TEST_F(ShmTaskTest, RequestsOfATickAddUp) {
  Make({"shm_tx_counter_enabled=true", "shm_send_metrics_enabled=true"});
  task_->processShm();
  Tick(kStart);  // the first tick only starts the counting
  constexpr int kN = 300;
  TestExtension tool({"--key", Key(), "add-requests", std::to_string(kN), "3000", "10"});
  // Passes run while the tool is adding. Each takes what it finds and zeroes the block's counters,
  // so the tick can report 300 only if the task adds up the shares of all passes.
  PassUntilExit(tool);
  EXPECT_EQ(tool.Output(), "added 300\n");
  pack::CounterPack1 p = Tick(kStart + 5000);
  EXPECT_EQ(p.ServiceCount, kN);
  EXPECT_EQ(p.ServiceTime, kN * 10);
  EXPECT_EQ(p.ApdexSatisfied, kN);
  EXPECT_EQ(p.ApdexTolerated, 0);
  EXPECT_EQ(p.ApdexTotal, kN);
  // 300 requests in a tick of 5 seconds make 60 per second.
  EXPECT_FLOAT_EQ(p.ArrivalRate, kN / 5.0f);
  EXPECT_FLOAT_EQ(p.Tps, kN / 5.0f);
  EXPECT_EQ(p.RespTime, 10);
  const auto tags = TagPacks();
  // Each tick sends one pack. The first belongs to the tick that started the counting and
  // therefore reports 0.
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0]->GetLong("tps_count"), 0);
  const pack::TagCountPack& t = *tags[1];
  EXPECT_EQ(t.Category, "php_shm");
  EXPECT_EQ(t.Pcode, 77);
  EXPECT_EQ(t.Oid, 4242);
  EXPECT_EQ(t.Okind, 5);
  EXPECT_EQ(t.Onode, 6);
  EXPECT_EQ(t.Time, kStart + 5000);
  const std::map<std::string, int64_t> want = {{"tps_count", kN},       {"satisfied_count", kN},
                                               {"tolerated_count", 0},  {"req_count", kN},
                                               {"resp_sum", kN * 10},   {"basetime_count", 0},
                                               {"ignoretime_count", 0}, {"ignore_resp_sum", 0}};
  for (const auto& [name, v] : want) EXPECT_EQ(t.GetLong(name), v) << name;
  // Together with the names above this rules out a ninth field.
  EXPECT_EQ(t.Size(), 8);
  // The block's counters were zeroed by the passes.
  auto f = Fields();
  EXPECT_EQ(f["TpsCount"], "0");
  EXPECT_EQ(f["ReqCount"], "0");
}

TEST_F(ShmTaskTest, TxCounterTicks) {
  Make({"shm_tx_counter_enabled=true"});
  task_->processShm();
  // A pack filled as if another task had already been at it. The odd values make it visible which
  // fields process overwrites and which it leaves alone.
  auto prefilled = [&](int64_t time) {
    pack::CounterPack1 p = pack::NewCounterPack1();
    p.Time = time;
    p.Duration = 5;
    p.ServiceCount = 11;
    p.ServiceTime = 555;
    p.ApdexTotal = 9;
    p.Tps = 1.5f;
    p.RespTime = 33;
    return p;
  };
  // First tick: the service fields are the transaction task's.
  Tool({"add-requests", "5", "100000", "10"});
  task_->processShm();
  pack::CounterPack1 p1 = prefilled(0);
  task_->process(p1);
  EXPECT_EQ(p1.ServiceCount, 11);
  EXPECT_EQ(p1.ServiceTime, 555);
  EXPECT_FLOAT_EQ(p1.Tps, 1.5f);
  // Second tick without requests: TpsCount 0.
  task_->processShm();
  pack::CounterPack1 p2 = prefilled(5000);
  task_->process(p2);
  // The five requests made before the first tick are not carried over into this one.
  EXPECT_EQ(p2.ServiceCount, 0);
  EXPECT_EQ(p2.ServiceTime, 555) << "left alone when no request finished";
  EXPECT_EQ(p2.ApdexTotal, 9);
  EXPECT_FLOAT_EQ(p2.ArrivalRate, 0);
  EXPECT_FLOAT_EQ(p2.Tps, 0);
  EXPECT_EQ(p2.RespTime, 0);
  // The 30-second average: samples (tps, rtime) of (10, 10) and (20, 20).
  Tool({"add-requests", "50", "100000", "10"});
  task_->processShm();
  pack::CounterPack1 p3 = prefilled(10000);
  task_->process(p3);
  // 50 requests in 5 seconds are 10 per second. The average takes in the second tick's sample of
  // 0, giving 5; the first tick left no sample.
  EXPECT_FLOAT_EQ(p3.Tps, (0 + 10) / 2.0f);
  EXPECT_EQ(p3.RespTime, (0 + 10) / 2);
  Tool({"add-requests", "100", "100000", "20"});
  task_->processShm();
  pack::CounterPack1 p4 = prefilled(15000);
  task_->process(p4);
  // 100 requests in 5 seconds add a sample of 20, so the average is 30 / 3 = 10.
  EXPECT_FLOAT_EQ(p4.Tps, (0 + 10 + 20) / 3.0f);
  EXPECT_EQ(p4.RespTime, (0 + 10 + 20) / 3);
  // 40 s on, only the samples within 30 s count: 15000 and 45000.
  pack::CounterPack1 p5 = prefilled(45000);
  // No request came in this tick, so its own sample is 0 and the average is 10. The sample of
  // 15000 is exactly 30 seconds old and still counts.
  task_->process(p5);
  EXPECT_FLOAT_EQ(p5.Tps, (20 + 0) / 2.0f);
  EXPECT_EQ(p5.RespTime, (20 + 0) / 2);
  // Duration 0: no rates at all.
  pack::CounterPack1 p6 = prefilled(50000);
  // A rate would need a division by this duration, so the values already in the pack must stay.
  p6.Duration = 0;
  task_->process(p6);
  EXPECT_FLOAT_EQ(p6.Tps, 1.5f);
  EXPECT_EQ(p6.RespTime, 33);
}

// isReset on the injected clock: a first call starts the clock, then one
// call `after` seconds later.
TEST_F(ShmTaskTest, ResetRule) {
  struct Case {
    std::vector<std::string> lines;
    int64_t after_s;
    int64_t active;
    int64_t stat;
    bool want;
  };
  // Two intervals are at work. After 1800 s a reset needs a reason: nothing runs, or stat is above
  // a limit. Below 100 active the limit is 50; from 100 on it is active + active * (rate / 100)
  // with whole-number division, so 250 counts as 2 and 100 active allow 300. A stat equal to the
  // limit does not reset. After 3600 s no reason is needed. A rate of 0 turns the limit off, and
  // an interval of 0 turns off its own reset.
  const Case cases[] = {
      {{}, 1800, 0, 0, true},  // nothing runs: every count is stale
      {{}, 1799, 0, 0, false},
      {{}, 1800, 40, 60, true},  // below 100 running, max is 50
      {{}, 1800, 40, 50, false},
      {{}, 1799, 40, 60, false},
      {{}, 1800, 200, 390, false},  // max 200 + 200 x (150 / 100) = 400
      {{}, 1800, 200, 401, true},
      {{}, 3600, 200, 390, true},  // the hourly reset comes anyway
      {{}, 3599, 200, 390, false},
      {{}, 1800, 99, 51, true},
      {{}, 1800, 100, 200, false},  // max 100 + 100
      {{}, 1800, 100, 201, true},
      {{"active_stat_reset_rate_atc=250"}, 1800, 100, 300, false},  // 250 gives 2
      {{"active_stat_reset_rate_atc=0"}, 1800, 40, 60, false},
      {{"active_stat_reset_interval_atc=0"}, 1800, 0, 0, false},
      {{"active_stat_reset_interval_atc=0", "active_stat_reset_interval=0"}, 100000, 0, 500, false},
      {{"active_stat_reset_interval=60"}, 60, 5, 5, true},
  };
  for (const Case& c : cases) {
    Make(c.lines);
    // The case before moved the clock on, while Make has given this one a new task whose reset
    // clock has not started.
    clock_.Set(kStart);
    EXPECT_FALSE(task_->isReset(c.active, c.stat)) << "first call";
    EXPECT_EQ(task_->LastResetTime(), kStart);
    clock_.Set(kStart + c.after_s * 1000);
    EXPECT_EQ(task_->isReset(c.active, c.stat), c.want)
        << c.after_s << " s, " << c.active << "/" << c.stat;
  }
}

// A system clock set back (by a day, say) must not hold off the periodic
// reset until it has caught up again: the rule counts from the step.
TEST_F(ShmTaskTest, ResetRuleAfterTheClockWasSetBack) {
  struct Case {
    int64_t back_s;
    int64_t after_s;
    int64_t active;
    int64_t stat;
    bool want;
  };
  // The row with 10 s shows that the time is counted from the step: counted from the first call,
  // just 1790 s would have passed and the answer would be false.
  const Case cases[] = {
      {86400, 1800, 0, 0, true},  // nothing runs, 1800 s after the step
      {86400, 1799, 0, 0, false},
      {86400, 3600, 200, 390, true},  // the hourly reset
      {10, 1800, 40, 60, true},
  };
  for (const Case& c : cases) {
    Make();
    clock_.Set(kStart);
    EXPECT_FALSE(task_->isReset(c.active, c.stat)) << "first call";
    clock_.Set(kStart - c.back_s * 1000);
    // This call is where the task meets a time before its last reset and starts counting from
    // there. After a day's step back and 1800 s the clock is still 84600 s short of the first
    // call, so without the restart no reset would be due.
    EXPECT_FALSE(task_->isReset(c.active, c.stat)) << "right after the step";
    clock_.Set(kStart - c.back_s * 1000 + c.after_s * 1000);
    EXPECT_EQ(task_->isReset(c.active, c.stat), c.want)
        << "back " << c.back_s << " s, then " << c.after_s << " s";
  }
}

TEST_F(ShmTaskTest, ResetIsCarriedOutByTheNextPass) {
  Make({"active_stat_log_enabled=true"});
  task_->processShm();
  Tool({"set-counts", "3", "2", "1", "4", "0"});
  task_->processShm();
  Tick(kStart);  // starts the reset clock
  EXPECT_FALSE(task_->ResetRequested());
  clock_.Advance(1800 * 1000);
  vondle::testsupport::StdoutCapture cap;
  // The stored counts add up to 3 + 2 + 1 + 4 + 0 = 10 while no transaction is active, so after
  // 1800 s they are taken as stale. The tick leaves a request and the pass carries it out.
  Tick(kStart + 1800 * 1000, 5, /*act_svc=*/0);
  EXPECT_TRUE(task_->ResetRequested());
  EXPECT_NE(cap.Text().find("[KX393-02] Reset Active Status atx_cnt=0, astat_cnt=10"),
            std::string::npos)
      << cap.Text();
  EXPECT_EQ(Fields()["ActiveStat"], "3,2,1,4,0") << "the tick itself touches nothing";
  clock_.Advance(200);
  task_->processShm();
  auto f = Fields();
  EXPECT_EQ(f["ActiveStat"], "0,0,0,0,0");
  EXPECT_EQ(f["CurrentTime"], std::to_string(kStart + 1800 * 1000 + 200));
  EXPECT_EQ(f["Config"], Hex16(kDefaultConfig));
  EXPECT_EQ(f["Oid"], "4242");
  EXPECT_FALSE(task_->ResetRequested());
  // The reset clock restarts at the pass that did the work, 200 ms after the tick that asked for
  // it.
  EXPECT_EQ(task_->LastResetTime(), kStart + 1800 * 1000 + 200);
}

TEST_F(ShmTaskTest, ActiveStatOffClearsEveryPass) {
  Make({"active_stat_enabled=false"});
  task_->processShm();
  // Two rounds, because the extension may count again at any time and a single clearing would not
  // be enough.
  for (int i = 0; i < 2; ++i) {
    Tool({"set-counts", "3", "2", "1", "4", "9"});
    Tool({"add-requests", "4", "100000"});
    clock_.Advance(200);
    task_->processShm();
    auto f = Fields();
    EXPECT_EQ(f["ActiveStat"], "0,0,0,0,0");
    EXPECT_EQ(f["TpsCount"], "0");
    EXPECT_EQ(f["CurrentTime"], std::to_string(clock_.SystemNow()));
    // Bit 15 is the switch turned off here, so the low digits C09F become 409F. The time and the
    // words are still written although the counts are cleared.
    EXPECT_EQ(f["Config"], Hex16(kDefaultConfig & ~(uint64_t{1} << 15)));
  }
  const pack::CounterPack1 p = Tick(kStart);
  EXPECT_EQ(p.ActiveStat, std::vector<int16_t>(5, 0));
  EXPECT_TRUE(task_->ResetRequested());
}

TEST_F(ShmTaskTest, SwitchesOffTouchNothing) {
  for (const char* line :
       {"shm_enabled=false", "_counter_enabled_act_stat=false", "enabled=false"}) {
    Make({line, "_counter_log_enabled=true"});
    vondle::testsupport::StdoutCapture cap;
    task_->processShm();
    EXPECT_FALSE(task_->IsOpen()) << line;
    struct stat st {};
    // Not merely closed again: the object must never have been created.
    EXPECT_NE(::stat(("/dev/shm/VONDLE_SHM_" + Key()).c_str(), &st), 0) << line;
    const pack::CounterPack1 p = Tick(kStart);
    EXPECT_FALSE(task_->ResetRequested());
    EXPECT_EQ(p.ActiveStat, std::vector<int16_t>(5, 0));
    // The shared memory switch has a line of its own; the other two share the second one.
    const bool shm_off = std::string(line) == "shm_enabled=false";
    EXPECT_NE(cap.Text().find(shm_off ? "[KX392-02] Disable shm"
                                      : "[KX392-01] Disable counter, active_stats"),
              std::string::npos)
        << cap.Text();
  }
}

TEST_F(ShmTaskTest, NotRecoverableLockIsReCreated) {
  Make();
  task_->processShm();
  Tool({"set-counts", "5", "5", "5", "5", "5"});
  ASSERT_EQ(Tool({"poison"}), 0);
  clock_.Advance(200);
  vondle::testsupport::StdoutCapture cap;
  task_->processShm();  // cannot lock: nothing written, re-creation due
  // The first byte belongs to the first count and still holds the 5 set before, so the pass that
  // could not lock left the old block as it was.
  EXPECT_EQ(Raw()[0], 5);
  clock_.Advance(200);
  task_->processShm();
  EXPECT_NE(cap.Text().find("[KX398-06] Mutex not recoverable, re-creating /VONDLE_SHM_" + Key()),
            std::string::npos)
      << cap.Text();
  auto f = Fields();  // the extension reaches the new objects
  EXPECT_EQ(f["CurrentTime"], std::to_string(kStart + 400));
  EXPECT_EQ(f["ActiveStat"], "0,0,0,0,0");
  EXPECT_EQ(Tool({"set-counts", "1", "2", "3", "4", "5"}), 0);
}

TEST_F(ShmTaskTest, RefusedObjectIsLoggedAndKept) {
  // An object made world-writable by someone else, found under 0660.
  const std::string name = "/VONDLE_SHM_" + Key();
  // O_EXCL makes sure that the object is a new one made here and not one left over.
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  // The umask may have taken bits away from the mode given at creation, so it is set again
  // explicitly.
  ASSERT_EQ(::fchmod(fd, 0666), 0);
  ASSERT_EQ(::ftruncate(fd, 136), 0);
  ::close(fd);
  Make({"shm_mode=0660"});
  vondle::testsupport::StdoutCapture cap;
  task_->processShm();
  EXPECT_FALSE(task_->IsOpen());
  EXPECT_NE(cap.Text().find("[KX392-04] SHM init failed: " + name +
                            " has mode 0666, writable "
                            "beyond shm_mode 0660; left in place"),
            std::string::npos)
      << cap.Text();
  struct stat st {};
  // Refusing must not remove the object, since it may belong to someone else.
  EXPECT_EQ(::stat(("/dev/shm" + name).c_str(), &st), 0);
}

TEST_F(ShmTaskTest, UnknownGroupIsAnInitError) {
  Make({"shm_mode=0660", "shm_group=no-such-group-vondle"});
  vondle::testsupport::StdoutCapture cap;
  task_->processShm();
  EXPECT_FALSE(task_->IsOpen());
  EXPECT_NE(cap.Text().find("SHM init failed: shm_group no-such-group-vondle"), std::string::npos)
      << cap.Text();
}

TEST_F(ShmTaskTest, LogLinesOfAPass) {
  Make({"active_stat_log_enabled=true"});
  task_->processShm();
  Tool({"set-counts", "3", "2", "1", "4", "0"});
  Tool({"add-requests", "2", "100000", "7"});
  clock_.Advance(200);
  vondle::testsupport::StdoutCapture cap;
  task_->processShm();
  const std::string out = cap.Text();
  // The line carries kStart although the clock is 200 ms further on: a pass reads the block before
  // it writes, so it logs the time the previous pass left there.
  const std::string t = std::to_string(kStart);
  EXPECT_NE(out.find("[KX393] shm_key=" + Key() + ", time=" + t +
                     ", cur=0, resp=0, read=1,  3 2 1 4 0 \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[KX393-01] tps_count=2, satisfied=2, tolerated=0, req_count=2, resp_sum=14, "
                     "basetime_count=0, ignoretime_count=0, ignore_resp_sum=0 \n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("KX394"), std::string::npos) << "the words did not change";
  // A changed switch is logged once, the words in binary digits.
  source_->Set(agentconfig::ConfigFromText("vondle.shm_key=" + Key() +
                                               "\nvondle.active_stat_log_enabled=true\n"
                                               "vondle.profile_file_enabled=false\n",
                                           4));
  // A new capture, since the first one already holds the lines of the earlier pass.
  vondle::testsupport::StdoutCapture cap2;
  task_->processShm();
  task_->processShm();
  const std::string out2 = cap2.Text();
  // The switch turned off is bit 1 of the second word, which goes from 0xF83E03 to 0xF83E01. The
  // other two words keep their values, and the last one is printed as a plain 0.
  const std::string line = "Shm config changed time=" + std::to_string(kStart + 200) +
                           ", reset=false, flag=" + Binary(kDefaultConfig) +
                           ", flag1=" + Binary(kDefaultConfig1 & ~uint64_t{2}) + ", flag2=0";
  EXPECT_NE(out2.find(line), std::string::npos) << out2;
  // The first and the last match at the same place mean one match, although two passes ran with
  // the new configuration.
  EXPECT_EQ(out2.find("KX394"), out2.rfind("KX394"));
}

TEST_F(ShmTaskTest, AFaultInTheTickIsCaught) {
  Make({"shm_send_metrics_enabled=true", "shm_tx_counter_enabled=true"});
  task_->processShm();
  // Makes the first send of the tick fail. process has to catch this itself, for otherwise it
  // would escape from Tick and end the test.
  sink_.FailCall(1);
  vondle::testsupport::StdoutCapture cap;
  Tick(kStart);
  EXPECT_NE(cap.Text().find("[KX392] TaskActiveStatShm process Recover "), std::string::npos)
      << cap.Text();
  // The next tick works again.
  Tool({"add-requests", "3", "100000"});
  task_->processShm();
  Tick(kStart + 5000);
  // The failed send still started the counting, so the three requests belong to this tick and are
  // reported.
  EXPECT_EQ(TagPacks().back()->GetLong("tps_count"), 3);
}

TEST_F(ShmTaskTest, PassInterval) {
  Make();
  struct Case {
    int32_t configured;
    int64_t want;
  };
  for (const Case c : {Case{200, 200}, Case{10, 10}, Case{0, 200}, Case{-5, 200}}) {
    // Works on a copy and sets the field directly, so values that the text parser would have
    // raised to its floor reach PassIntervalMs: 0 and -5 both fall back to 200, while 10 is kept.
    auto rec = std::make_shared<agentconfig::Config>(*source_->Get());
    rec->ConfPHP.ExtActiveStackShmTimeInterval = c.configured;
    EXPECT_EQ(TaskActiveStatShm::PassIntervalMs(*rec), c.want) << c.configured;
  }
  // The key's own floor.
  EXPECT_EQ(agentconfig::ConfigFromText("vondle.ext.active_stack_shm_time_interval=0\n", 4)
                ->ConfPHP.ExtActiveStackShmTimeInterval,
            10);
}

// Truncates `name` to 0 from another process, as any local account may.
void TruncateInChild(const std::string& name) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports success through its exit status, and _exit keeps it out of the parent's
  // destructors and test bookkeeping.
  if (child == 0) {
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    ::_exit(fd >= 0 && ::ftruncate(fd, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The robust-list head the kernel has for this thread.
void* RegisteredRobustHead() {
  void* h = nullptr;
  size_t len = 0;
  // Thread id 0 stands for the calling thread. A failed call gives null, which
  // ThreadRobustListEmpty treats as not empty.
  if (::syscall(SYS_get_robust_list, 0, &h, &len) != 0) return nullptr;
  return h;
}

// Whether the thread is back on the C library's head `libc_head` and its
// list is empty: no hold of a lost lock object is left registered.
bool ThreadRobustListEmpty(void* libc_head) {
  void* const h = RegisteredRobustHead();
  if (h != libc_head || h == nullptr) return false;
  auto* head = static_cast<robust_list_head*>(h);
  // The list is circular, so an empty one points back at its own head. list_op_pending would name
  // a mutex whose locking or unlocking was left half done, so it has to be null as well.
  return static_cast<void*>(head->list.next) == h && head->list_op_pending == nullptr;
}

// A truncated object raises SIGBUS at the next access through the mapping:
// the pass survives it, logs one line, and the next pass re-creates both.
TEST_F(ShmTaskTest, TruncatedObjectIsSurvivedAndReCreated) {
  enum class When { kBetweenPasses, kWhileHeld };
  struct Case {
    const char* name;
    const char* object;
    When when;
    const char* also = nullptr;  // a second object cut at the same time
  };
  const Case cases[] = {
      {"block between passes", "SHM", When::kBetweenPasses},
      {"lock between passes", "SEM", When::kBetweenPasses},
      {"block while held", "SHM", When::kWhileHeld},
      {"lock while held", "SEM", When::kWhileHeld},
      // The block's fault comes first; the release then faults on the lock.
      {"both while held", "SHM", When::kWhileHeld, "SEM"},
  };
  // Recorded before the first pass, so that a head the task might leave registered can be told
  // from the C library's own.
  void* const libc_head = RegisteredRobustHead();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    clock_.Set(kStart);
    task_->processShm();
    ASSERT_TRUE(task_->IsOpen());
    ASSERT_EQ(Tool({"set-counts", "3", "2", "1", "4", "0"}), 0);
    const std::string name = std::string("/VONDLE_") + c.object + "_" + Key();
    vondle::testsupport::StdoutCapture cap;
    clock_.Advance(200);
    if (c.when == When::kBetweenPasses) {
      TruncateInChild(name);
      task_->processShm();
    } else {
      // Taken apart into steps so that the cut falls between locking and reading. The fault then
      // happens while this thread is the registered owner, and the unlock has to cope with what is
      // left.
      ASSERT_TRUE(task_->mutexLock());
      TruncateInChild(name);
      if (c.also != nullptr) TruncateInChild(std::string("/VONDLE_") + c.also + "_" + Key());
      task_->read();
      task_->write(false);
      task_->mutexUnlock();
    }
    const std::string line =
        "[KX398-07] Shared memory " + name + " was truncated by another process";
    const std::string text = cap.Text();
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    // The search goes on one character past the first hit, so any second line with this code is
    // found, also when both objects were cut.
    EXPECT_EQ(text.find("[KX398-07]", at + 1), std::string::npos) << text;  // one line
    EXPECT_TRUE(ThreadRobustListEmpty(libc_head));

    clock_.Advance(200);
    task_->processShm();  // re-creates both
    EXPECT_TRUE(ThreadRobustListEmpty(libc_head));
    auto f = Fields();  // the extension reaches the new objects
    // The pass at kStart + 200 met the cut object, and this one at kStart + 400 is the first to
    // write to the new block. The counts set before are gone with the old one.
    EXPECT_EQ(f["CurrentTime"], std::to_string(kStart + 400));
    EXPECT_EQ(f["ActiveStat"], "0,0,0,0,0");
    EXPECT_EQ(Tool({"set-counts", "1", "2", "3", "4", "5"}), 0);
    clock_.Advance(200);
    task_->processShm();
    // Shows the new objects working in both directions: the tool's counts reach the task, and the
    // task's time reaches the block.
    EXPECT_EQ(task_->Copies().Active, (std::array<int64_t, 5>{1, 2, 3, 4, 5}));
    EXPECT_EQ(Fields()["CurrentTime"], std::to_string(kStart + 600));
    EXPECT_TRUE(ThreadRobustListEmpty(libc_head));
    // The task lets go of its mappings before the names are removed. Without the unlinking the
    // next case would connect to these objects and not start with a creation.
    task_.reset();
    shm::UnlinkShm(shm::ShmDataName(key_.key()));
    shm::UnlinkShm(shm::ShmLockName(key_.key()));
  }
}

}  // namespace
}  // namespace vondle::counter
