// ErrorRec: occurrences of one error class inside one service for one period.
// Its body is written and read by StatErrorPack.
//
// Thread safety: none; the statistics table that owns a record serialises
// every access to it.
#pragma once

#include <cstdint>

#include "commonlib/util/bitutil/bitutil.h"

namespace vondle::pack {

struct ErrorRec {
  int32_t ClassHash = 0;  // hash of the error class text
  int32_t Service = 0;    // hash of the service URL
  int64_t SnapSeq = 0;    // sequence of the error snapshot sent, 0 when none
  int32_t Msg = 0;        // hash of the message text
  int32_t Count = 0;

  void SetClassAndTxUrl(int32_t class_hash, int32_t tx_url) noexcept {
    ClassHash = class_hash;
    Service = tx_url;
  }
  int64_t GetKey() const noexcept { return bitutil::Composite64(ClassHash, Service); }
  void Merge(const ErrorRec& other) noexcept {
    Count = static_cast<int32_t>(static_cast<uint32_t>(Count) + static_cast<uint32_t>(other.Count));
  }

  bool operator==(const ErrorRec&) const = default;
};

inline ErrorRec NewErrorRec() noexcept { return ErrorRec{}; }

}  // namespace vondle::pack
