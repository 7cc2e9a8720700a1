// Percentage cap for the disk metrics. Pure.
#pragma once

namespace vondle::percentutil {

// 100 when the value is above 100, else the value unchanged.
inline float TopFloat(float v) noexcept { return v > 100.0f ? 100.0f : v; }

}  // namespace vondle::percentutil
