/*
 * Keeps a per-thread memory allowance: the outermost DecodeBudget becomes current_, charges add to
 * its used_, and the limit is worked out from its decoded bytes.
 */
#include "commonlib/io/decode_budget.h"

#include <algorithm>

#include <fmt/format.h>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/decode_error.h"

namespace vondle::io {

DecodeBudget::DecodeBudget(const DataInputX& in) noexcept : root_(current_ ? current_ : this) {
  // A nested scope only points at the outermost one and leaves its own counters unused.
  if (root_ != this) return;
  if (in.IsConnection()) {
    stream_ = &in;
    stream_start_ = in.Offset();
  } else {
    input_ = in.Remaining();
  }
  current_ = this;
}

DecodeBudget::DecodeBudget(int64_t input_bytes) noexcept : root_(current_ ? current_ : this) {
  if (root_ != this) return;
  input_ = input_bytes;
  current_ = this;
}

DecodeBudget::~DecodeBudget() {
  // A nested scope leaves current_ set, so later charges still reach the outer decode.
  if (root_ == this) current_ = nullptr;
}

int64_t DecodeBudget::DecodedBytes() const noexcept {
  const DecodeBudget& r = *root_;
  int64_t n = r.input_;
  if (r.stream_ != nullptr) n += std::max<int64_t>(0, r.stream_->Offset() - r.stream_start_);
  return n;
}

int64_t DecodeBudget::Limit() const noexcept {
  const int64_t decoded = DecodedBytes();
  // Past this many input bytes the per-byte allowance alone reaches the cap.
  if (decoded >= (kMaxBytes - kBaseBytes) / kBytesPerInputByte) return kMaxBytes;
  // 1000 decoded bytes allow 256000 + 65536 = 321536.
  return std::min(kMaxBytes, decoded * kBytesPerInputByte + kBaseBytes);
}

void DecodeBudget::Add(int64_t bytes) {
  used_ += bytes;
  // For non-negative input the limit is at least kBaseBytes, so small totals skip the calculation.
  if (used_ <= kBaseBytes) return;
  const int64_t limit = Limit();
  if (used_ > limit) {
    throw DecodeError(
        fmt::format("decoding {} bytes needs more than {} bytes of memory", DecodedBytes(), limit));
  }
}

}  // namespace vondle::io
