// Shell commands, command pipelines, the container id of the cgroup table
// and the PHP command-line probes.
//
// Every child goes through a process::ChildRunner (the platform's by
// default, a fake in tests), named by absolute path: "/bin/sh" for shell
// commands, the PHP program from VONDLE_PHP_BIN. Children get
// process::ChildEnvironment(): the agent's environment with PATH fixed to
// the system folders and no LD_* variables, so a command sees the same
// programs whatever environment started the agent.
//
// Limits: commands have 60 s, probes 10 s; output past 1 MiB is dropped and
// marked (kTruncationMark). A command that leaves a daemon behind returns
// about 1 s after the shell ends; the daemon is not signalled.
//
// Thread safety: every function may be called from any thread; nothing is
// shared between calls.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/child_runner.h"

namespace vondle::cmdutil {

inline constexpr std::chrono::milliseconds kCommandTimeLimit{60000};
inline constexpr std::chrono::milliseconds kProbeTimeLimit{10000};
inline constexpr size_t kOutputCap = size_t{1} << 20;
// Appended to an output that went past kOutputCap.
inline constexpr std::string_view kTruncationMark = "\n... [output truncated at 1 MiB]";
inline constexpr const char* kShell = "/bin/sh";

// The output of a command, or why it failed (error empty on success).
struct CommandResult {
  std::string output;
  std::string error;
  bool Ok() const noexcept { return error.empty(); }
};

// Runs "/bin/sh -c script" and collects its standard output and error
// together. A failure to start, a non-zero status, a signal or the time
// limit gives the error "command failed: <cause>\nOutput: <output>" (the
// output is also in `output`).
CommandResult ExecuteShellCommand(std::string_view script);
CommandResult ExecuteShellCommand(std::string_view script, const process::ChildRunner& runner);

struct PipelineOutput {
  std::string output;  // standard output of the last command
  std::string errors;  // standard error of every command
  std::string error;   // empty when every command ended with status 0
  bool Ok() const noexcept { return error.empty(); }
};

// Runs the commands (each an argument list, absolute program path first)
// with the standard output of each feeding the next. The first failure (in
// command order) ends the call with the buffers filled so far; commands
// still running are then killed. Commands already reaped are never
// signalled.
PipelineOutput Pipeline(const std::vector<std::vector<std::string>>& commands);
PipelineOutput Pipeline(const std::vector<std::vector<std::string>>& commands,
                        const process::ChildRunner& runner);

// The third "/"-separated field of the first line of the cgroup table
// (what "cut -d / -f3" prints; a line without "/" is given whole), without
// its line end. Empty when the file is missing or unreadable.
std::string GetDockerFullId();
std::string GetDockerFullId(const std::string& cgroup_path);

// The PHP program's "-i" and "-m" outputs (standard output only), or ""
// when VONDLE_PHP_BIN is blank, not an absolute path, or the run fails.
std::string CmdPHPInfo(const process::ChildRunner& runner);
std::string CmdPHPModuleInfo(const process::ChildRunner& runner);

// key -> value of the "-i" output's lines between "PHP Version" and the
// configuration section (lines "key => value"; the first "=>" splits).
std::map<std::string, std::string> GetPHPInfo();
std::map<std::string, std::string> GetPHPInfo(const process::ChildRunner& runner);
std::map<std::string, std::string> ParsePHPInfo(std::string_view info_output);

// module name -> details: the names of the "-m" output (the PHP modules,
// then the Zend modules), each with the non-empty lines of its block in the
// "-i" configuration section joined by ", " (empty when it has none).
std::map<std::string, std::string> GetPHPModuleInfo();
std::map<std::string, std::string> GetPHPModuleInfo(const process::ChildRunner& runner);
std::map<std::string, std::string> ParsePHPModuleInfo(std::string_view module_output,
                                                      std::string_view info_output);

}  // namespace vondle::cmdutil
