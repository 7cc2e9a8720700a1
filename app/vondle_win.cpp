// The agent's entry point: from its command line the program prints its
// version, writes the container-identity file, installs, removes, starts
// and stops itself as a service, tests the connection, or runs the agent
// (in the foreground, or as the service the manager started).
//
// Signals: SIGINT and SIGTERM are blocked first thing, before the first
// configuration use starts a thread, so every thread inherits the mask and
// one thread receives them with sigwait. In the foreground and the service
// run the first becomes the stop request; otherwise (and at a second one)
// the process ends at once with status 130.
//
// The process always ends through Exit: the streams are flushed and _exit
// is called, so no component is torn down under threads that still run.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/boot/boot.h"
#include "app/agent/boot/boot_info.h"
#include "app/agent/boot/entry_hooks.h"
#include "app/agent/boot/flags.h"
#include "app/agent/boot/service_host.h"
#include "app/agent/boot/tracer_seams.h"
#include "app/agent/boot/version.h"
#include "app/agent/config/config.h"
#include "app/agent/config/config_store.h"
#include "app/agent/data/net_lanes.h"
#include "app/osinfo/osinfo.h"
#include "app/util/logutil/logutil.h"
#include "commonlib/util/envutil/envutil.h"
#include "commonlib/util/gofmt/gofmt.h"
#include "platform/process/child_runner.h"
#include "platform/scm/service_manager.h"

namespace vondle {
namespace {

std::string g_program;  // the first process argument, as started

// Go's strings.ToLower over ASCII: command words are ASCII.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void WriteErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// ---- Signals.

std::atomic<scm::RequestChannel*> g_stop_route{nullptr};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void StartSignalThread() {
  std::thread([] {
    const sigset_t set = StopSignals();
    bool routed = false;
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      scm::RequestChannel* route = g_stop_route.load();
      if (route != nullptr && !routed) {
        routed = true;
        route->Offer(scm::ChangeRequest{scm::Cmd::kStop, scm::Status{}});
        continue;
      }
      Exit(130);
    }
  }).detach();
}

// ---- Lines that end the process.

// The standard line logger's form: local date and time, the message.
[[noreturn]] void Fatal(const std::string& message) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  WriteErr(std::string(when) + " " + message + "\n");
  Exit(1);
}

[[noreturn]] void usage(const std::string& errmsg) {
  WriteErr(gofmt::Sprintf(
      "%s\n\nusage: %s <command>\n       where <command> is one of\n       install, remove, "
      "start, stop, test, foreground, version.\n",
      errmsg, g_program));
  Exit(2);
}

