// The state folder of one service: <root>/<EscapeName(name)>.
//
//   definition   the service's program, arguments, working folder, texts
//   environment  the environment captured at install (0600), in the form
//                systemd's EnvironmentFile= reads: NAME="value"
//   state        "state=4 accepts=5 exit=0": the last status reported
//                (replaced whole by rename, so a reader never sees half)
//   pid          the running service's process id
//   control      a FIFO: one request number per line, read by the service
//   status.log   every status report: "<unix ms> state=<n> accepts=<n>"
//   output.log   standard output and error of a service the folder manager
//                started
//
// Make uses mkdir, so of two installs at once exactly one succeeds.
//
// Thread safety: no state of its own; the files are the shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/scm/service_manager.h"

namespace vondle::scm {

// A folder name for a service name: letters, digits, '_' and '-' stand,
// every other byte (and a leading '.') becomes %XX. Never empty for a
// non-empty name; the empty name gives "".
std::string EscapeName(std::string_view name);

// Quoting for the environment file: the value in double quotes with '\',
// '"', '$' and '`' escaped by '\'. Values holding a line end are not
// representable and are left out of the file.
std::string QuoteEnvValue(std::string_view value);

class StateFolder {
 public:
  StateFolder(std::string root, std::string_view name);

  const std::string& path() const { return path_; }
  std::string File(std::string_view file) const;
  bool Exists() const;

  // Makes the folder and its files. kErrExists when it exists; other
  // failures name the operation and the path (the half-made folder is
  // removed again).
  std::string Make(const ServiceConfig& config, std::string_view work_dir);
  // Removes the folder and everything in it.
  std::string Remove();

  // The stored definition; false and `error` set when it cannot be read.
  bool ReadDefinition(ServiceConfig* config, std::string* work_dir, std::string* error) const;
  // The stored environment ("NAME=value" texts).
  std::vector<std::string> ReadEnvironment() const;

  // The last reported status; a missing or unreadable file reads stopped.
  Status ReadStatus() const;
  void WriteStatus(const Status& status) const;
  // The recorded process id, or 0.
  int ReadPid() const;
  void WritePid(int pid) const;

  // The status, with a recorded process that no longer runs (or is a
  // zombie) read as stopped.
  Status LiveStatus() const;

 private:
  std::string root_;
  std::string name_;
  std::string path_;
};

// Whether a process runs: it exists and is not a zombie.
bool ProcessAlive(int pid);

}  // namespace vondle::scm
