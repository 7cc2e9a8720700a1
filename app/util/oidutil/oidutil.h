// The object-name pattern and its parameters.
//
// The name parameters are one process-wide map from parameter name to text:
// "ip0", "ip1", ... (the dotted parts of the local address), "port",
// "hostname", "type", "process", "docker" and "ips". The identity fills them
// at each new connection and then builds the object name from the pattern.
//
// MakeOname replaces each "{key}" of the pattern in one pass: "pid" is the
// process id, "env.NAME" the process environment variable NAME, any other
// key its name parameter. A placeholder whose value is empty stays as it is,
// braces included. Values are not scanned again, so a value holding braces
// is taken literally.
//
// Thread safety: every function may be called from any thread; the map has
// its own mutex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vondle::oidutil {

// Sets one name parameter.
void SetParam(std::string_view key, std::string_view value);
// The name parameter, or the empty text.
std::string GetParam(std::string_view key);
// Forgets every name parameter.
void ClearParams();

// "ip" followed by i := the i-th "."-separated part of `address`, from 0;
// parts of an earlier, longer address are forgotten.
void SetIp(std::string_view address);
// "docker" := the base-32 text of the CRC-32 of the trimmed text, or of
// "none" when it is blank.
void SetDocker(std::string_view text);
// "ips" := the same of the trimmed text, or of "noneIP" when it is blank.
void SetIps(std::string_view text);

// The object name built from `pattern`.
std::string MakeOname(std::string_view pattern);

// The metering form of an object id: eight lower-case hexadecimal digits of
// its unsigned value.
std::string MeterIP(int32_t oid);

}  // namespace vondle::oidutil
