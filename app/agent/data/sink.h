// The one way out of the agent for packs: every layer above the server link
// hands its packs to a Sink, which the data layer implements over the send
// queue and tests replace with a recording fake.
//
// Ownership: each operation takes the pack; the caller must not touch it
// afterwards. An absent pack is ignored.
//
// Thread safety: implementations are callable from any thread at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "commonlib/lang/pack/pack.h"

namespace vondle::data {

class Sink {
 public:
  virtual ~Sink() = default;

  // Stamped with the identity; lane 1; flushed when IsFlushByPack says so.
  virtual void Send(pack::PackPtr p) = 0;
  // As Send, with the flush given.
  virtual void SendFlush(pack::PackPtr p, bool flush) = 0;
  // Stamped; lane 2; never flushed.
  virtual void SendProfile(pack::PackPtr p) = 0;
  // A TagCountPack: stamped, with the oname/okindName/onodeName tags added.
  virtual void SendTagCount(pack::PackPtr p, bool flush) = 0;
  // A TextPack: stamped and timed, lane 1, flushed.
  virtual void Sent(pack::PackPtr p) = 0;
  // An EventPack: stamped, timed, given a UUID when it has none; flushed.
  virtual void SendEvent(pack::PackPtr p) = 0;
  // Control answers and the boot-information pack.
  virtual void SendSecureFlush(pack::PackPtr p, bool flush) = 0;
  // Packs that are at least hidden whatever the encryption level.
  virtual void SendHide(pack::PackPtr p) = 0;
  virtual void SendHideFlush(pack::PackPtr p, bool flush) = 0;

  // Lane 2, flag 0, no flush, no stamp: compressed profile batches, already
  // stamped by their builder.
  virtual void SendProfilePlain(pack::PackPtr p) = 0;
  // Into the pack batching queue (a container of statistics packs).
  virtual void AddBatch(pack::PackPtr p) = 0;

  // The text dictionary: announce the text of a hash once per kind and hour.
  virtual void SendText(uint8_t kind, std::string_view text) = 0;
  virtual void SendHashText(uint8_t kind, int32_t hash, std::string_view text) = 0;
  // Offers a record directly, bypassing the caches; false when refused.
  virtual bool AddHashText(uint8_t kind, int32_t hash, std::string_view text) = 0;
};

}  // namespace vondle::data
