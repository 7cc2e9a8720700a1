// File reads and replacements of the configuration file. Errors name the
// operation and the path, never the content.
#pragma once

#include <cstddef>
#include <string>

namespace vondle::agentconfig {

// The configuration file is small; a larger one is refused, not read.
inline constexpr size_t kMaxConfigFileBytes = size_t{16} << 20;

// Reads a regular file of at most `max` bytes into `out`.
bool ReadFileText(const std::string& path, size_t max, std::string& out, std::string& err);

// The canonical path of an existing file (symbolic links followed), so the
// replacement lands beside the file itself.
bool RealPath(const std::string& path, std::string& out, std::string& err);

// Replaces the file at `path` (which must exist) by `text`: a temporary file
// in the same folder with the original's mode and owner, written, synced and
// renamed over it; the folder is synced after. Nothing is left behind on
// failure.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& err);

}  // namespace vondle::agentconfig