void PrintVersion() {
  const std::string line =
      gofmt::Sprintf("ver %s, buildno %s\n", boot::AGENT_VERSION, boot::BUILDNO);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// ---- The agent's run.

// Runs the agent until the stop request; returns the exit status.
int RunAgent(const std::string& name, bool console, const std::string& root) {
  // The tracer's packs leave through the data layer too, and it reads the
  // agent's configuration, identity and observers; installed before any
  // tracer component is made.
  boot::InstallTracerSeams(data::GetInstanceDataLayer());
  static scm::RequestChannel* requests = new scm::RequestChannel(16);
  static boot::VondleAgent2Service* handler =
      new boot::VondleAgent2Service(boot::VondleAgent2Service::Options{
          [](boot::StopQueue& stop) {
            return boot::BootWindowsService(
                stop, boot::DefaultBootSteps(data::GetInstanceDataLayer(),
                                             boot::DefaultAgentInfoSources()));
          },
          {}});
  g_stop_route.store(requests);
  const int status = boot::runService(name, console, *requests, *handler, root);
  // The process ends with _exit: a CPU profile under way is completed
  // first, or its file would be left empty.
  boot::EndSelfProfile();
  return status;
}

void RunMain(const boot::Flags& flags) {
  const int16_t app_type = agentconfig::GetConfigSource().AppType.load();
  const std::string svcName = app_type == 4 ? "Vondle PHP" : "Vondle .Net";
  const std::string root = scm::ServiceRoot();

  std::string ierr;
  const bool interactive = boot::IsAnInteractiveSession(root, &ierr);
  if (!ierr.empty()) {
    Fatal(gofmt::Sprintf("failed to determine if we are running in an interactive session: %v",
                         ierr));
  }
  if (!interactive) Exit(RunAgent(svcName, false, root));

  if (flags.rest.empty()) usage("no command specified");
  const std::string cmd = Lower(flags.rest[0]);
  if (cmd == "test") {
    boot::TestConnection(flags.vondleip, flags.license);
    Exit(0);
  }
  if (cmd == "foreground") Exit(RunAgent(svcName, true, root));
  if (cmd == "version") {
    usage(gofmt::Sprintf("Version %s build# %s", boot::AGENT_VERSION, boot::BUILDNO));
  }
  if (cmd != "install" && cmd != "remove" && cmd != "start" && cmd != "stop") {
    usage(gofmt::Sprintf("invalid command %s", cmd));
  }

  std::string err;
  const std::unique_ptr<scm::ServiceManager> manager =
      scm::NewServiceManager(boot::ServiceChildRunner(), &err);
  if (manager) {
    boot::ServiceHostEnv env;
    env.manager = manager.get();
    env.state_root = root;
    env.arg0 = g_program;
    env.service_args = {"-t", std::to_string(app_type)};
    if (agentconfig::GetConfigStore().LLMMode()) env.service_args.push_back("-llm");
    env.environment = [] { return envutil::EnvironBlock(); };
    if (cmd == "install") {
      err = boot::installService(env, svcName, "Monitor Application Performance");
    } else if (cmd == "remove") {
      err = boot::removeService(env, svcName);
    } else if (cmd == "start") {
      err = boot::startService(env, svcName);
    } else {
      err = boot::controlService(env, svcName, scm::Cmd::kStop, scm::State::kStopped);
    }
  }
  if (!err.empty()) Fatal(gofmt::Sprintf("failed to %s %s: %v", cmd, svcName, err));
  Exit(0);
}

int Main(int argc, char** argv) {
  // Before anything can start a thread.
  const sigset_t stop = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  StartSignalThread();
  g_program = argc > 0 ? argv[0] : "vondle";

  // Program initialisation: the host metrics' start-up makes the first use
  // of the configuration (application type from the raw arguments, the
  // agent log, the reload loop).
  osinfo::Startup(std::span<char* const>(argv, static_cast<size_t>(argc)), [](auto) {
    agentconfig::ConfigSource& source = agentconfig::GetConfigSource();
    return osinfo::SettingsSource([&source] {
      const std::shared_ptr<const agentconfig::Config> c = source.Get();
      return osinfo::Settings{c->WmiEnabled, c->NativeAPIEnabled};
    });
  });

  boot::AGENT_VERSION = std::string(boot::kAgentVersion);
  boot::BUILDNO = std::string(boot::kBuildNo);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && Lower(args[0]) == "version") {
    PrintVersion();
    Exit(0);
  }

  const boot::FlagParse parsed = boot::ParseFlags(args, g_program);
  if (parsed.outcome != boot::FlagParse::Outcome::kOk) {
    WriteErr(parsed.message);
    Exit(parsed.outcome == boot::FlagParse::Outcome::kHelp ? 0 : 2);
  }
  const boot::Flags& flags = parsed.flags;
  if (flags.v) {
    PrintVersion();
    Exit(0);
  }
  if (!flags.c.empty()) {
    const std::string err = boot::CreateContainerConf(flags.c);
    if (!err.empty()) {
      logutil::Printf("KX632", "Failed to create container.conf: %v", err);
      Exit(1);
    }
    logutil::Printf("KX633", "Successfully created container.conf with containerid=%s", flags.c);
    Exit(0);
  }

  // The flag decides the type (7 when absent), whatever the first use found.
  agentconfig::SetAppType(static_cast<int16_t>(flags.t));
  envutil::Setenv("vondle.home", agentconfig::GetVondleHome());
  logutil::OpenFileNow();
  osinfo::InitializeWmi();
  try {
    RunMain(flags);
  } catch (const std::exception& e) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    logutil::Println("RunMain", when, " ", e.what());
    Fatal(gofmt::Sprintf("RunMain: %s", e.what()));
  } catch (...) {
    logutil::Println("RunMain", "unknown fault");
    Fatal("RunMain: unknown fault");
  }
  Exit(0);
}

}  // namespace
}  // namespace vondle

int main(int argc, char** argv) { vondle::Main(argc, argv); }
