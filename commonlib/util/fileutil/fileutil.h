// Reading a file up to a limit, and replacing a file behind a backup.
//
// ReadFile reads regular files only: a FIFO, device or folder could block
// the caller (the control loop) or never end, so it is refused before a
// byte is read. A failed read is an error, never a short success, so a
// caller that writes the bytes back never writes a cut-off file.
//
// ReplaceFileWithOldBackup never leaves the target missing: the previous
// content is kept as "<path>.old" by a hard link (a copy where links are
// not possible), the new content goes into a temporary file beside the
// target that gets the target's mode and owner and is flushed to disk, and
// one rename puts it in place. After a failure the target still holds its
// previous content and no temporary file is left.
//
// Thread safety: the functions share no state; two calls replacing the same
// file at once each leave a whole file, the later rename winning.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vondle::fileutil {

struct ReadResult {
  std::string bytes;
  int64_t count = 0;
  // The file holds more than the maximum.
  bool truncated = false;
  // Empty on success; else names the operation, the path and the cause.
  std::string error;
  bool Ok() const noexcept { return error.empty(); }
};

// At most `max_len` bytes of the file, read in pieces of at most 4096
// bytes. A maximum of 0 or less reads nothing (and no error).
ReadResult ReadFile(const std::string& path, int64_t max_len);

// Test seams of ReplaceFileWithOldBackup: the rename that puts the new file
// in place (rename(2) when empty).
struct ReplaceHooks {
  std::function<int(const char* from, const char* to)> rename;
};

// Writes `content` to `path`, keeping the previous content in "<path>.old"
// (replacing an older backup). Returns "" on success, else one of
// "Failed to create temporary file: <cause>", "Failed to write temporary
// file: <cause>", "Failed to back up existing files: <cause>", "Failed to
// rename temporary file: <cause>". A symbolic link as the target is
// followed: the file it names is replaced and the link stays.
std::string ReplaceFileWithOldBackup(const std::string& path, std::string_view content);
std::string ReplaceFileWithOldBackup(const std::string& path, std::string_view content,
                                     const ReplaceHooks& hooks);

}  // namespace vondle::fileutil
