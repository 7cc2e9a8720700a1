/*
 * Child processes are started through one request builder, and what they print is turned into
 * results or maps. Shell scripts and pipelines hand back marked output plus an error text. The PHP
 * probes run first and feed pure parsers, which cut sections out of the text and index the module
 * headings, so the parsers can be used without running PHP. The container id comes straight from a
 * file. Failures end in error texts, empty strings or empty maps.
 */
#include "commonlib/util/cmdutil/cmdutil.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <unordered_map>
#include <vector>

#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/stringutil/stringutil.h"

namespace vondle::cmdutil {
namespace {

// Longest first line of the cgroup table we look at.
constexpr size_t kMaxCgroupLine = 64 * 1024;

process::RunRequest Request(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  process::RunRequest req;
  req.argv = std::move(argv);
  req.envp = process::ChildEnvironment();
  req.time_limit = limit;
  req.output_cap = kOutputCap;
  return req;
}

// The mark comes on top of the capped output, so a marked text is longer than kOutputCap.
std::string Marked(std::string output, bool truncated) {
  if (truncated) output += kTruncationMark;
  return output;
}

// The PHP program's output for one flag; "" on any failure.
std::string RunPHP(const process::ChildRunner& runner, const char* flag) {
  const std::string bin = stringutil::TrimEmpty(envutil::Getenv("VONDLE_PHP_BIN"));
  if (bin.empty()) return {};
  process::RunRequest req = Request({bin, flag}, kProbeTimeLimit);
  // Warnings on standard error would otherwise mix with the lines the parsers read.
  req.merge_stderr = false;
  const process::RunResult r = runner.Run(req);
  if (!r.Ok()) return {};
  return r.output;
}

// The section markers and block starts are matched as "\n\n", which "\r\n\r\n" would not contain.
std::string WithoutCR(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

char Fold(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The block headings of a section: for every line that starts a block (at
// the start of the section or after an empty line), its text with ASCII
// case folded, mapped to where such lines begin, in order. Built once, so
// that looking up every listed module costs no scan of the section each.
class Headings {
 public:
  explicit Headings(std::string_view section) {
    // The loop includes the end position, so an empty section or one ending in an empty line
    // records an empty heading; Find refuses empty names, so it is not matched. Example:
    // "core\n\na => b\n\ndate" gives "core" at 0, "a => b" at 6 and "date" at 14.
    for (size_t at = 0; at <= section.size(); ++at) {
      const bool starts_block =
          at == 0 || (at >= 2 && section[at - 1] == '\n' && section[at - 2] == '\n');
      if (!starts_block) continue;
      size_t end = section.find('\n', at);
      if (end == std::string_view::npos) end = section.size();
      std::string key(section.substr(at, end - at));
      for (char& c : key) c = Fold(c);
      // Positions are appended while `at` only grows, so each list is sorted, as the binary search
      // in Find requires.
      at_[std::move(key)].push_back(at);
    }
  }

  // Where the heading `name` (case ignored) begins at or after `from`;
  // npos when there is none.
  size_t Find(std::string_view name, size_t from) const {
    if (name.empty()) return std::string_view::npos;
    std::string key(name);
    for (char& c : key) c = Fold(c);
    const auto it = at_.find(key);
    if (it == at_.end()) return std::string_view::npos;
    const auto pos = std::lower_bound(it->second.begin(), it->second.end(), from);
    return pos == it->second.end() ? std::string_view::npos : *pos;
  }

 private:
  // Keys are folded copies, but the positions are meaningful only for the section given to the
  // constructor.
  std::unordered_map<std::string, std::vector<size_t>> at_;
};

bool Blank(std::string_view line) { return stringutil::TrimEmptyView(line).empty(); }

}  // namespace

CommandResult ExecuteShellCommand(std::string_view script) {
  return ExecuteShellCommand(script, process::DefaultChildRunner());
}

CommandResult ExecuteShellCommand(std::string_view script, const process::ChildRunner& runner) {
  // The whole script is one argument, so the shell alone does the splitting and quoting.
  const process::RunResult r =
      runner.Run(Request({kShell, "-c", std::string(script)}, kCommandTimeLimit));
  CommandResult out;
  out.output = Marked(r.output, r.truncated);
  // The prefix makes the error non-empty even when the runner gives no cause, so Ok() is false.
  // The output is marked beforehand, so the copy inside the error shows the truncation too.
  if (!r.Ok()) {
    const std::string cause = r.error.empty() ? std::string("command did not succeed") : r.error;
    out.error = "command failed: " + cause + "\nOutput: " + out.output;
  }
  return out;
}

PipelineOutput Pipeline(const std::vector<std::vector<std::string>>& commands) {
  return Pipeline(commands, process::DefaultChildRunner());
}

PipelineOutput Pipeline(const std::vector<std::vector<std::string>>& commands,
                        const process::ChildRunner& runner) {
  std::vector<process::RunRequest> steps;
  steps.reserve(commands.size());
  for (const std::vector<std::string>& argv : commands) {
    steps.push_back(Request(argv, kCommandTimeLimit));
  }
  const process::PipelineResult r = runner.RunPipeline(steps);
  PipelineOutput out;
  // Only the output gets the truncation mark; both error texts are passed on as the runner gave
  // them.
  out.output = Marked(r.output, r.truncated);
  out.errors = r.errors;
  out.error = r.error;
  return out;
}

std::string GetDockerFullId() { return GetDockerFullId("/proc/self/cgroup"); }

std::string GetDockerFullId(const std::string& cgroup_path) {
  try {
    struct stat st;
    if (::stat(cgroup_path.c_str(), &st) != 0) return {};
    std::ifstream in(cgroup_path, std::ios::binary);
    if (!in) return {};
    // Reading byte by byte up to the cap bounds the memory used for a file without a line end.
    std::string line;
    char c;
    while (line.size() < kMaxCgroupLine && in.get(c) && c != '\n') line += c;
    if (line.find('/') == std::string::npos) return line;
    size_t start = 0;
    // Two rounds step over the first two fields. For "12:cpu:/docker/abc" `start` becomes 8, then
    // 15, and the result is "abc"; "0::/" has no second slash and gives an empty id.
    for (int field = 1; field < 3; ++field) {
      const size_t slash = line.find('/', start);
      if (slash == std::string::npos) return {};
      start = slash + 1;
    }
    const size_t end = line.find('/', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  } catch (...) {
    return {};
  }
}

std::string CmdPHPInfo(const process::ChildRunner& runner) { return RunPHP(runner, "-i"); }
std::string CmdPHPModuleInfo(const process::ChildRunner& runner) { return RunPHP(runner, "-m"); }

std::map<std::string, std::string> ParsePHPInfo(std::string_view info_output) {
  std::map<std::string, std::string> out;
  const std::string text = WithoutCR(info_output);
  // Stopping before the configuration section keeps the modules' own "=>" lines from adding or
  // replacing keys.
  const std::string kept = stringutil::Substring(text, "PHP Version", "\n\nConfiguration\n\n");
  for (const std::string& line : stringutil::Split(kept, "\n")) {
    if (line.find("=>") == std::string::npos) continue;
    auto [key, value] = stringutil::ToPair(line, "=>");
    if (key.empty()) continue;
    // A repeated key keeps its last value.
    out[key] = std::move(value);
  }
  return out;
}

std::map<std::string, std::string> ParsePHPModuleInfo(std::string_view module_output,
                                                      std::string_view info_output) {
  std::map<std::string, std::string> out;
  const std::string mods = WithoutCR(module_output);
  // The map sorts its keys, so the listing order is kept here: the next name in it marks where a
  // module's block ends.
  std::vector<std::string> names;
  auto take = [&](const std::string& part) {
    for (const std::string& line : stringutil::Split(part, "\n")) {
      if (Blank(line)) continue;
      names.push_back(line);
      out.emplace(line, std::string());
    }
  };
  take(stringutil::Substring(mods, "[PHP Modules]", "[Zend Modules]"));
  take(stringutil::Substring(mods, "[Zend Modules]", ""));

  const std::string info = WithoutCR(info_output);
  // The section starts a block: its first module heading counts like the
  // others, which follow an empty line.
  const std::string section =
      stringutil::Substring(info, "\n\nConfiguration\n\n", "\n\nAdditional Modules\n\n");
  const Headings headings(section);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string name = stringutil::TrimEmpty(names[i]);
    // Each search starts at the top of the section, so a module is found even when the two outputs
    // order modules differently.
    const size_t at = headings.Find(name, 0);
    if (at == std::string_view::npos) {
      out[names[i]] = std::string();
      continue;
    }
    // Starting past the heading keeps it out of the details and makes the search for the next
    // heading look only further on.
    const size_t body = at + name.size();
    size_t end = std::string_view::npos;
    // With no later heading found, `end` stays npos and the block runs to the end of the section.
    if (i + 1 < names.size()) {
      end = headings.Find(stringutil::TrimEmpty(names[i + 1]), body);
    }
    const std::string_view details = stringutil::TrimEmptyView(
        std::string_view(section).substr(body, end == std::string_view::npos ? end : end - body));
    // For "curl\n\na => b\n\nc => d\n\ndate" with curl and date listed, `body` is 4 and `end` is
    // 22, which joins to "a => b, c => d".
    std::string joined;
    for (const std::string& line : stringutil::Split(details, "\n")) {
      if (line.empty()) continue;
      if (!joined.empty()) joined += ", ";
      joined += line;
    }
    out[names[i]] = std::move(joined);
  }
  return out;
}

std::map<std::string, std::string> GetPHPInfo() {
  return GetPHPInfo(process::DefaultChildRunner());
}

std::map<std::string, std::string> GetPHPInfo(const process::ChildRunner& runner) {
  try {
    return ParsePHPInfo(CmdPHPInfo(runner));
  } catch (...) {
    return {};
  }
}

std::map<std::string, std::string> GetPHPModuleInfo() {
  return GetPHPModuleInfo(process::DefaultChildRunner());
}

std::map<std::string, std::string> GetPHPModuleInfo(const process::ChildRunner& runner) {
  try {
    const std::string mods = CmdPHPModuleInfo(runner);
    // The names come from this output alone, so without it the second PHP run is skipped.
    if (mods.empty()) return {};
    return ParsePHPModuleInfo(mods, CmdPHPInfo(runner));
  } catch (...) {
    return {};
  }
}

}  // namespace vondle::cmdutil
