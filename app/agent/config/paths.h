// What the configuration decides before the command line is handled: the
// application type from the raw arguments, the LLM switch, the agent home
// and the configuration file's path.
//
// Thread safety: pure functions of their arguments and the environment.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vondle::agentconfig {

// The application type from the process arguments (program path
// included): the first argument beginning with "-t" (any letter case)
// decides; "-t" itself takes the next argument, any other such argument the
// text after its first "="; no value, or one that is not a decimal integer,
// falls back to VONDLE_APP_TYPE when that is a decimal integer, else 3.
int32_t ResolveAppType(std::span<const std::string> args);

// Whether an argument is exactly "--llm" or "-llm".
bool HasLLMSwitch(std::span<const std::string> args) noexcept;

// VONDLE_HOME or "."; VONDLE_DOTNET_HOME for types 7 and 22 and
// VONDLE_PHP_HOME for types 4 and 21 when set.
std::string VondleHomeFor(int32_t app_type);

// The configuration file of an application type, references in it replaced
// from the environment.
std::string ConfFileFor(int32_t app_type);

// The log id of an application type and LLM mode.
std::string_view LogIdFor(int32_t app_type, bool llm_mode) noexcept;

// The arguments of this process (/proc/self/cmdline).
std::vector<std::string> ProcessArguments();

}  // namespace vondle::agentconfig
