// Packs read straight from a connection (the reader has no bytes in hand to
// check counts against) come out as they do from a buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "commonlib/io/data_input_x.h"
#include "commonlib/lang/pack/agent_property_pack.h"
#include "commonlib/lang/pack/composite_pack.h"
#include "commonlib/lang/pack/event_pack.h"
#include "commonlib/lang/pack/extension_pack.h"
#include "commonlib/lang/pack/log_sink_pack.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/param_pack.h"
#include "commonlib/lang/pack/stat_remote_ip_pack.h"
#include "commonlib/lang/pack/tag_count_pack.h"
#include "commonlib/lang/pack/text_pack.h"
#include "commonlib/lang/pack/zip_pack.h"

namespace vondle::pack {
namespace {

// Sends the bytes through a socket pair and reads one pack from the far end.
PackPtr ReadFromConnection(const io::Bytes& b) {
  // Bytes are written to fd[1] and read from fd[0], one after the other on the same thread. The
  // whole pack must therefore fit in the socket buffer, or the write would block with nobody
  // reading.
  int fd[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) throw std::runtime_error("socketpair");
  size_t sent = 0;
  while (sent < b.size()) {
    // A stream socket may take fewer bytes than offered, so the loop goes on from where the last
    // write ended.
    const ssize_t n = ::write(fd[1], b.data() + sent, b.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(fd[1]);
  PackPtr p;
  try {
    // The write end is closed by now, so a reader that asks for too much meets the end of input
    // instead of waiting forever.
    io::DataInputX in = io::DataInputX::FromSocket(fd[0]);
    p = ReadPack(in);
  } catch (...) {
    ::close(fd[0]);
    // Rethrown as it was, so the test still sees the reader's own exception.
    throw;
  }
  ::close(fd[0]);
  return p;
}

// Holds a function that makes the pack rather than the pack itself, because gtest copies its
// parameters and a PackPtr can only be moved.
struct Case {
  std::string name;
  std::function<PackPtr()> make;
};

// gtest finds this by argument lookup and prints the name in failures instead of the raw bytes of
// the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The packs are mostly filled with a few entries, so that the reader has to take counts and loop
// over entries with no known remaining length.
const Case kCases[] = {
    {"ExtensionPack",
     [] {
       auto p = NewExtensionPack();
       p->Header->Put("cpu", 7);
       p->Header->Put("mem", 9);
       p->Value->PutLong(1, 2);
       return PackPtr(std::move(p));
     }},
    {"AgentPropertyPack",
     [] {
       auto p = NewAgentPropertyPack();
       p->PutCtr("c", "1");
       p->Put("a", "x");
       p->Put("b", "y");
       return PackPtr(std::move(p));
     }},
    {"TextPack",
     [] {
       auto p = NewTextPack();
       p->AddText({TEXT_SQL, 42, "select 1"});
       p->AddText({TEXT_SERVICE, 7, "/a"});
       return PackPtr(std::move(p));
     }},
    {"ParamPack",
     [] {
       auto p = NewParamPack();
       p->PutLong("n", 5);
       p->PutString("s", "t");
       return PackPtr(std::move(p));
     }},
    {"CompositePack",
     [] {
       auto p = NewCompositePack();
       // The inner packs are read from the same connection, one after the other, each with its own
       // type code.
       p->pack.push_back(NewTextPack());
       p->pack.push_back(NewParamPack());
       return PackPtr(std::move(p));
     }},
    {"ZipPack",
     [] {
       auto p = NewZipPack();
       std::vector<PackPtr> inner;
       inner.push_back(NewTextPack());
       p->SetRecords(inner);
       return PackPtr(std::move(p));
     }},
    {"EventPack",
     [] {
       auto p = NewEventPack();
       p->Title = "t";
       p->Attr->Put("k", "v");
       return PackPtr(std::move(p));
     }},
    {"StatRemoteIpPack",
     [] {
       auto p = NewStatRemoteIpPack();
       p->IpTable->Put(1, 2);
       p->IpTable->Put(3, 4);
       return PackPtr(std::move(p));
     }},
    {"TagCountPack",
     [] {
       auto p = NewTagCountPack();
       p->Category = "c";
       p->PutTag("host", "h");
       p->Put("v", int64_t{3});
       return PackPtr(std::move(p));
     }},
    {"LogSinkPack",
     [] {
       auto p = NewLogSinkPack();
       p->Category = "c";
       p->Content = "line";
       p->Fields->PutString("f", "g");
       return PackPtr(std::move(p));
     }},
};

class ConnectionRead : public testing::TestWithParam<Case> {};

TEST_P(ConnectionRead, SameAsFromABuffer) {
  PackPtr p = GetParam().make();
  const io::Bytes b = ToBytesPack(*p);
  PackPtr back = ReadFromConnection(b);
  ASSERT_NE(back, nullptr);
  // Comparing the bytes written again covers the written fields without needing an equality
  // operator on each pack type.
  EXPECT_EQ(ToBytesPack(*back), b);
}

// The case name becomes part of the test name, so names must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Packs, ConnectionRead, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace vondle::pack
