// Access-key texts that tests build themselves: a project code (a 4-byte
// Decimal) and a security key laid out as 8-byte groups in hexa32 text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commonlib/util/hexa32/hexa32.h"

namespace vondle::testing {

inline std::string AccessKeyText(int32_t pcode, const std::vector<uint8_t>& key,
                                 std::vector<std::string>* groups = nullptr) {
  std::vector<uint8_t> raw = {4,
                              static_cast<uint8_t>(pcode >> 24),
                              static_cast<uint8_t>(pcode >> 16),
                              static_cast<uint8_t>(pcode >> 8),
                              static_cast<uint8_t>(pcode),
                              static_cast<uint8_t>(key.size())};
  raw.insert(raw.end(), key.begin(), key.end());
  while (raw.size() % 8 != 0) raw.push_back(0);
  std::string text;
  for (size_t i = 0; i < raw.size(); i += 8) {
    uint64_t v = 0;
    for (size_t j = 0; j < 8; ++j) v = (v << 8) | raw[i + j];
    const std::string g = hexa32::ToString32(static_cast<int64_t>(v));
    if (groups != nullptr) groups->push_back(g);
    if (!text.empty()) text += '-';
    text += g;
  }
  return text;
}

}  // namespace vondle::testing
