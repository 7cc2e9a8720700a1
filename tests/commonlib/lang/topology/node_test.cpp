/*
 * Checks NODE, which holds attributes, the links a host listens on and the remote ends it connects
 * to. AddListen and AddOutter filter endpoint texts and resolve them into the two ordered sets,
 * which ToBytes writes after the attribute map. AddOutter consults the listening set, so listening
 * links have to be added first. The fixture supplies a table of addresses and the two addresses of
 * the local host.
 */
#include "commonlib/lang/topology/node.h"

#include <gtest/gtest.h>

#include "commonlib/io/decode_error.h"
#include "tests/commonlib/lang/topology/stub_resolver.h"

namespace vondle::topology {
namespace {

class NodeTest : public testing::Test {
 protected:
  NodeTest() {
    r_.Add("10.0.0.5", {{10, 0, 0, 5}});
    r_.Add("10.0.0.9", {{10, 0, 0, 9}});
    r_.Add("192.168.1.7", {{192, 168, 1, 7}});
    r_.Add("127.0.0.1", {{127, 0, 0, 1}});
    local_.Put("10.0.0.5");
    local_.Put("192.168.1.7");
  }

  std::vector<std::string> Texts(const NODE::LinkSet& s) {
    std::vector<std::string> out;
    for (const LINK& l : NODE::Links(s)) out.push_back(l.ToString());
    return out;
  }

