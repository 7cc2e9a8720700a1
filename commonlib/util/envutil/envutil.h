// The one way into the process environment.
//
// The process's own `environ` is never written after start-up: Setenv and
// Unsetenv record their change in an overlay kept by this package, and every
// lookup sees the overlay first. Libraries that read `environ` directly and
// without our lock (the resolver, the time-zone code) therefore never race
// with a writer, and a running thread can publish the agent's home and
// identity safely. Environ() and EnvironBlock() give the merged view, which
// is what child processes receive as their environment.
//
// Thread safety: every function may be called from any thread; one mutex
// guards the overlay for each whole call. Results are copies.
//
// Names are matched exactly, except by the *IgnoreCase lookups, which first
// try the exact name (overlay, then the start-up environment) and then the
// first variable whose name equals it when ASCII letter case is ignored
// (overlay first), so "VONDLE.starttime" finds "vondle.starttime".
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

// The merged environment as name-value pairs: the start-up variables in the
// order the process received them (those changed since in place, removed
// ones left out), then the variables added since, by name.
std::vector<std::pair<std::string, std::string>> Environ();

// The same as "name=value" texts, ready to be the environment of a child
// process.
std::vector<std::string> EnvironBlock();

}  // namespace vondle::envutil
