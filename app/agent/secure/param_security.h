// ParamSecurity: the key with which transaction parameters (SQL bind values
// and the like) are hidden before they leave the agent, and its CRC-32
// (KeyHash), which every transaction record carries so that the server
// knows the key.
//
// The key lives in "security.conf" in the agent home (a properties file,
// entry "paramkey"). While that file does not exist, Reload takes a first key
// from the first 512 bytes of "paramkey.txt" (trimmed; fewer than 4 bytes
// give the default key) and creates security.conf with it, mode 0600 and
// never over an existing file. Each Reload re-reads security.conf when its
// modification time, size or identity changed. A missing or blank
// "paramkey" entry gives the default key (blank with a KX1002 line). File
// errors are logged (KX1001, KX1003 to KX1005) and keep the current key.
// No log line ever holds the key.
//
// Thread safety: the key is published as an immutable snapshot, so Encrypt
// and the readers run on any thread without waiting for Reload, and see the
// old or the new key whole. Reload runs on one thread at a time. A replaced
// key is wiped once its last reader lets it go.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace vondle::secure {

struct ParamSecurityOptions {
  // The agent home, where security.conf and paramkey.txt are.
  std::string home;
};

struct ParamKey {
  ParamKey(std::string k, int32_t hash) : key(std::move(k)), KeyHash(hash) {}
  ~ParamKey();
  ParamKey(const ParamKey&) = delete;
  ParamKey& operator=(const ParamKey&) = delete;

  // Readers hold the snapshot as const; only its destructor touches it.
  std::string key;  // never empty
  int32_t KeyHash;  // HashStr(key)
};

class ParamSecurity {
 public:
  // Used at creation and whenever no file gives a usable key.
  static constexpr std::string_view DEFAULT_KEY = "KQZMRB";
  static constexpr std::string_view SECURITY_FILE = "security.conf";
  static constexpr std::string_view PARAMKEY_FILE = "paramkey.txt";

  explicit ParamSecurity(ParamSecurityOptions options);
  ParamSecurity(const ParamSecurity&) = delete;
  ParamSecurity& operator=(const ParamSecurity&) = delete;

  // Checks the two key files; a fault is logged (KX1000) and keeps the key.
  void Reload() noexcept;

  // Hides `b` in place: b[i] ^= key[i mod key length], after folding the
  // plain byte into `check` (which thus becomes the XOR of all plain bytes).
  // The same call again restores the text. Allocates nothing.
  std::span<uint8_t> Encrypt(std::span<uint8_t> b, uint8_t& check) const noexcept;

  // The current key and its hash, taken together.
  std::shared_ptr<const ParamKey> Key() const noexcept;
  int32_t KeyHash() const noexcept { return Key()->KeyHash; }

 private:
  // What identifies one version of security.conf.
  struct Stamp {
    int64_t mtime_ns = 0;
    int64_t size = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const Stamp&) const = default;
  };

  void ReloadLocked();
  // The key of paramkey.txt; false when the file gives none (missing or
  // unreadable, logged KX1003 unless missing).
  bool ReadParamKeyText(std::string* key) const;
  // Creates security.conf holding `key`; false on failure (logged).
  bool CreateSecurityFile(std::string_view key) const;
  // Loads security.conf; false on a read error (logged KX1001).
  bool LoadSecurityFile();
  void Publish(std::string key);

  const std::string security_path_;
  const std::string paramkey_path_;

  std::mutex reload_mu_;  // one Reload at a time
  bool loaded_ = false;   // guarded by reload_mu_
  Stamp last_;            // guarded by reload_mu_; the version loaded last

  mutable std::mutex key_mu_;
  std::shared_ptr<const ParamKey> key_;  // guarded by key_mu_
};

// The process key, kept in the agent home (GetVondleHome); made on first use
// with the default key (the first Reload reads the files).
ParamSecurity& GetParamSecurity();

}  // namespace vondle::secure
