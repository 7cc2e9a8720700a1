// Reading one configuration key: the file with the application type's
// prefix, the environment, the stand-in variables of the keys that have one,
// and the getters that turn the text into a typed value.
//
// Lookup order of GetValue(key), the key in lower case as the key table
// writes it:
//   1. the environment value: the variable named like the key (any letter
//      case); when that is empty and the key has a stand-in variable
//      (StandInVariable), that variable, trimmed;
//   2. with use_env_first on, a non-empty environment value wins;
//   3. the file key: for application type 4 the key with "vondle." in front,
//      for type 21 with "ombrelvix." (unless it already begins so);
//   4. a file that holds the file key gives its value, references expanded,
//      trimmed, even when that is empty (the getter then uses its default);
//   5. otherwise the environment value, trimmed.
//
// Thread safety: a KeyReader reads a property set it does not own; one apply
// uses it on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "commonlib/config/properties.h"

namespace vondle::agentconfig {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The set-valued fields of the record (membership tests on hot paths, no
// lock: a snapshot never changes).
using IntSet = std::unordered_set<int32_t>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The upper-case variable that stands in for `key` when the variable named
// like the key is empty; empty for the other keys.
std::string_view StandInVariable(std::string_view key) noexcept;

// The file key of `key` for an application type (the prefix of types 4 and
// 21).
std::string FileKey(std::string_view key, int32_t app_type);

class KeyReader {
 public:
  KeyReader(const config::Properties& props, int32_t app_type, bool llm_mode) noexcept
      : props_(props), app_type_(app_type), llm_mode_(llm_mode) {}

  int32_t AppType() const noexcept { return app_type_; }
  bool LLMMode() const noexcept { return llm_mode_; }
  void SetUseEnvFirst(bool on) noexcept { use_env_first_ = on; }
  // True for the apply that fills a record made empty (the first one of a
  // store): the kinds that keep the previous value on bad input take the
  // default then.
  bool FirstApply() const noexcept { return first_apply_; }
  void SetFirstApply(bool on) noexcept { first_apply_ = on; }
  // Called with each key before it is looked up (tests watch the order, or
  // raise to cut an apply short).
  void SetProbe(std::function<void(std::string_view)> probe) { probe_ = std::move(probe); }

  std::string GetValue(std::string_view key) const;
  // The value GetValue chooses, as found: not trimmed (the object name,
  // whose blanks are part of it).
  std::string GetRawValue(std::string_view key) const;

  bool GetBoolean(std::string_view key, bool def) const;
  int32_t GetInt(std::string_view key, int32_t def) const;
  int64_t GetLong(std::string_view key, int64_t def) const;
  float GetFloat(std::string_view key, float def) const;
  // Pieces split at any character of `delims`, empty pieces dropped, each
  // trimmed.
  std::vector<std::string> GetStringArray(std::string_view key, std::string_view delims) const;
  std::vector<std::string> GetStringArrayDef(std::string_view key, std::string_view delims,
                                             std::string_view def) const;
  // Pieces parsed as decimal integers; the others skipped.
  IntSet GetIntSet(std::string_view key, std::string_view def, std::string_view delims) const;
  // Pieces as their 31-hash (int32).
  IntSet GetStringHashCodeSet(std::string_view key, std::string_view def,
                              std::string_view delims) const;
  // Pieces split at "," as their CRC-32 text hash.
  IntSet ToHashSet(std::string_view key, std::string_view def) const;
  TextSet ToStringSet(std::string_view key, std::string_view def) const;

 private:
  const config::Properties& props_;
  int32_t app_type_;
  bool llm_mode_;
  bool use_env_first_ = false;
  bool first_apply_ = false;
  std::function<void(std::string_view)> probe_;
};

// The parsers of the getters, exposed for the record's own derivations.
// nullopt when the text is not a value of the type.
std::optional<bool> ParseBool(std::string_view s) noexcept;
std::optional<int64_t> ParseDecimal(std::string_view s, int64_t min, int64_t max) noexcept;
std::optional<float> ParseFloat32(std::string_view s) noexcept;
// Split at any character of `delims`, empty pieces dropped, pieces trimmed.
std::vector<std::string> SplitTrim(std::string_view s, std::string_view delims);

}  // namespace vondle::agentconfig
