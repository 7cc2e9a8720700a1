// Test oracle for profiler pack layouts: the expected bytes of a body are
// built here by hand, field by field, independently of the packs' own
// layout code, and compared with what the writers emit and the readers take.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/udp/abstract_pack.h"
#include "commonlib/lang/pack/udp/udp_pack.h"

namespace vondle::udp::testing {

struct HeadValues {
  int64_t txid = 0x0102030405060708;
  int64_t time = 1700000000123;
  int32_t elapsed = 321;
  int64_t cpu = -1;
  int64_t mem = 99;
  int32_t pid = 4321;
  int64_t thread_id = 77;
  int32_t index = 3;
  int32_t parent = 2;
};

inline void SetHead(AbstractPack& p, const HeadValues& h = {}) {
  p.Txid = h.txid;
  p.Time = h.time;
  p.Elapsed = h.elapsed;
  p.Cpu = h.cpu;
  p.Mem = h.mem;
  p.Pid = h.pid;
  p.ThreadId = h.thread_id;
  p.Index = h.index;
  p.Parent = h.parent;
}

// The head as the wire carries it for ver.
inline void WriteHeadOracle(io::DataOutputX& o, int32_t ver, const HeadValues& h = {}) {
  o.WriteLong(h.txid).WriteLong(h.time).WriteInt(h.elapsed).WriteLong(h.cpu).WriteLong(h.mem);
  if (ver > 60000) {
    o.WriteInt(h.pid);
  } else if (ver > 20000) {
    o.WriteInt(h.pid).WriteLong(h.thread_id);
  } else {
    if (ver >= 10101) o.WriteInt(h.pid);
    if (ver >= 10104) o.WriteLong(h.thread_id);
    if (ver >= 10109) o.WriteInt(h.index).WriteInt(h.parent);
  }
}

inline std::string NumText(int64_t v) { return v == 0 ? std::string() : std::to_string(v); }

// One body field of a pack type P: its name, how to read it back as its wire
// text, and how to give it a distinctive value.
template <class P>
struct FieldDef {
  std::string name;
  std::function<std::string(const P&)> get;
  std::function<void(P&)> set;
  std::string wire;
};

#define UDP_TEXT_FIELD(P, f)                                                               \
  ::vondle::udp::testing::FieldDef<P> {                                                    \
#f, [](const P& p) { return std::string(p.f); }, [](P & p) { p.f = "v-" #f; }, "v-" #f \
  }
#define UDP_NUM_FIELD(P, f, v)                                                                     \
  ::vondle::udp::testing::FieldDef<P> {                                                            \
#f, [](const P&                                                                                \
               p) { return ::vondle::udp::testing::NumText(p.f); },                                \
                                                                 [](P &                            \
                                                                    p) { p.f = v; },               \
                                                                                  ::vondle::udp::  \
                                                                                      testing::    \
                                                                                          NumText( \
                                                                                              v)   \
  }

struct LayoutCase {
  int32_t ver;
  std::vector<std::string> fields;  // in wire order
};

// Checks, for every case: the writer emits head + the listed fields in order;
// the reader takes exactly those bytes, fills exactly those fields and leaves
// the others cleared; every strict prefix of the body raises the decode
// fault, except the one prefix that ends inside the last text's length (the
// reader's zero-completion turns it into an empty text).
template <class P>
void CheckLayouts(const std::vector<FieldDef<P>>& defs, const std::vector<LayoutCase>& cases) {
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.ver);
    io::DataOutputX want;
    WriteHeadOracle(want, c.ver);
    size_t last_len = 0;
    for (const std::string& name : c.fields) {
      const FieldDef<P>* def = nullptr;
      for (const auto& s : defs) {
        if (s.name == name) def = &s;
      }
      ASSERT_NE(def, nullptr) << name;
      want.WriteTextShortLength(def->wire);
      last_len = def->wire.size();
    }

    P filled;
    filled.Ver = c.ver;
    SetHead(filled);
    for (const auto& s : defs) s.set(filled);
    io::DataOutputX got;
    filled.Write(got);
    EXPECT_EQ(got.ToByteArray(), want.ToByteArray());

    const io::Bytes& body = want.ToByteArray();
    io::DataInputX in(body);
    UdpPackPtr read = ReadPack(P::kPackType, c.ver, in);
    EXPECT_EQ(in.Remaining(), 0);
    const P* r = PackAs<P>(read);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Ver, c.ver);
    for (const auto& s : defs) {
      const bool carried = std::find(c.fields.begin(), c.fields.end(), s.name) != c.fields.end();
      EXPECT_EQ(s.get(*r), carried ? s.wire : std::string()) << s.name;
    }

    if (!c.fields.empty()) {
      for (size_t n = 0; n < body.size(); ++n) {
        if (n == body.size() - last_len - 1) continue;
        EXPECT_THROW(ToPack(P::kPackType, c.ver, io::ByteSpan(body.data(), n)), io::DecodeError)
            << "prefix " << n;
      }
    }
  }
}

}  // namespace vondle::udp::testing
