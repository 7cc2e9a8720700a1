// vondle_test_server: the test collection server on loopback.
//
//   vondle_test_server [--host 127.0.0.1[,127.0.0.2...]] [--port N] [--pcode N]
//                      [--level 0|128|192|256] [--offset MS] [--conf DIR]
//                      [--fault cut:N|stall:MS|delay:MS|reset|liepcode|lieoid|notimesync|
//                              refusesize:N]
//                      [--demo MS]
//
// Prints the access key, then one line per frame received until stopped
// (end of standard input or a signal). With --demo, every MS milliseconds it
// also sends the connected agent a round of control requests and prints
// their answers.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "platform/socket/tcp_connection.h"
#include "tools/test_server/demo.h"
#include "tools/test_server/test_server.h"

using vondle::testserver::Fault;
using vondle::testserver::FaultMode;

namespace {

// Cuts s at each sep and drops empty pieces: "a,,b" gives a and b, and an empty string gives an
// empty list.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(sep, i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Reads "name" or "name:N" into *f. "stall:500" gives kStall with arg 500; "reset" has no colon,
// so substr takes the whole text and arg is 0. An unknown name returns false and leaves *f as it
// was.
bool ParseFault(const std::string& text, FaultMode* f) {
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  const int64_t arg = colon == std::string::npos ? 0 : std::atoll(text.c_str() + colon + 1);
  static const std::pair<const char*, Fault> kNames[] = {{"cut", Fault::kCutAt},
                                                         {"stall", Fault::kStall},
                                                         {"delay", Fault::kDelay},
                                                         {"reset", Fault::kReset},
                                                         {"liepcode", Fault::kLiePcode},
                                                         {"lieoid", Fault::kLieOid},
                                                         {"notimesync", Fault::kNoTimeSync},
                                                         {"refusesize", Fault::kRefuseSize}};
  for (const auto& [n, k] : kNames) {
    if (name == n) {
      *f = FaultMode{k, arg};
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a connection the agent has closed must come back as an error, since SIGPIPE would
  // end the process.
  vondle::socket::IgnoreSigpipe();
  vondle::testserver::ServerOptions o;
  o.print = true;
  std::string conf_dir;
  FaultMode fault;
  int64_t offset = 0;
  int64_t demo_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Every flag takes a value, so arguments are consumed in pairs; a flag in last place, known or
    // not, ends the run with status 2.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) {
      std::fprintf(stderr, "missing value for %s\n", a.c_str());
      return 2;
    }
    ++i;
    if (a == "--host") {
      o.hosts = Split(v, ',');
    } else if (a == "--port") {
      o.port = static_cast<uint16_t>(std::atoi(v));
    } else if (a == "--pcode") {
      o.pcode = std::atoll(v);
    } else if (a == "--level") {
      o.level = std::atoi(v);
    } else if (a == "--offset") {
      offset = std::atoll(v);
    } else if (a == "--conf") {
      conf_dir = v;
    } else if (a == "--demo") {
      demo_ms = std::atoll(v);
      // atoll gives 0 for text that does not start with a number, so such a value is rejected too;
      // 0 is kept as the mark for no demo.
      if (demo_ms <= 0) {
        std::fprintf(stderr, "--demo needs a positive interval\n");
        return 2;
      }
    } else if (a == "--fault") {
      if (!ParseFault(v, &fault)) {
        std::fprintf(stderr, "unknown fault %s\n", v);
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  try {
    // The constructor already listens and starts the accept threads, and throws when an address
    // cannot be bound; the catch below turns that into status 1.
    vondle::testserver::TestServer server(o);
    server.SetClockOffset(offset);
    server.SetFault(fault);
    // Printed and flushed once offset and fault are set, so a script that waits for this line
    // before it starts an agent finds both in force. Port() is the bound port, which differs from
    // the option when that is 0.
    std::printf("listening port=%u accesskey=%s\n", server.Port(), server.AccessKey().c_str());
    std::fflush(stdout);
    if (!conf_dir.empty() && !server.WriteConf(conf_dir)) {
      std::fprintf(stderr, "cannot write %s/vondle.conf\n", conf_dir.c_str());
      return 1;
    }
    // Declared after server so that it is destroyed first: its destructor joins the thread that
    // still calls into server.
    std::unique_ptr<vondle::testserver::Demo> demo;
    if (demo_ms > 0) {
      demo = std::make_unique<vondle::testserver::Demo>(server, demo_ms, [](const std::string& l) {
        std::printf("demo %s\n", l.c_str());
        std::fflush(stdout);
      });
    }
    // Runs until standard input ends (or the process is signalled).
    char buf[256];
    // The input itself is discarded; read returns 0 at its end and a negative value on error, and
    // both end the loop.
    while (::read(0, buf, sizeof(buf)) > 0) {
    }
    if (isatty(0) == 0) {
      // A closed input under a supervisor: keep serving until signalled.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      sigprocmask(SIG_BLOCK, &set, nullptr);
      int sig = 0;
      sigwait(&set, &sig);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test server: %s\n", e.what());
    return 1;
  }
  return 0;
}
