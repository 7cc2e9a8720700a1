// Profiler packs: the records that the in-process profilers send as datagram
// items, one pack per item.
//
// Life of a pack: CreatePack takes one from its type's pool (or makes one),
// Read fills it from the item's body by the item's version, Process derives
// fields (URLs, hashes, masking), the consumer reads it, and releasing the
// handle clears it and returns it to its pool. The handle (UdpPackPtr)
// releases on every path, so a fault while reading or processing an item
// returns the pack to its pool too. A consumer that keeps anything of a pack
// past its release copies it (URL records are shared and may be kept).
//
// Bodies are untrusted: every text length is checked against the bytes that
// remain, and a read past the end raises io::DecodeError.
//
// Build option VONDLE_NO_POOL: every CreatePack makes a new pack and every
// release deletes it, so AddressSanitizer reports a use after ClosePack.
// With pools on, builds with assertions or sanitizers (VONDLE_POOL_CHECKS)
// mark idle packs, so that releasing a pack twice stops the program with a
// clear message, and AddressSanitizer builds poison idle packs, so that a
// use after ClosePack is reported too.
//
// The idle packs of a type are bounded by count (kPoolMaxIdle) and by the
// bytes they hold, their fields' kept capacity included (kPoolMaxIdleBytes);
// Clear lets a field's memory go once it grew beyond kKeepTextCapacity.
//
// Thread safety: the pools are safe for any number of threads. A pack has no
// lock and belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commonlib/io/bytes.h"
#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"

#if !defined(VONDLE_POOL_CHECKS)
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VONDLE_POOL_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VONDLE_POOL_CHECKS 1
#endif
#endif
#endif
#if !defined(VONDLE_POOL_CHECKS)
#define VONDLE_POOL_CHECKS 0
#endif

namespace vondle::udp {

class PoolState;

// Type codes.
inline constexpr uint8_t TX_BLANK = 0;
inline constexpr uint8_t TX_START = 1;
inline constexpr uint8_t TX_DB_CONN = 2;
inline constexpr uint8_t TX_DB_FETCH = 3;
inline constexpr uint8_t TX_SQL = 4;
inline constexpr uint8_t TX_SQL_START = 5;
inline constexpr uint8_t TX_SQL_END = 6;
inline constexpr uint8_t TX_HTTPC = 7;
inline constexpr uint8_t TX_HTTPC_START = 8;
inline constexpr uint8_t TX_HTTPC_END = 9;
inline constexpr uint8_t TX_ERROR = 10;
inline constexpr uint8_t TX_MSG = 11;
inline constexpr uint8_t TX_METHOD = 12;
inline constexpr uint8_t TX_SECURE_MSG = 13;
inline constexpr uint8_t TX_SQL_PARAM = 14;
inline constexpr uint8_t TX_RESULT_SET = 15;
inline constexpr uint8_t TX_WEB_SOCKET = 16;
inline constexpr uint8_t TX_PARAM = 30;
inline constexpr uint8_t ACTIVE_STACK_1 = 39;
inline constexpr uint8_t ACTIVE_STACK = 40;
inline constexpr uint8_t ACTIVE_STATS = 41;
inline constexpr uint8_t DBCONN_POOL = 42;
inline constexpr uint8_t CONFIG_INFO = 230;
inline constexpr uint8_t RELAY_PACK = 244;
inline constexpr uint8_t TX_START_END = 254;
inline constexpr uint8_t TX_END = 255;

// The version of a pack fresh from its pool and of every cleared pack.
inline constexpr int32_t UDP_PACK_VERSION = 50100;

// Writer limits, in bytes (entries for the MAX_COUNT constants).
inline constexpr size_t HTTP_HOST_MAX_SIZE = 2048;
inline constexpr size_t HTTP_URI_MAX_SIZE = 2048;
inline constexpr size_t HTTP_IP_MAX_SIZE = 256;
inline constexpr size_t HTTP_UA_MAX_SIZE = 2048;
inline constexpr size_t HTTP_REF_MAX_SIZE = 2048;
inline constexpr size_t HTTP_USERID_MAX_SIZE = 2048;
inline constexpr size_t HTTP_METHOD_MAX_SIZE = 256;
inline constexpr size_t PACKET_MESSAGE_MAX_SIZE = 32768;
inline constexpr size_t PACKET_SQL_MAX_SIZE = 32768;
inline constexpr size_t UDP_PACKET_SQL_MAX_SIZE = 32768;
inline constexpr size_t PACKET_METHOD_STACK_MAX_SIZE = 32768;
inline constexpr size_t COMPILE_FILE_MAX_SIZE = 2048;
inline constexpr size_t HTTP_HEADER_MAX_COUNT = 20;
inline constexpr size_t HTTP_HEADER_KEY_MAX_SIZE = 255;
inline constexpr size_t HTTP_HEADER_VALUE_MAX_SIZE = 256;
inline constexpr size_t HTTP_PARAM_MAX_COUNT = 20;
inline constexpr size_t HTTP_PARAM_KEY_MAX_SIZE = 255;
inline constexpr size_t HTTP_PARAM_VALUE_MAX_SIZE = 256;
inline constexpr size_t SQL_PARAM_MAX_COUNT = 20;
inline constexpr size_t SQL_PARAM_VALUE_MAX_SIZE = 256;
inline constexpr size_t PACKET_DB_MAX_SIZE = 4096;
inline constexpr size_t PACKET_HTTPC_MAX_SIZE = 32768;
inline constexpr size_t STEP_ERROR_MESSAGE_MAX_SIZE = 4096;

// Layout families selected by a pack's version.
enum class Family { F10, F20, F30, F40, F50, F60 };

constexpr Family FamilyOf(int32_t ver) {
  if (ver <= 20000) return Family::F10;
  if (ver <= 30000) return Family::F20;
  if (ver <= 40000) return Family::F30;
  if (ver <= 50000) return Family::F40;
  if (ver <= 60000) return Family::F50;
  return Family::F60;
}

class UdpPack {
 public:
  virtual ~UdpPack() = default;

