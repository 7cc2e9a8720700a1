// The number-text codec of profiler bodies and the field visitors that let
// one description of a layout drive both the reader and the writer.
//
// A number text is a short-length text holding a base-10 integer. Reading
// is lenient: an empty text, a text that is not an integer, a blank anywhere
// or a value outside the field's range gives 0. Writing gives the empty text
// for 0.
//
// Layouts are written once, as a member template taking a visitor:
//
//   template <class F> void Body(F& f) { f.Text(Host, HTTP_HOST_MAX_SIZE); f.Num64(Mtid); }
//
// and run with a BodyReader in Read and a BodyWriter in Write, so a writer
// can never drift from its reader. Text limits apply to the writer only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"

namespace vondle::udp {

int32_t ReadNum32(io::DataInputX& in);
int64_t ReadNum64(io::DataInputX& in);
void WriteNum(io::DataOutputX& out, int64_t v);
// Writes s cut to its first limit bytes (0: whole).
void WriteTextLimit(io::DataOutputX& out, std::string_view s, size_t limit);

#if defined(__SANITIZE_ADDRESS__)
#define VONDLE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VONDLE_ASAN 1
#endif
#endif
#if !defined(VONDLE_ASAN)
#define VONDLE_ASAN 0
#endif

// Empties a text field of a pack going back to its pool. Capacity is kept
// for reuse unless a rare large body grew it; pooled packs then do not pin
// that memory. AddressSanitizer builds keep none: their idle packs are
// poisoned, and LeakSanitizer does not follow pointers in poisoned memory.
inline constexpr size_t kKeepTextCapacity = VONDLE_ASAN ? 0 : 8192;

namespace pool_detail {
// The bytes that the fields of a pack keep for reuse once it is cleared,
// summed by ResetText and ResetVector on the clearing thread, so that the
// pools can bound their idle packs by bytes (see udp_pack.cpp).
inline thread_local size_t kept_bytes = 0;
}  // namespace pool_detail

inline void ResetText(std::string& s) noexcept {
  if (s.capacity() > kKeepTextCapacity) {
    std::string().swap(s);
  } else {
    s.clear();
    pool_detail::kept_bytes += s.capacity();
  }
}

// The same for a vector field: one that grew beyond kKeepTextCapacity bytes
// (thousands of split texts of one large item) lets its memory go.
template <class T>
void ResetVector(std::vector<T>& v) noexcept {
  v.clear();
  if (v.capacity() * sizeof(T) > kKeepTextCapacity) {
    std::vector<T>().swap(v);
  } else {
    pool_detail::kept_bytes += v.capacity() * sizeof(T);
  }
}

class BodyReader {
 public:
  static constexpr bool kReading = true;
  explicit BodyReader(io::DataInputX& in) : in_(in) {}

  void Text(std::string& s, size_t /*limit*/ = 0) { in_.ReadTextShortLengthInto(s); }
  void Num32(int32_t& v) { v = ReadNum32(in_); }
  void Num64(int64_t& v) { v = ReadNum64(in_); }
  void Int32(int32_t& v) { v = in_.ReadInt(); }
  void Int64(int64_t& v) { v = in_.ReadLong(); }

 private:
  io::DataInputX& in_;
};

class BodyWriter {
 public:
  static constexpr bool kReading = false;
  explicit BodyWriter(io::DataOutputX& out) : out_(out) {}

  void Text(const std::string& s, size_t limit = 0) { WriteTextLimit(out_, s, limit); }
  void Num32(int32_t v) { WriteNum(out_, v); }
  void Num64(int64_t v) { WriteNum(out_, v); }
  void Int32(int32_t v) { out_.WriteInt(v); }
  void Int64(int64_t v) { out_.WriteLong(v); }

 private:
  io::DataOutputX& out_;
};

}  // namespace vondle::udp
