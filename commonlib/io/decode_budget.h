// DecodeBudget: a bound on the memory that one decode of untrusted bytes may
// allocate.
//
// Every count in the input is checked against the bytes that remain, but a
// few bytes can stand for a large object (an empty map is two bytes on the
// wire and a table in memory), so those checks bound work by bytes, not by
// memory. A decode entry point (ReadPack, ReadValue, a container's
// GetRecords, ...) therefore opens a budget on its thread, and whatever the
// decode creates charges it: the readers of this package for the texts,
// blobs and arrays they return, the value and pack factories for the objects
// they make, the linked tables for their nodes and buckets. Charges are
// estimates of the heap taken, allocator overhead included, that err high.
// A charge beyond the limit raises DecodeError, and the decode unwinds.
//
// The limit is kBytesPerInputByte for every byte decoded plus kBaseBytes,
// and never more than kMaxBytes. A buffer reader's decode is of the bytes
// the reader holds when the budget opens; a connection reader's of the bytes
// that have arrived so far. Bytes inflated during the decode are decoded
// bytes at their inflated size (AddInput).
//
// Budgets nest: one opened while another is open on the same thread joins
// it, so the packs inside a container, the records of a batch and the
// values inside a pack all charge the outermost decode. Charges made with
// no budget open are ignored: objects that the agent builds for itself are
// not decodes.
//
// Thread safety: a budget belongs to the thread that opened it; the scope
// must end on that thread (it is a stack object).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vondle::io {

class DataInputX;

class DecodeBudget {
 public:
  static constexpr int64_t kBytesPerInputByte = 256;
  static constexpr int64_t kBaseBytes = 64 * 1024;
  static constexpr int64_t kMaxBytes = 256 * 1024 * 1024;

  // A decode of what `in` holds (a buffer reader's remaining bytes) or
  // delivers while the budget is open (a connection reader).
  explicit DecodeBudget(const DataInputX& in) noexcept;
  // A decode of input_bytes bytes held in memory.
  explicit DecodeBudget(int64_t input_bytes) noexcept;
  ~DecodeBudget();
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Charges the open budget of this thread, if any. Raises DecodeError when
  // the charges exceed the limit.
  static void Charge(int64_t bytes) {
    if (current_ != nullptr) current_->Add(bytes);
  }
  // Adds decoded bytes that are not part of the input the budget opened on
  // (inflated bytes).
  static void AddInput(int64_t bytes) noexcept {
    if (current_ != nullptr) current_->input_ += bytes;
  }
  // The budget this thread's charges go to; null outside any decode.
  static const DecodeBudget* Current() noexcept { return current_; }

  // Bytes charged so far, and the limit now.
  int64_t Used() const noexcept { return root_->used_; }
  int64_t Limit() const noexcept;

 private:
  void Add(int64_t bytes);
  int64_t DecodedBytes() const noexcept;

  static inline constinit thread_local DecodeBudget* current_ = nullptr;

  DecodeBudget* root_;  // the outermost budget; this one when it opened first
  int64_t used_ = 0;
  int64_t input_ = 0;
  const DataInputX* stream_ = nullptr;  // a connection reader, or null
  int64_t stream_start_ = 0;
};

// What one heap block of n requested bytes takes, allocator overhead
// included (an estimate: a header word, 16-byte granules, 32 at least).
inline constexpr int64_t HeapBlock(size_t n) {
  const size_t with_header = (n + 8 + 15) / 16 * 16;
  return static_cast<int64_t>(with_header < 32 ? 32 : with_header);
}

// What an object of type T made by std::make_shared takes (the object and
// its counts in one block).
template <typename T>
inline constexpr int64_t kSharedCost = HeapBlock(sizeof(T) + 16);

// What an object of type T made by new (std::make_unique) takes.
template <typename T>
inline constexpr int64_t kUniqueCost = HeapBlock(sizeof(T));

// The heap behind a text of n bytes (none while it fits in the object).
inline constexpr int64_t TextHeap(size_t n) { return n > 15 ? HeapBlock(n + 1) : 0; }

// The heap behind an array of n elements of type T.
template <typename T>
inline constexpr int64_t ArrayHeap(size_t n) {
  return n == 0 ? 0 : HeapBlock(n * sizeof(T));
}

}  // namespace vondle::io
