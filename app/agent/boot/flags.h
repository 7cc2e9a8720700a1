// The command line's flags, parsed the way Go's flag package parses them:
// one or two dashes, the value behind "=" or (for non-switches) as the next
// argument, parsing stops at the first argument that is not a flag ("-"
// counts as one, "--" is consumed), and switches take "=true"/"=false"
// only. Integers accept Go's prefixes (0x, 0o, 0b, a leading 0) and '_'.
//
// An unknown or malformed flag: the error line and the defaults go to the
// error text, and the caller ends with status 2; -h and -help (when not
// defined) ask for the defaults and status 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vondle::boot {

struct Flags {
  bool v = false;
  int64_t t = 7;
  bool t_given = false;
  std::string c;
  std::string vondleip;
  std::string license;
  bool llm = false;
  // What follows the flags; the first is the command word.
  std::vector<std::string> rest;
};

struct FlagParse {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  Flags flags;
  // For kHelp and kError: what goes to standard error.
  std::string message;
};

// Parses `args` (the program's arguments without the program path);
// `program` names it in the "Usage of" line.
FlagParse ParseFlags(const std::vector<std::string>& args, const std::string& program);

// "Usage of <program>:\n" and the flag list with help texts.
std::string FlagDefaults(const std::string& program);

}  // namespace vondle::boot
