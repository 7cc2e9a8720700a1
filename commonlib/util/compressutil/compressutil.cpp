#include "commonlib/util/compressutil/compressutil.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "commonlib/io/decode_error.h"

namespace vondle::compressutil {
namespace {

// 16 added to the window bits selects the gzip wrapper (RFC 1952) in zlib.
constexpr int kGzipWindowBits = 15 + 16;
constexpr size_t kMaxChunk = UINT_MAX;

std::string ZlibError(const char* what, int rc, const z_stream& s) {
  return fmt::format("gzip: {} ({})", s.msg != nullptr ? s.msg : what, rc);
}

// One deflate and one inflate stream per thread, reset between calls:
// deflateInit allocates about 256 KiB of state, which would dominate small
// payloads.
class ZStream {
 public:
  explicit ZStream(bool deflating) : deflating_(deflating) {}
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
  ~ZStream() {
    if (ready_) deflating_ ? deflateEnd(&s_) : inflateEnd(&s_);
  }
  // Returns nullptr when zlib cannot set the stream up.
  z_stream* Acquire(std::string& err) {
    if (ready_) {
      deflating_ ? deflateReset(&s_) : inflateReset(&s_);
      return &s_;
    }
    s_ = z_stream{};
    const int rc = deflating_ ? deflateInit2(&s_, Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                                             kGzipWindowBits, 8, Z_DEFAULT_STRATEGY)
                              : inflateInit2(&s_, kGzipWindowBits);
    if (rc != Z_OK) {
      err = ZlibError(deflating_ ? "deflate init failed" : "inflate init failed", rc, s_);
      return nullptr;
    }
    ready_ = true;
    return &s_;
  }

 private:
  const bool deflating_;
  z_stream s_{};
  bool ready_ = false;
};

thread_local ZStream t_deflater(true);
thread_local ZStream t_inflater(false);

Bytef* InPtr(io::ByteSpan data, size_t off) {
  // zlib's next_in is not const-qualified but is only read.
  return const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data() + off));
}

// Grows without the vector's own doubling, so that the limit also bounds
// the memory taken.
void ResizeExactly(io::Bytes& out, size_t n) {
  if (n > out.capacity()) out.reserve(n);
  out.resize(n);
}

}  // namespace

std::string DoZipInto(io::ByteSpan data, io::Bytes& out) {
  out.clear();
  std::string err;
  z_stream* s = t_deflater.Acquire(err);
  if (s == nullptr) return err;

  out.resize(std::max<size_t>(deflateBound(s, static_cast<uLong>(data.size())), 64));
  size_t in_off = 0;
  size_t out_off = 0;
  for (;;) {
    const size_t in_left = data.size() - in_off;
    const bool last = in_left <= kMaxChunk;
    s->next_in = InPtr(data, in_off);
    s->avail_in = static_cast<uInt>(std::min(in_left, kMaxChunk));
    s->next_out = out.data() + out_off;
    s->avail_out = static_cast<uInt>(std::min(out.size() - out_off, kMaxChunk));
    const uInt in_before = s->avail_in;
    const uInt out_before = s->avail_out;
    const int rc = deflate(s, last ? Z_FINISH : Z_NO_FLUSH);
    in_off += in_before - s->avail_in;
    out_off += out_before - s->avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = ZlibError("deflate failed", rc, *s);
      out.clear();
      return err;
    }
    if (out_off == out.size()) out.resize(out.size() * 2);
  }
  out.resize(out_off);
  return {};
}

ZipResult DoZip(io::ByteSpan data) {
  ZipResult r;
  r.err = DoZipInto(data, r.bytes);
  return r;
}

ZipResult DoZip(const io::Bytes* data) {
  if (data == nullptr) return ZipResult{{}, kNilInputError};
  return DoZip(io::ByteSpan(*data));
}

std::string UnZipInto(io::ByteSpan data, size_t limit, io::Bytes& out) {
  out.clear();
  std::string err;
  z_stream* s = t_inflater.Acquire(err);
  if (s == nullptr) return err;

  // The output never grows past limit + 1 bytes: one byte beyond the limit
  // is enough to know that the limit is exceeded.
  const size_t cap = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  const size_t first = std::clamp<size_t>(data.size() * 4, 256, size_t{1} << 20);
  ResizeExactly(out, std::min(cap, std::max(first, out.capacity())));
  size_t in_off = 0;
  size_t out_off = 0;
  for (;;) {
    if (out_off == out.size()) {
      const size_t doubled = out.size() > cap / 2 ? cap : std::max<size_t>(out.size() * 2, 256);
      ResizeExactly(out, std::min(doubled, cap));
    }
    s->next_in = InPtr(data, in_off);
    s->avail_in = static_cast<uInt>(std::min(data.size() - in_off, kMaxChunk));
    s->next_out = out.data() + out_off;
    s->avail_out = static_cast<uInt>(std::min(out.size() - out_off, kMaxChunk));
    const uInt in_before = s->avail_in;
    const uInt out_before = s->avail_out;
    const int rc = inflate(s, Z_NO_FLUSH);
    in_off += in_before - s->avail_in;
    out_off += out_before - s->avail_out;
    if (out_off > limit) {
      out.clear();
      throw io::DecodeError(fmt::format("UnZip inflated size exceeds the limit {}", limit));
    }
    if (rc == Z_STREAM_END) {
      if (in_off == data.size()) break;
      // Another member follows; it must carry a gzip header of its own.
      inflateReset(s);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      // No progress with room left for output: the input ended inside a member.
      if (s->avail_out > 0) {
        err = "unexpected EOF";
        break;
      }
      continue;  // output full: grow and go on
    }
    err = ZlibError("inflate failed", rc, *s);
    break;
  }
  if (!err.empty()) {
    out.clear();
    return err;
  }
  out.resize(out_off);
  return {};
}

ZipResult UnZip(io::ByteSpan data, size_t limit) {
  ZipResult r;
  r.err = UnZipInto(data, limit, r.bytes);
  return r;
}

ZipResult UnZip(const io::Bytes* data, size_t limit) {
  if (data == nullptr) return ZipResult{{}, "unexpected EOF"};
  return UnZip(io::ByteSpan(*data), limit);
}

}  // namespace vondle::compressutil
