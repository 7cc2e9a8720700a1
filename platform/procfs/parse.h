// Parsers of the kernel's text files, one per file, over text in memory, so
// that fuzzing and tests need no files. Each fills the caller's record,
// reusing its storage, and returns false when the text lacks what the record
// must have (a /proc/stat without its "cpu" line, a pid stat without its
// fields). Unknown lines are skipped and malformed numbers read as 0; nothing
// here throws or reads past the text.
//
// Process names, command lines and mount points are chosen by users, so the
// parsers take any bytes in them.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/procfs/records.h"

namespace vondle::procfs {

bool ParseStat(std::string_view text, StatData& out);
bool ParseMeminfo(std::string_view text, MeminfoData& out);
bool ParseVmstat(std::string_view text, VmstatData& out);
bool ParseLoadavg(std::string_view text, LoadavgData& out);
bool ParseUptime(std::string_view text, UptimeData& out);
bool ParseCpuinfo(std::string_view text, RowBuffer<CpuinfoEntry>& out);
bool ParseMountinfo(std::string_view text, RowBuffer<MountRow>& out);
bool ParseDiskstats(std::string_view text, RowBuffer<DiskstatsRow>& out);
bool ParseNetDev(std::string_view text, RowBuffer<NetDevRow>& out);
bool ParseSwaps(std::string_view text, RowBuffer<SwapRow>& out);
bool ParsePidStat(std::string_view text, PidStat& out);
bool ParsePidStatus(std::string_view text, PidStatus& out);
bool ParsePidStatm(std::string_view text, PidStatm& out);
bool ParsePidIo(std::string_view text, PidIo& out);
// The NUL-separated arguments joined by blanks; trailing NULs dropped.
bool ParseCmdline(std::string_view text, std::string& out);

// Undoes the kernel's octal escapes ("\040" for a blank, "\134" for a
// backslash) of mount points and swap file names, appending to out.
void AppendUnescaped(std::string_view text, std::string& out);

// Appends a kernel text that will name a performance-counter instance or a
// tag: "(" and ")" become "[" and "]" (counter paths put the instance between
// parentheses), "#", "/" and backslashes become "_" (path separators and the
// repeat suffix "#n"), and control characters are dropped.
void AppendInstanceName(std::string_view text, std::string& out);
// The same, keeping "/": mount points name logical disks as paths.
void AppendMountInstanceName(std::string_view text, std::string& out);

}  // namespace vondle::procfs
