/*
 * Turns a send operation and the configured encrypt level into a stamped pack on one of two lanes.
 * The public operations other than SendProfilePlain only settle the flush and whether the pack
 * takes the clock's time, then hand over to Route1. Route1 stamps the pack, adds tags or a UUID
 * where the operation asks for them, gets lane and flag from RouteOf and gives the pack away. The
 * lane's answer comes back unchanged, so a caller can undo what it had marked as sent.
 */
#include "app/agent/data/data_sender.h"

#include <utility>

#include "commonlib/lang/pack/event_pack.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/tag_count_pack.h"

namespace vondle::data {

Route RouteOf(Op op, int32_t level) noexcept {
  // By group: the ordinary packs are plain at level 1 and hidden at 2; the
  // texts, events and secure sends go one step further; the hidden packs
  // are hidden at both. Above level 2 (and at 0) everything is encrypted,
  // and what is not bound to lane 1 moves to lane 2.
  const uint8_t ordinary = level == 1 ? kFlagPlain : level == 2 ? kFlagHide : kFlagCypher;
  const uint8_t strong = level == 1 ? kFlagHide : kFlagCypher;
  const uint8_t hidden = (level == 1 || level == 2) ? kFlagHide : kFlagCypher;
  switch (op) {
    case Op::kSend:
    case Op::kSendFlush:
    case Op::kSendTagCount:
      return {1, ordinary};
    case Op::kSendProfile:
      return {2, ordinary};
    case Op::kSent:
    case Op::kSendEvent:
      return {1, strong};
    // At level 2 this gives lane 2 with kFlagCypher, while Sent at the same level has the same
    // flag on lane 1.
    case Op::kSendSecureFlush:
      return {level == 1 ? 1 : 2, strong};
    case Op::kSendHide:
    case Op::kSendHideFlush:
      return {(level == 1 || level == 2) ? 1 : 2, hidden};
  }
  // Reached only by a value outside the enumerators, which gets the encrypted flag.
  return {1, kFlagCypher};
}

bool IsFlushByPack(int16_t type) noexcept {
  switch (type) {
    case pack::PACK_COUNTER_1:
    case pack::PACK_TEXT:
    case pack::PACK_STAT_GENERAL:
    case pack::PACK_STAT_USER_AGENT:
    case pack::PACK_EVENT:
    case pack::TAG_COUNT:
      return true;
    default:
      return false;
  }
}

DataSender::DataSender(Lanes& lanes, const agentconfig::ConfigSource& config, IdentityFn identity,
                       const dateutil::Clock& clock)
    : lanes_(lanes), config_(config), identity_(std::move(identity)), clock_(clock) {}

void DataSender::StampWith(pack::Pack& p, const secure::Identity& id,
                           const agentconfig::Config& cfg) const {
  p.SetOID(id.OID);
  p.SetPCODE(id.PCODE);
  p.SetOKIND(cfg.OKIND);
  p.SetONODE(cfg.ONODE);
}

void DataSender::Stamp(pack::Pack& p) const {
  const secure::IdentityPtr id = identity_();
  StampWith(p, *id, *config_.Get());
}

// Holds one configuration snapshot and one identity for the whole call, so that the stamp, the
// tags and the route agree even if the configuration is replaced meanwhile.
bool DataSender::Route1(Op op, pack::PackPtr p, bool flush, bool timed) {
  if (!p) return false;
  const std::shared_ptr<const agentconfig::Config> cfg = config_.Get();
  const secure::IdentityPtr id = identity_();
  StampWith(*p, *id, *cfg);
  if (timed) p->SetTime(clock_.Now());
  if (op == Op::kSendTagCount) {
    // The cast gives null for another type of pack, which then goes out without the tags.
    if (auto* tc = dynamic_cast<pack::TagCountPack*>(p.get())) {
      tc->PutTag("oname", id->ONAME);
      tc->PutTag("okindName", cfg->OKIND_NAME);
      tc->PutTag("onodeName", cfg->ONODE_NAME);
    }
  } else if (op == Op::kSendEvent) {
    if (auto* ev = dynamic_cast<pack::EventPack*>(p.get())) ev->SetUuid();
  }
  const Route r = RouteOf(op, cfg->EncryptLevel);
  return r.lane == 1 ? lanes_.Send(r.flag, std::move(p), flush)
                     : lanes_.SendProfile(r.flag, std::move(p), flush);
}

bool DataSender::Send(pack::PackPtr p) {
  // Route1 checks for null as well, but the type is read here first, and it must be read before
  // the move below empties p.
  if (!p) return false;
  const bool flush = IsFlushByPack(p->GetPackType());
  return Route1(Op::kSend, std::move(p), flush, false);
}
bool DataSender::SendFlush(pack::PackPtr p, bool flush) {
  return Route1(Op::kSendFlush, std::move(p), flush, false);
}
bool DataSender::SendProfile(pack::PackPtr p) {
  return Route1(Op::kSendProfile, std::move(p), false, false);
}
bool DataSender::SendTagCount(pack::PackPtr p, bool flush) {
  return Route1(Op::kSendTagCount, std::move(p), flush, false);
}
// The last argument makes Route1 overwrite the pack's time with clock_.Now(); the operations that
// pass false leave the time as the caller set it.
bool DataSender::Sent(pack::PackPtr p) { return Route1(Op::kSent, std::move(p), true, true); }
bool DataSender::SendEvent(pack::PackPtr p) {
  return Route1(Op::kSendEvent, std::move(p), true, true);
}
bool DataSender::SendSecureFlush(pack::PackPtr p, bool flush) {
  return Route1(Op::kSendSecureFlush, std::move(p), flush, false);
}
bool DataSender::SendHide(pack::PackPtr p) {
  if (!p) return false;
  const bool flush = IsFlushByPack(p->GetPackType());
  return Route1(Op::kSendHide, std::move(p), flush, false);
}
bool DataSender::SendHideFlush(pack::PackPtr p, bool flush) {
  return Route1(Op::kSendHideFlush, std::move(p), flush, false);
}
bool DataSender::SendProfilePlain(pack::PackPtr p) {
  if (!p) return false;
  return lanes_.SendProfile(kFlagPlain, std::move(p), false);
}

}  // namespace vondle::data
