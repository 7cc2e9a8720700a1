// The bounded key-to-count statistics packs: StatRemoteIpPack (0x1100,
// client IPv4 addresses packed into an int32) and StatUserAgentPack
// (0x1200, user-agent text hashes), each with a table of at most
// STAT_REMOTEIP_TABLE_MAX_SIZE or STAT_USERAGENT_TABLE_MAX_SIZE entries.
//
// Body: a Decimal entry count, then (Int key, Int count) per entry in the
// table's order. Reading puts each pair, so a repeated key keeps its first
// position with the later count, and a full table evicts its oldest entry
// for each new key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commonlib/lang/pack/pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/util/hmap/int_int_linked_map.h"

namespace vondle::pack {

inline constexpr int64_t STAT_REMOTEIP_TABLE_MAX_SIZE = 10000;
inline constexpr int64_t STAT_USERAGENT_TABLE_MAX_SIZE = 500;

// Writes and reads a key-to-count table in the form above.
void WriteKeyCountTable(io::DataOutputX& out, const hmap::IntIntLinkedMap& t);
void ReadKeyCountTable(io::DataInputX& in, hmap::IntIntLinkedMap& t);

class StatRemoteIpPack : public AbstractPack {
 public:
  StatRemoteIpPack() : IpTable(std::make_shared<hmap::IntIntLinkedMap>()) {
    IpTable->SetMax(STAT_REMOTEIP_TABLE_MAX_SIZE);
  }

  std::shared_ptr<hmap::IntIntLinkedMap> IpTable;

  int16_t GetPackType() const override { return PACK_STAT_REMOTE_IP; }
  void Write(io::DataOutputX& out) override {
    AbstractPack::Write(out);
    WriteKeyCountTable(out, *IpTable);
  }
  void Read(io::DataInputX& in) override {
    AbstractPack::Read(in);
    ReadKeyCountTable(in, *IpTable);
  }
  std::string ToString() const { return AbstractPack::ToString(); }
};

class StatUserAgentPack : public AbstractPack {
 public:
  StatUserAgentPack() : UserAgents(std::make_shared<hmap::IntIntLinkedMap>()) {
    UserAgents->SetMax(STAT_USERAGENT_TABLE_MAX_SIZE);
  }

  std::shared_ptr<hmap::IntIntLinkedMap> UserAgents;

  int16_t GetPackType() const override { return PACK_STAT_USER_AGENT; }
  void Write(io::DataOutputX& out) override {
    AbstractPack::Write(out);
    WriteKeyCountTable(out, *UserAgents);
  }
  void Read(io::DataInputX& in) override {
    AbstractPack::Read(in);
    ReadKeyCountTable(in, *UserAgents);
  }
  std::string ToString() const { return AbstractPack::ToString(); }
};

inline std::unique_ptr<StatRemoteIpPack> NewStatRemoteIpPack() {
  return std::make_unique<StatRemoteIpPack>();
}
inline std::unique_ptr<StatUserAgentPack> NewStatUserAgentPack() {
  return std::make_unique<StatUserAgentPack>();
}

}  // namespace vondle::pack
