// The send operations of the data layer: each stamps a pack with the
// agent's identity, picks its lane and security flag by encrypt_level and
// its flush, and offers it to the lanes.
//
// The lane and the flag of each operation come from one table (RouteOf):
//
//   operation        lane                      flag at level 1 / 2 / other
//   Send, SendFlush  1                         0 / 1 / 2
//   SendProfile      2                         0 / 1 / 2
//   SendTagCount     1                         0 / 1 / 2
//   Sent, SendEvent  1                         1 / 2 / 2
//   SendSecureFlush  1 at level 1, else 2      1 / 2 / 2
//   SendHide(Flush)  1 at levels 1, 2, else 2  1 / 1 / 2
//
// Every operation returns whether the lane took the pack (an absent pack is
// ignored and gives false), so that the text dictionary can take back the
// hashes of a refused text pack.
//
// Thread safety: stateless besides its seams; callable from any thread.
// Each operation reads one configuration snapshot and one identity.
#pragma once

#include <cstdint>
#include <functional>

#include "app/agent/config/config.h"
#include "app/agent/data/lanes.h"
#include "app/agent/secure/security_master.h"
#include "commonlib/lang/pack/pack.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::data {

enum class Op {
  kSend,
  kSendFlush,
  kSendProfile,
  kSendTagCount,
  kSent,
  kSendEvent,
  kSendSecureFlush,
  kSendHide,
  kSendHideFlush,
};

struct Route {
  int lane = 1;  // 1 or 2
  uint8_t flag = kFlagPlain;
  bool operator==(const Route&) const = default;
};

// The lane and flag of an operation at an encrypt_level.
Route RouteOf(Op op, int32_t encrypt_level) noexcept;

// Whether a pack of this type code is flushed by Send and SendHide: the
// counter, text, general statistics (0x910 only), user-agent statistics,
// event and tag-count packs.
bool IsFlushByPack(int16_t type) noexcept;

// The identity a pack is stamped with; never null.
using IdentityFn = std::function<secure::IdentityPtr()>;

class DataSender final {
 public:
  // The seams must outlive the sender. `clock` gives the time of the timed
  // operations (Now: the local clock plus the server delta).
  DataSender(Lanes& lanes, const agentconfig::ConfigSource& config, IdentityFn identity,
             const dateutil::Clock& clock);
  DataSender(const DataSender&) = delete;
  DataSender& operator=(const DataSender&) = delete;

  bool Send(pack::PackPtr p);
  bool SendFlush(pack::PackPtr p, bool flush);
  bool SendProfile(pack::PackPtr p);
  // A TagCountPack gets the oname, okindName and onodeName tags; another
  // pack is sent as SendFlush would.
  bool SendTagCount(pack::PackPtr p, bool flush);
  bool Sent(pack::PackPtr p);
  // An EventPack without a UUID gets a new one.
  bool SendEvent(pack::PackPtr p);
  bool SendSecureFlush(pack::PackPtr p, bool flush);
  bool SendHide(pack::PackPtr p);
  bool SendHideFlush(pack::PackPtr p, bool flush);
  // Lane 2, flag 0, no flush, no stamp.
  bool SendProfilePlain(pack::PackPtr p);

  // The header stamp: OID and PCODE of the identity, object kind and node
  // of the configuration.
  void Stamp(pack::Pack& p) const;

  const dateutil::Clock& Clock() const noexcept { return clock_; }
  Lanes& Link() const noexcept { return lanes_; }
  const agentconfig::ConfigSource& Config() const noexcept { return config_; }

 private:
  bool Route1(Op op, pack::PackPtr p, bool flush, bool timed);
  void StampWith(pack::Pack& p, const secure::Identity& id, const agentconfig::Config& cfg) const;

  Lanes& lanes_;
  const agentconfig::ConfigSource& config_;
  IdentityFn identity_;
  const dateutil::Clock& clock_;
};

}  // namespace vondle::data
