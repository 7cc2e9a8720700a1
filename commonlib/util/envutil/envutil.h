// The one way into the process environment.
//
// Thread safety: every read and write of the environment in this code base
// goes through these functions, which hold one process-wide mutex for each
// whole call, so a setenv on one thread can never free the text that a
// getenv on another is reading. Nothing else may call getenv, setenv,
// unsetenv, putenv or walk environ once threads run. Results are copies.
//
// Names are matched exactly, except by the *IgnoreCase lookups, which first
// try the exact name and then the first variable whose name equals it when
// ASCII letter case is ignored (so "VONDLE.starttime" finds
// "vondle.starttime").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vondle::envutil {

// The value of `name`, or the empty text when it is not set.
std::string Getenv(std::string_view name);

// The value of `name`, or nullopt when it is not set (a variable set to the
// empty text is found).
std::optional<std::string> LookupEnv(std::string_view name);

// Sets `name` to `value`, replacing any previous value. False (and nothing
// changes) for a name that is empty or holds '=' or NUL, or a value that
// holds NUL.
bool Setenv(std::string_view name, std::string_view value);

// Removes `name`. False only for an invalid name; removing an absent
// variable succeeds.
bool Unsetenv(std::string_view name);

// Lookups that ignore ASCII letter case in the name.
std::optional<std::string> LookupEnvIgnoreCase(std::string_view name);
std::string GetenvIgnoreCase(std::string_view name);

// A snapshot of the whole environment as name-value pairs, in the order the
// process keeps them.
std::vector<std::pair<std::string, std::string>> Environ();

}  // namespace vondle::envutil