  StubResolver r_;
  hmap::StringSet local_;
};

TEST_F(NodeTest, EmptyNodeBytes) {
  NODE n(r_);
  // One leading byte, the attribute map as code 0x50 with count 0, then a zero count for each of
  // the two link sets.
  EXPECT_EQ(n.ToBytes(), (io::Bytes{0x00, 0x50, 0x00, 0x00, 0x00}));
}

TEST_F(NodeTest, OneListeningLinkBytes) {
  NODE n(r_);
  n.AddListen(local_, "10.0.0.5:8080");
  // The listening count is the decimal 1, 1. The link follows as address length, address and
  // four-byte port, and the last 0 is the outgoing count.
  EXPECT_EQ(n.ToBytes(), (io::Bytes{0x00, 0x50, 0x00, 0x01, 0x01, 0x04, 0x0A, 0x00, 0x00, 0x05,
                                    0x00, 0x00, 0x1F, 0x90, 0x00}));
}

TEST_F(NodeTest, RoundTripKeepsOrder) {
  NODE n(r_);
  n.Attr->PutLong("apptype", 7);
  n.Attr->PutString("ip", "10.0.0.5");
  // 443 goes in before 80 so that a set that sorts its links would be noticed.
  n.AddListen(local_, "10.0.0.5:443");
  n.AddListen(local_, "10.0.0.5:80");
  n.AddOutter("10.0.0.5:51000", "10.0.0.9:1433");
  n.AddOutter("10.0.0.5:51001", "10.0.0.9:6379");
  const io::Bytes b = n.ToBytes();

  NODE back(r_);
  back.ToObject(b);
  EXPECT_TRUE(back.Attr->Equals(n.Attr.get()));
  EXPECT_EQ(back.Attr->KeyArray(), (std::vector<std::string>{"apptype", "ip"}));
  EXPECT_EQ(Texts(*back.listen), (std::vector<std::string>{"10.0.0.5:443", "10.0.0.5:80"}));
  EXPECT_EQ(Texts(*back.outter), (std::vector<std::string>{"10.0.0.9:1433", "10.0.0.9:6379"}));
  EXPECT_EQ(back.ToBytes(), b);
}

TEST_F(NodeTest, AddListen) {
  NODE wild(r_);
  wild.AddListen(local_, "0.0.0.0:80");
  std::vector<std::string> want;
  // The expected texts come from the set's own iteration, so the test does not assume an order of
  // the local addresses.
  auto it = local_.Keys();
  while (it->HasMoreElements()) want.push_back(it->NextString() + ":80");
  EXPECT_EQ(Texts(*wild.listen), want);
  EXPECT_EQ(want.size(), 2u);

  // ":::80" splits at the last colon into "::" and 80, and so is a wildcard too.
  for (const char* w : {"*:80", ":::80"}) {
    NODE n(r_);
    n.AddListen(local_, w);
    EXPECT_EQ(Texts(*n.listen), want) << w;
  }

  NODE lo(r_);
  // Loopback listeners and texts that cannot be split are dropped silently.
  lo.AddListen(local_, "127.0.0.1:80");
  lo.AddListen(local_, "nocolonordot");
  EXPECT_EQ(lo.listen->Size(), 0);

  NODE v6(r_);
  v6.AddListen(local_, "[::]:80");
  // Bracketed [::] is not treated as a wildcard; it goes to the resolver, fails there and gives
  // port 0.
  EXPECT_EQ(Texts(*v6.listen), std::vector<std::string>{"0.0.0.0:0"});

  NODE twice(r_);
  twice.AddListen(local_, "10.0.0.5:80");
  twice.AddListen(local_, "10.0.0.5:80");
  twice.AddListen(local_, "10.0.0.5:x");  // not a number: port 0
  // The repeated link is stored once. Port 0 makes a different link, and one that IsAttachable
  // matches with any port.
  EXPECT_EQ(Texts(*twice.listen), (std::vector<std::string>{"10.0.0.5:80", "10.0.0.5:0"}));
}

TEST_F(NodeTest, AddOutter) {
  NODE n(r_);
  n.AddListen(local_, "10.0.0.5:80");
  // The local end is a listening link, so the peer is a client and is not recorded.
  n.AddOutter("10.0.0.5:80", "10.0.0.9:50000");  // an accepted connection
  EXPECT_EQ(n.outter->Size(), 0);
  n.AddOutter("10.0.0.5:51000", "10.0.0.9:1433");
  EXPECT_EQ(Texts(*n.outter), std::vector<std::string>{"10.0.0.9:1433"});
  // None of these five adds a link: a loopback remote, IPv6 on either side, or an end that cannot
  // be split.
  n.AddOutter("10.0.0.5:51002", "127.0.0.1:1433");
  n.AddOutter("10.0.0.5:51003", "[::1]:1433");
  n.AddOutter("[::1]:51004", "10.0.0.9:1434");
  n.AddOutter("local", "10.0.0.9:1435");
  n.AddOutter("10.0.0.5:51005", "remote");
  EXPECT_EQ(n.outter->Size(), 1);
}

TEST_F(NodeTest, IsAttachable) {
  NODE n(r_);
  n.AddListen(local_, "10.0.0.5:80");
  EXPECT_TRUE(n.IsAttachable(LINK(io::Bytes{10, 0, 0, 5}, 80)));
  EXPECT_FALSE(n.IsAttachable(LINK(io::Bytes{10, 0, 0, 5}, 81)));
  NODE any(r_);
  // Put directly, since this checks only how a stored port 0 is matched.
  any.listen->Put(LINK(io::Bytes{10, 0, 0, 5}, 0));
  EXPECT_TRUE(any.IsAttachable(LINK(io::Bytes{10, 0, 0, 5}, 81)));
}

TEST_F(NodeTest, ToStringLayout) {
  NODE n(r_);
  n.Attr->PutString("k", "v");
  n.AddListen(local_, "10.0.0.5:80");
  // The outter heading is printed even when its set is empty, and the spaces at the line ends
  // belong to the format.
  EXPECT_EQ(n.ToString(), "{k=v} \nlisten\n \t\t10.0.0.5:80\n \noutter\n ");
}

TEST_F(NodeTest, MalformedBytesFault) {
  NODE n(r_);
  EXPECT_THROW(n.ToObject(io::Bytes{}), io::DecodeError);
  // The listening count claims 2147483647 links with no bytes behind it.
  EXPECT_THROW(n.ToObject(io::Bytes{0, 0x50, 0, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}), io::DecodeError);
  // Markers are not compared.
  NODE m(r_);
  m.ToObject(io::Bytes{7, 7, 0, 0, 0});
  EXPECT_EQ(m.listen->Size(), 0);
  const io::Bytes good = [&] {
    NODE g(r_);
    g.Attr->PutString("a", "b");
    g.AddListen(local_, "10.0.0.5:80");
    return g.ToBytes();
  }();
  // A cut may read or fault, but only with DecodeError; the span ends right at the cut.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    NODE p(r_);
    try {
      p.ToObject(io::ByteSpan(good.data(), cut));
    } catch (const io::DecodeError&) {
    }
  }
}

}  // namespace
}  // namespace vondle::topology
