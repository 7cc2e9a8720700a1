// The key table as data: one entry per key the record knows, generated from
// config_keys.h, for the server's allow-list and for tests that walk every
// key.
//
// Thread safety: the table is built once and never changes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/agent/config/config.h"

namespace vondle::agentconfig {

struct KeyRow {
  std::string_view key;      // as the table writes it (lower case)
  std::string_view type;     // the kind's type name
  std::string_view section;  // "" for the record itself, else "ConfStat" ...
  std::string_view field;
  bool remote = false;  // the server may set it
  bool alias = false;   // read in place of another row's key in some modes
  std::string (*field_text)(const Config&) = nullptr;  // the field as text
};

// Every key, in apply order, then the aliases. A key read by two fields
// (the trace section's copies of the step counts) has one entry each.
std::span<const KeyRow> KeyTable();
// The first entry of a key (exact), or nullptr.
const KeyRow* FindKey(std::string_view key);

// Whether the collection server may set `key` for an application type: the
// key as given and, for types 4 and 21, without the type's prefix, ignoring
// letter case; one form must be a remote-settable key and none a local-only
// one.
bool ServerMaySet(std::string_view key, int32_t app_type);

// Whether an object-name pattern reads the environment: a "{...}" whose
// content, trimmed as the pattern's expansion trims it (Unicode blanks
// too), starts with "env." in any letter case, or any "{env." at all.
bool NamePatternReadsEnvironment(std::string_view pattern);

// Field values as text: booleans "true"/"false", numbers in decimal, lists
// joined by ",", sets sorted and joined by ",".
std::string FieldText(bool v);
std::string FieldText(uint8_t v);
std::string FieldText(int32_t v);
std::string FieldText(int64_t v);
std::string FieldText(float v);
std::string FieldText(const std::string& v);
std::string FieldText(const std::vector<std::string>& v);
std::string FieldText(const IntSet& v);
std::string FieldText(const TextSet& v);

}  // namespace vondle::agentconfig
