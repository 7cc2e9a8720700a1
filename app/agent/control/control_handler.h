// The control loop: control requests of the collection server, taken one at
// a time from the receiver's channel, executed and answered in place.
//
// The answer is the request pack itself: result values go into its map and,
// when its Request id is not 0, Response := Request and Request := 0. It
// leaves through the sink's SendSecureFlush. Every answer is bounded: an
// answer whose encoded size would pass kMaxAnswerBytes goes out with its map
// emptied but for "error" = "answer too large".
//
// What the server may change is what the operator allowed locally: a
// configuration map goes through the store's server-origin rewrite; a whole
// configuration text keeps the file's own lines for every key the server
// may not set and for every key the configuration answer masks; the log and
// inventory files use only local paths and local restart commands, and no
// server text reaches a command.
//
// Layers above this one (the active list, the self meter, the profilers'
// back channel, the boot pack) are seams that boot fills; while one is
// unset its command answers empty values.
//
// Thread safety: one control thread runs process; Start and Stop may be
// called from any thread (Stop is idempotent and joins).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/agent/active/active_stacks.h"
#include "app/agent/config/config.h"
#include "app/agent/counter/meter/self_stat_source.h"
#include "app/agent/data/sink.h"
#include "app/agent/topology/status_detector.h"
#include "app/net/receiver.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/lang/pack/param_pack.h"
#include "commonlib/util/cmdutil/cmdutil.h"

namespace vondle::control {

// Command ids.
inline constexpr int32_t CONFIGURE_GET = 4;
inline constexpr int32_t GET_ENV = 12;
inline constexpr int32_t SET_CONFIG = 14;
inline constexpr int32_t AGENT_LOG_LIST = 22;
inline constexpr int32_t AGENT_LOG_READ = 23;
inline constexpr int32_t GET_ACTIVE_TRANSACTION_LIST = 25;
inline constexpr int32_t GET_ACTIVE_TRANSACTION_DETAIL = 26;
inline constexpr int32_t GET_TOPOLOGY = 27;
inline constexpr int32_t AGENT_STAT = 35;
inline constexpr int32_t MODULE_DEPENDENCY = 101;

// Below the link's net_send_max_bytes.
inline constexpr size_t kMaxAnswerBytes = size_t{4} << 20;
inline constexpr int64_t kMaxMapEntries = 10000;
inline constexpr int64_t kMaxLogReadLength = 8000;
// Command output quoted in log lines.
inline constexpr size_t kMaxLoggedOutput = 1024;

// Sends a request to the in-process profilers ("cmd,request,n1 n2 ");
// the dispatcher's mode-aware session send.
using SessionSender =
    std::function<void(int32_t cmd, int64_t request, std::span<const int64_t> numbers)>;

struct ControlSeams {
  const agentconfig::ConfigSource* config = nullptr;
  data::Sink* sink = nullptr;
  // The configuration file and its server-origin rewrite.
  std::function<std::string()> conf_file;
  std::function<void(const std::map<std::string, std::string>&)> set_values;
  // Held over the text form's read-merge-write of the file: the store's
  // rewrite lock, so that the store's own rewrite and this one never lose
  // each other's update. Empty: no lock.
  std::function<std::unique_lock<std::mutex>()> rewrite_lock;
  // Shell commands (the restart commands). Empty: ExecuteShellCommand.
  std::function<cmdutil::CommandResult(std::string_view)> run_command;
  // The process environment in its order. Empty: envutil::Environ.
  std::function<std::vector<std::pair<std::string, std::string>>()> environ;
  // The agent log's list and window. Empty: the process log.
  std::function<std::shared_ptr<value::MapValue>()> log_files;
  std::function<std::optional<logutil::LogData>(std::string_view, int64_t, int64_t)> log_read;
  // Null until boot sent it.
  std::function<std::shared_ptr<const pack::ParamPack>()> boot_info;
  // The topology node's sources (the agent's IP above all).
  std::function<topology::DetectorSources()> detector;
  // Layers above: null or empty until they land; their commands answer
  // empty values meanwhile.
  active::ActiveStacks* active = nullptr;
  meter::SelfStatSource* self_stat = nullptr;
  SessionSender send_session;
  // PHP (types 4, 21) and .NET (7, 22) probes.
  std::function<std::map<std::string, std::string>()> php_info;
  std::function<std::map<std::string, std::string>()> php_module_info;
  std::function<std::string()> dotnet_version;
  std::function<std::string()> iis_version;
  std::function<std::map<std::string, std::string>()> collect_module_dependencies;
};

// The masked form of a secret value: its first 4 characters and "****", or
// "****" alone for 8 bytes or fewer.
std::string MaskValue(std::string_view value);
// Configuration keys whose values the configuration answer masks.
bool IsSecretConfigKey(std::string_view key);
// Environment variable names whose values the environment answer masks.
bool IsSecretEnvName(std::string_view name);
// A configuration text with the values of secret keys masked line by line
// (a masked entry becomes one line "key=masked" with the last line end of
// its logical line); a comment that reads as a secret entry once its
// markers are taken away is masked the same way, markers kept ("# key=
// masked"); every other byte as it was. Throws config::ParseError when the
// text does not parse, so that nothing leaves unmasked.
std::string MaskConfigText(std::string_view text);
// One module's details of the PHP module answer ("directive => local value
// => master value" lines joined by ", "): the values of every directive
// whose name is a secret configuration key or environment name masked;
// every other byte as it was.
std::string MaskModuleDetails(std::string_view details);
// A runtime directive whose values those answers mask.
bool IsSecretDirective(std::string_view name);
// The " => "-separated values of one directive, each masked.
std::string MaskDirectiveValues(std::string_view values);

// The server's whole-file configuration text merged with the current file:
// comment and blank lines pass, entries the server may set pass as sent,
// and every key it may not set or that the answer masks keeps the file's
// own logical lines. `refused` lists the keys the server asked for in vain.
// Throws config::ParseError when either text does not parse.
std::string MergeServerText(std::string_view current, std::string_view contents, int32_t app_type,
                            std::vector<std::string>& refused);

// Whether the server may set key=value in a configuration map; nullptr or
// why not.
const char* ServerRefusal(std::string_view key, std::string_view value, int32_t app_type);

class ControlHandler final {
 public:
  explicit ControlHandler(ControlSeams seams);
  ~ControlHandler();
  ControlHandler(const ControlHandler&) = delete;
  ControlHandler& operator=(const ControlHandler&) = delete;

