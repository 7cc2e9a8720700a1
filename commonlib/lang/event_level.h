// Event levels and statuses, with their name tables. The tables are filled
// once, before main, and only read afterwards (safe from any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace vondle::lang {

inline constexpr int32_t EVENT_LEVEL_CRITICAL = 30;
inline constexpr int32_t EVENT_LEVEL_WARNING = 20;
inline constexpr int32_t EVENT_LEVEL_INFO = 10;
inline constexpr int32_t EVENT_LEVEL_NONE = 0;

// Single bits.
inline constexpr int32_t EVENT_STATUS_ON = 1;
inline constexpr int32_t EVENT_STATUS_OFF = 2;
inline constexpr int32_t EVENT_STATUS_DISABLED = 4;
inline constexpr int32_t EVENT_STATUS_ACKNOWLEDGE = 8;

// Level number to name, and back.
inline const std::map<int32_t, std::string> EventLevelName = {
    {EVENT_LEVEL_CRITICAL, "CRITICAL"},
    {EVENT_LEVEL_WARNING, "WARNING"},
    {EVENT_LEVEL_INFO, "INFO"},
    {EVENT_LEVEL_NONE, "NONE"},
};
inline const std::map<std::string, int32_t, std::less<>> EventLevelValue = {
    {"CRITICAL", EVENT_LEVEL_CRITICAL},
    {"WARNING", EVENT_LEVEL_WARNING},
    {"INFO", EVENT_LEVEL_INFO},
    {"NONE", EVENT_LEVEL_NONE},
};

// Status number to name, and back.
inline const std::map<int32_t, std::string> EventStatusName = {
    {EVENT_STATUS_ON, "ON"},
    {EVENT_STATUS_OFF, "OFF"},
    {EVENT_STATUS_DISABLED, "DISABLED"},
    {EVENT_STATUS_ACKNOWLEDGE, "ACKNOWLEDGE"},
};
inline const std::map<std::string, int32_t, std::less<>> EventStatusValue = {
    {"ON", EVENT_STATUS_ON},
    {"OFF", EVENT_STATUS_OFF},
    {"DISABLED", EVENT_STATUS_DISABLED},
    {"ACKNOWLEDGE", EVENT_STATUS_ACKNOWLEDGE},
};

}  // namespace vondle::lang