  // Back to the state of a pack fresh from its pool (Flush as the type's
  // Clear sets it).
  virtual void Clear() noexcept = 0;
  virtual uint8_t GetPackType() const = 0;
  virtual int32_t GetVersion() const = 0;
  virtual bool IsFlush() const = 0;
  // Derives fields from what Read filled. May raise io::DecodeError.
  virtual void Process() = 0;
  // Fills the pack from a body by its version. Raises io::DecodeError for a
  // body cut short; fields read before the fault keep their values.
  virtual void Read(io::DataInputX& in) = 0;
  virtual void SetFlush(bool flush) = 0;
  virtual void SetVersion(int32_t ver) = 0;
  // Emits the layout that Read reads for the pack's version.
  virtual void Write(io::DataOutputX& out) = 0;
  // One-line diagnostic text.
  virtual std::string ToString() const = 0;

#if VONDLE_POOL_CHECKS
 private:
  friend class PoolState;
  bool pool_idle_ = false;  // in a pool, waiting for CreatePack
#endif
};

// Clears a pack and returns it to its type's pool (deletes it under
// VONDLE_NO_POOL). Holds only packs made by CreatePack or by new.
struct PackCloser {
  void operator()(UdpPack* p) const noexcept;
};
using UdpPackPtr = std::unique_ptr<UdpPack, PackCloser>;

// A pack of type code t from its pool with Ver = ver; null for a code
// without a pack type.
UdpPackPtr CreatePack(uint8_t t, int32_t ver);
// CreatePack, Read, Process. An unknown code or a bad body raises
// io::DecodeError; the pack is back in its pool by then.
UdpPackPtr ReadPack(uint8_t t, int32_t ver, io::DataInputX& in);
// ReadPack over the bytes b.
UdpPackPtr ToPack(uint8_t t, int32_t ver, io::ByteSpan b);
// Clears p and returns it to its pool.
void ClosePack(UdpPackPtr p);

// The pack behind p as its concrete type, or null when p holds another type.
template <class T>
T* PackAs(const UdpPackPtr& p) {
  return p && p->GetPackType() == T::kPackType ? static_cast<T*>(p.get()) : nullptr;
}

// Idle packs kept per type in the shared pool, and the bytes they may hold
// (the packs and their fields' kept capacity); packs closed beyond either
// bound are deleted. Each thread also keeps a few small packs of each type
// for itself.
inline constexpr size_t kPoolMaxIdle = 4096;
inline constexpr size_t kPoolMaxIdleBytes = 8 << 20;
// Whether releases are checked (VONDLE_POOL_CHECKS).
inline constexpr bool kPoolChecks = VONDLE_POOL_CHECKS != 0;
// Idle packs of type t in the shared pool and the calling thread's own
// cache, and the bytes that the shared pool's idle packs of type t hold (0
// under VONDLE_NO_POOL). For tests.
size_t PoolIdleCount(uint8_t t);
size_t PoolIdleBytes(uint8_t t);

}  // namespace vondle::udp
