// The Unix-datagram listener in a scratch agent home: what it does with a
// file already at the socket path (stale socket, live socket, regular
// file), the socket's mode, datagrams in order with a zero-length one, the
// address map, and a departed profiler pruned.
#include "app/extension/unix_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/app/extension/datagram_fixture.h"
#include "tests/support/app/recording_datagram_handler.h"
#include "tests/support/app/scratch_dir.h"
#include "tests/support/app/stdout_capture.h"

namespace vondle::extension {
namespace {

using testing::Eventually;
using testing::Numbered;
using testing::Seqs;

SessionOptions FastOptions(const std::string& home) {
  SessionOptions o;
  o.home = home;
  o.keeper_check_ms = 200;
  o.keeper_retry_ms = 100;
  o.socket_wait_ms = 50;
  o.recv_wait_ms = 50;
  o.unix_buffer_bytes = 1 << 20;
  return o;
}

std::shared_ptr<const agentconfig::Config> UnixConfig(const std::string& name = "vondle.sock") {
  return agentconfig::ConfigFromText("unix_socket_enabled=true\nunix_socket=" + name + "\n");
}

// A client socket bound at `path` (so that the listener can answer it).
socket::DatagramSocketPtr BoundClient(const std::string& path) {
  auto r = socket::DatagramSocket::BindUnix(path);
  return r.socket;
}

// Waits for room in the listener's queue (a Unix datagram queue is short),
// as a profiler's blocking send would. 0, or errno.
int SendFrom(const socket::DatagramSocketPtr& from, const std::string& to, const Datagram& d) {
  const socket::PeerAddress a = socket::PeerAddress::Unix(to);
  for (;;) {
    if (::sendto(from->Fd(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&a.addr),
                 a.len) >= 0) {
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

enum class Before { kNothing, kStaleSocket, kLiveSocket, kRegularFile, kDirectory };

struct PathCase {
  const char* name;
  Before before;
  bool binds;
};

class UnixPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(UnixPathTest, WhatIsAtTheSocketPath) {
  testing::ScratchDir home;
  const std::string path = home / "vondle.sock";
  socket::DatagramSocketPtr live;
  switch (GetParam().before) {
    case Before::kNothing:
      break;
    case Before::kStaleSocket:
      ASSERT_NE(BoundClient(path), nullptr);  // closed at once: the file stays
      ASSERT_TRUE(std::filesystem::is_socket(path));
      break;
    case Before::kLiveSocket:
      live = BoundClient(path);
      ASSERT_NE(live, nullptr);
      break;
    case Before::kRegularFile:
      home.Write("vondle.sock", "keep me");
      break;
    case Before::kDirectory:
      std::filesystem::create_directory(path);
      break;
  }
  agentconfig::StaticConfigSource source(UnixConfig());
  UnixSession session(source, nullptr, FastOptions(home.path()));
  EXPECT_EQ(session.open(), GetParam().binds);
  if (GetParam().binds) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    // It is our socket now: a datagram sent to the path reaches it.
    auto client = socket::DatagramSocket::UnixClient();
    ASSERT_EQ(SendFrom(client, path, Numbered(5)), 0);
    size_t n = 0;
    socket::PeerAddress from;
    uint8_t buf[16];
    EXPECT_EQ(session.ServerConn()->ReceiveOne(buf, &n, &from, 30000).status,
              socket::RecvStatus::kOk);
    EXPECT_EQ(n, 16u);
  }
  switch (GetParam().before) {
    case Before::kLiveSocket: {
      // The other instance keeps its socket and its datagrams.
      auto client = socket::DatagramSocket::UnixClient();
      ASSERT_EQ(SendFrom(client, path, Numbered(9)), 0);
      size_t n = 0;
      socket::PeerAddress from;
      uint8_t buf[16];
      EXPECT_EQ(live->ReceiveOne(buf, &n, &from, 30000).status, socket::RecvStatus::kOk);
      break;
    }
    case Before::kRegularFile:
      EXPECT_EQ(testing::ScratchDir::ReadFile(path), "keep me");
      break;
    case Before::kDirectory:
      EXPECT_TRUE(std::filesystem::is_directory(path));
      break;
    default:
      break;
  }
  session.Close();
  // Closing leaves the file; the next open finds it stale and binds again.
  if (GetParam().binds) {
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(session.open());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnixPathTest,
                         ::testing::Values(PathCase{"nothing", Before::kNothing, true},
                                           PathCase{"stale_socket", Before::kStaleSocket, true},
                                           PathCase{"live_socket", Before::kLiveSocket, false},
                                           PathCase{"regular_file", Before::kRegularFile, false},
                                           PathCase{"directory", Before::kDirectory, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two instances may find one stale file at the same moment. The one that
// holds the flock beside the socket is the only one to remove it and bind;
// the other leaves the path alone, and may take it over once the lock is
// free.
TEST(UnixSessionLock, AStaleFileBeingCheckedByAnotherInstanceIsLeftAlone) {
  testing::ScratchDir home;
  const std::string path = home / "vondle.sock";
  ASSERT_NE(BoundClient(path), nullptr);  // closed at once: a stale file
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Another instance between its check of the path and its bind.
  const int other = ::open((path + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  agentconfig::StaticConfigSource source(UnixConfig());
  UnixSession session(source, nullptr, FastOptions(home.path()));
  EXPECT_FALSE(session.open());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file the other instance checks was replaced";

  ::close(other);
  ASSERT_TRUE(session.open());
  // While bound it holds the lock: nobody else may even look at the path.
  const int probe = ::open((path + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  session.Close();
  // Closed: the lock is free again, the file stays.
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
  EXPECT_TRUE(std::filesystem::is_socket(path));
  UnixSession next(source, nullptr, FastOptions(home.path()));
  EXPECT_TRUE(next.open());
  next.Close();
}

// The lock file's path sits where others may write: a FIFO planted there
// must not hang the open (an open for reading waits for a writer), and a
// symbolic link must not make the agent create or lock a file elsewhere.
TEST(UnixSessionLock, ALockPathThatIsNotAPlainFileIsRefused) {
  enum class Planted { kFifo, kLinkToMissing, kLinkToFile };
  const struct {
    const char* name;
    Planted planted;
  } cases[] = {{"fifo", Planted::kFifo},
               {"link to a missing file", Planted::kLinkToMissing},
               {"link to a file", Planted::kLinkToFile}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir home;
    const std::string path = home / "vondle.sock";
    const std::string lock = path + ".lock";
    const std::string target = home / "elsewhere";
    switch (c.planted) {
      case Planted::kFifo:
        ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
        break;
      case Planted::kLinkToFile: {
        const int fd = ::creat(target.c_str(), 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
        [[fallthrough]];
      }
      case Planted::kLinkToMissing:
        ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
        break;
    }
    agentconfig::StaticConfigSource source(UnixConfig());
    UnixSession session(source, nullptr, FastOptions(home.path()));
    EXPECT_FALSE(session.open());
    EXPECT_FALSE(std::filesystem::exists(path)) << "bound without the lock";
    if (c.planted == Planted::kLinkToMissing) {
      EXPECT_FALSE(std::filesystem::exists(target)) << "created through the link";
    }
  }
}

TEST(UnixSessionName, OnlyAPlainFileName) {
  for (const char* bad : {"", ".", "..", "a/b", "/tmp/x.sock", "../x.sock"}) {
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  }
  EXPECT_TRUE(IsPlainFileName("vondle.sock"));
  testing::ScratchDir home;
  agentconfig::StaticConfigSource source(UnixConfig("../escape.sock"));
  UnixSession session(source, nullptr, FastOptions(home.path()));
  EXPECT_FALSE(session.open());
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(home.path()).parent_path() / "escape.sock"));
}

// A socket path past the system's limit can never bind: it is said so,
// not retried in silence.
TEST(UnixSessionName, APathTooLongIsReported) {
  testing::ScratchDir scratch;
  const std::string home = scratch / std::string(120, 'h');
  std::filesystem::create_directory(home);
  agentconfig::StaticConfigSource source(UnixConfig());
  UnixSession session(source, nullptr, FastOptions(home));
  testsupport::StdoutCapture out;
  EXPECT_FALSE(session.open());
  EXPECT_NE(out.Text().find("too long"), std::string::npos) << out.Text();
}

struct UnixRig {
  UnixRig()
      : source(UnixConfig()),
        channel(source, handler, ChannelOptions{}),
        session(source, &channel, FastOptions(home.path())) {}
  ~UnixRig() {
    session.Stop();
    channel.Stop();
  }
  void Start() {
    channel.Start();
    session.StartKeeper();
    session.InitUnixReceiver();
    ASSERT_TRUE(session.WaitOpen(30000));
  }
  std::string Path() const { return home / "vondle.sock"; }

  testing::ScratchDir home;
  agentconfig::StaticConfigSource source;
  fake::RecordingDatagramHandler handler;
  UdpChannel channel;
  UnixSession session;
};

// A datagram longer than the read buffer arrives cut: it is dropped with a
// log line, never handed over as if it were whole; the next one passes.
TEST(UnixSessionReader, ATruncatedDatagramIsNotHandedOver) {
  testing::ScratchDir home;
  agentconfig::StaticConfigSource source(UnixConfig());
  fake::RecordingDatagramHandler handler;
  UdpChannel channel(source, handler, ChannelOptions{});
  SessionOptions so = FastOptions(home.path());
  so.unix_buffer_bytes = 64;
  UnixSession session(source, &channel, so);
  channel.Start();
  session.StartKeeper();
  session.InitUnixReceiver();
  ASSERT_TRUE(session.WaitOpen(30000));
  auto client = socket::DatagramSocket::UnixClient();
  const std::string path = home / "vondle.sock";
  ASSERT_EQ(SendFrom(client, path, Numbered(1, 100)), 0);
  ASSERT_EQ(SendFrom(client, path, Numbered(2, 64)), 0);
  ASSERT_TRUE(handler.WaitFor(1, 0));
  const auto got = handler.Main();
  EXPECT_EQ(testing::SeqOf(got[0]), 2u);
  EXPECT_EQ(got[0].size(), 64u);
  session.Stop();
  channel.Stop();
}

TEST(UnixSessionReader, DatagramsInOrderAndTheAddressMap) {
  UnixRig rig;
  rig.Start();
  auto client = BoundClient(rig.home / "profiler1.sock");
  auto unnamed = socket::DatagramSocket::UnixClient();
  constexpr uint32_t kCount = 500;
  for (uint32_t i = 0; i < kCount; i += 50) {
    for (uint32_t j = i; j < i + 50; ++j) {
      ASSERT_EQ(SendFrom(client, rig.Path(), Numbered(j, 4 + j * 37 % 5000)), 0);
    }
    ASSERT_TRUE(rig.handler.WaitFor(i + 50, 0));
  }
  ASSERT_EQ(SendFrom(unnamed, rig.Path(), Datagram{}), 0);
  ASSERT_TRUE(rig.handler.WaitFor(kCount + 1, 0));
  auto got = rig.handler.Main();
  EXPECT_TRUE(got.back().empty());
  got.pop_back();
  std::vector<uint32_t> expect;
  for (uint32_t i = 0; i < kCount; ++i) expect.push_back(i);
  EXPECT_EQ(Seqs(got), expect);
  EXPECT_EQ(got[7].size(), 4u + 7 * 37 % 5000);

  // The named client is listed, the unnamed one cannot be answered.
  const auto map = rig.session.GetClientAddrMap();
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->begin()->first, rig.home / "profiler1.sock");
}

struct DepartCase {
  const char* name;
  bool unlink_path;  // ENOENT rather than ECONNREFUSED
};

class UnixDepartTest : public ::testing::TestWithParam<DepartCase> {};

TEST_P(UnixDepartTest, ADepartedProfilerIsForgotten) {
  UnixRig rig;
  rig.Start();
  const std::string gone_path = rig.home / "gone.sock";
  auto stays = BoundClient(rig.home / "stays.sock");
  auto gone = BoundClient(gone_path);
  ASSERT_EQ(SendFrom(stays, rig.Path(), Numbered(1)), 0);
  ASSERT_EQ(SendFrom(gone, rig.Path(), Numbered(2)), 0);
  ASSERT_TRUE(rig.handler.WaitFor(2, 0));
  ASSERT_TRUE(Eventually([&] { return rig.session.GetClientAddrMap()->size() == 2; }));
  gone.reset();
  if (GetParam().unlink_path) std::filesystem::remove(gone_path);

  const std::string request = "41,0,";
  const std::span payload(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  EXPECT_EQ(rig.session.SendToAll(payload), 1);
  const auto map = rig.session.GetClientAddrMap();
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->begin()->first, rig.home / "stays.sock");
  size_t n = 0;
  socket::PeerAddress from;
  uint8_t buf[64];
  ASSERT_EQ(stays->ReceiveOne(buf, &n, &from, 30000).status, socket::RecvStatus::kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), request);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnixDepartTest,
                         ::testing::Values(DepartCase{"socket_closed", false},
                                           DepartCase{"file_removed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vondle::extension