  // Starts the loop thread over `channel` (once).
  void Start(net::RecvChannel& channel);
  // The observer: cancels the loop when the configuration's shutdown flag
  // is set.
  void Run();
  // Idempotent: cancels the loop and joins it.
  void Stop();

  // Executes one command and sends its answer (none for a fault).
  void process(std::unique_ptr<pack::ParamPack> p);

 private:
  void Loop(std::stop_token stop, net::RecvChannel* channel);
  // Whether the command is answered here.
  bool Execute(pack::ParamPack& p, const agentconfig::Config& conf, int32_t app_type);
  void ConfigureGet(pack::ParamPack& p, const agentconfig::Config& conf, bool& answer);
  void SetConfig(pack::ParamPack& p, const agentconfig::Config& conf, int32_t app_type);
  void GetEnv(pack::ParamPack& p, int32_t app_type);
  void LogRead(pack::ParamPack& p, bool debug);
  bool ModuleDependency(pack::ParamPack& p, int32_t app_type);
  void Answer(std::unique_ptr<pack::ParamPack> p, bool debug);

  ControlSeams seams_;
  bool key_form_ = false;  // the command is the key form of CONFIGURE_GET (control thread)
  std::jthread thread_;    // last
};

// Boot step: registers the "ControlHandler" observer and starts the process
// loop over net::RecvBuffer(), once; nothing when the shutdown flag is set.
// Seams left empty here keep their commands answering empty values; boot
// fills them before the call (SetControlSeams).
void InitControlHandler();
// The seams of the process handler; call before InitControlHandler. The
// sink, configuration and file functions default to the process's.
void SetControlSeams(ControlSeams seams);

}  // namespace vondle::control
