/*
 * Serves the profiling pages with an httplib server that lives, with all its state, in Impl. The
 * constructor registers the routes; most handlers turn the result of a source function into text,
 * while the profile handler records into a temporary file, waits, and hands the file to httplib to
 * stream. ListenAndServe blocks its thread and publishes the bound port, and Close, from another
 * thread, ends both the listening and a recording. An object serves once: closed is never reset.
 * The profiler in the sources is borrowed and must outlive the object.
 */
#include "app/agent/pprof/pprof_pages.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#include "commonlib/util/gofmt/gofmt.h"

namespace vondle::pprof {
namespace {

constexpr size_t kMaxBody = 64 * 1024;
// The index text and the 400 message spell out 30 and 60, so a change to either limit must be made
// there too.
constexpr int kDefaultSeconds = 30;
constexpr int kMaxSeconds = 60;
// The width is fixed, so the page does not show how long the hidden value is.
constexpr const char* kMask = "********";

// Matches the bare flag only; for the form with '=' the caller passes the part before the sign.
bool IsLicenseFlag(std::string_view a) { return a == "-license" || a == "--license"; }

std::string Demangled(const char* name) {
  int status = 0;
  // The demangler returns a malloc buffer that the caller must free. A name it cannot demangle is
  // returned as it came.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (d == nullptr || status != 0) {
    std::free(d);
    return name;
  }
  std::string out(d);
  std::free(d);
  return out;
}

// An unnamed 0600 file in `dir` (a named one unlinked at once where the
// file system has no unnamed files); -1 on failure.
int OpenTempFile(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // Any other failure of the unnamed open, not just a missing O_TMPFILE, falls through to the
  // named file.
  if (fd >= 0) return fd;
  std::string tmpl = dir + "/.cpupprof-page-XXXXXX";
  // mkostemp writes the chosen name over the X's in tmpl, which is why it gets the mutable buffer
  // and why the unlink finds the right file.
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  ::unlink(tmpl.c_str());
  return fd;
}

// Closes the descriptor when the last holder lets it go.
struct FdHolder {
  int fd = -1;
  explicit FdHolder(int f) : fd(f) {}
  ~FdHolder() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor number twice, and the second close could hit a file
  // opened in between.
  FdHolder(const FdHolder&) = delete;
  FdHolder& operator=(const FdHolder&) = delete;
};

}  // namespace

std::string CmdlinePage(const std::vector<std::string>& args) {
  std::string out;
  bool mask_next = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // Written ahead of the branches below, so that those ending in continue keep their separator
    // too.
    if (i > 0) out.push_back('\0');
    std::string_view a = args[i];
    // The argument after the flag is masked whatever it looks like, even another flag. For
    // example, agent, -license, abc, -license=xyz gives agent, -license, ********,
    // -license=********.
    if (mask_next) {
      out += kMask;
      mask_next = false;
      continue;
    }
    if (IsLicenseFlag(a)) {
      mask_next = true;
      out += a;
      continue;
    }
    const size_t eq = a.find('=');
    if (eq != std::string_view::npos && IsLicenseFlag(a.substr(0, eq))) {
      out += a.substr(0, eq + 1);
      out += kMask;
      continue;
    }
    out += a;
  }
  return out;
}

std::string SymbolPage(std::string_view query) {
  if (query.empty()) return "num_symbols: 1\n";
  std::string out;
  size_t at = 0;
  // With at equal to the size one last empty word is read and skipped; end + 1 then passes the
  // size and ends the loop.
  while (at <= query.size()) {
    size_t end = query.find('+', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view word = query.substr(at, end - at);
    at = end + 1;
    // from_chars takes no 0x in base 16, so it is cut here. A lone "0x" keeps it, stops parsing at
    // the x and is skipped below.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))
      word.remove_prefix(2);
    uintptr_t pc = 0;
    const auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), pc, 16);
    // The whole word must be hex: "12zz" parses as 0x12 but stops early and yields no line. Bad
    // words are dropped without failing the others.
    if (word.empty() || ec != std::errc() || p != word.data() + word.size()) continue;
    Dl_info info{};
    // dladdr can find the library and still have no symbol for the address, so the name is tested
    // separately.
    if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr) continue;
    out += gofmt::Sprintf("%#x %s\n", static_cast<uint64_t>(pc), Demangled(info.dli_sname));
  }
  return out;
}

struct PProfPages::Impl {
  PageSources src;
  httplib::Server srv;

  mutable std::mutex mu;
  // Shared by three kinds of waiters: a profile handler, WaitListening and Close. Hence
  // notify_all, with a predicate of its own for each wait.
  mutable std::condition_variable cv;
  bool closed = false;   // guarded by mu
  bool serving = false;  // guarded by mu: ListenAndServe under way
  int port = 0;          // guarded by mu

  explicit Impl(PageSources s) : src(std::move(s)) {
    // A recording holds one worker for its whole duration, which leaves the other for the
    // remaining pages. httplib takes ownership of the pool.
    srv.new_task_queue = [] { return new httplib::ThreadPool(2); };
    srv.set_payload_max_length(kMaxBody);
    // An idle kept-alive connection occupies a worker, and there are only two.
    srv.set_keep_alive_timeout(1);
    srv.set_read_timeout(5, 0);
    srv.set_write_timeout(5, 0);
    // The library's default takes SO_REUSEPORT, which lets another process
    // of the same user share the port; a plain SO_REUSEADDR does not.
    srv.set_socket_options([](socket_t sock) {
      // FD_CLOEXEC below keeps the listening socket out of programs this process executes, which
      // could otherwise go on holding the port.
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    Route();
  }

  void Route() {
    srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "/debug/pprof/\n\n"
          "cmdline  the command line of this process\n"
          "profile  a CPU profile; ?seconds=N (1 to 60, default 30)\n"
          "symbol   symbol look-up of program addresses\n"
          "threads  the threads of this process\n"
          "memory   the heap figures of this process\n"
          "trace    not available\n",
          "text/plain; charset=utf-8");
    });
    srv.Get("/debug/pprof/cmdline", [this](const httplib::Request&, httplib::Response& res) {
      // An unset source function gives an empty page; calling it would throw.
      res.set_content(CmdlinePage(src.cmdline ? src.cmdline() : std::vector<std::string>{}),
                      "text/plain; charset=utf-8");
    });
    srv.Get("/debug/pprof/threads", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(src.threads_text ? src.threads_text() : "", "text/plain; charset=utf-8");
    });
    srv.Get("/debug/pprof/memory", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(src.memory_text ? src.memory_text() : "", "text/plain; charset=utf-8");
    });
    srv.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
      res.status = 501;
      res.set_content("execution trace not available\n", "text/plain; charset=utf-8");
    });
    srv.Get("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
      std::string_view query;
      // Reads the raw target because parameter parsing would turn each '+' into a space.
      // "/debug/pprof/symbol?0x10+0x20" passes on "0x10+0x20".
      const size_t q = req.target.find('?');
      if (q != std::string::npos) query = std::string_view(req.target).substr(q + 1);
      res.set_content(SymbolPage(query), "text/plain; charset=utf-8");
    });
    srv.Post("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(SymbolPage(req.body), "text/plain; charset=utf-8");
    });
    srv.Get("/debug/pprof/profile",
            [this](const httplib::Request& req, httplib::Response& res) { Profile(req, res); });
    // Must stay the last GET route: httplib takes the first pattern that matches, and this one
    // matches every name under the prefix.
    srv.Get("/debug/pprof/(.*)", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("unknown profile\n", "text/plain; charset=utf-8");
    });
  }

  static void Error(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
  }

  void Profile(const httplib::Request& req, httplib::Response& res) {
    int seconds = kDefaultSeconds;
    if (req.has_param("seconds")) {
      const std::string v = req.get_param_value("seconds");
      int n = 0;
      const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The parse must use up the whole value, so "30s" is refused although it begins with a
      // number, and so is one too large for an int.
      if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 1 || n > kMaxSeconds) {
        Error(res, 400, "seconds must be a whole number from 1 to 60");
        return;
      }
      seconds = n;
    }
    CpuProfiler* prof = src.profiler;
    if (prof == nullptr || !prof->Available()) {
      Error(res, 503, "profiler not available");
      return;
    }
    const int fd = OpenTempFile(src.temp_dir ? src.temp_dir() : std::string("."));
    if (fd < 0) {
      Error(res, 500,
            "could not create the profile file: " + std::generic_category().message(errno));
      return;
    }
    // httplib calls the content provider after this handler has returned, so the provider's copy
    // of the pointer keeps the descriptor open. On the error returns below the last copy goes here
    // and closes it.
    auto file = std::make_shared<FdHolder>(fd);
    std::string error;
    switch (prof->StartInto(fd, ProfileOwner::kPage, error)) {
      case CpuProfiler::Start::kStarted:
        break;
      case CpuProfiler::Start::kBusy:
        Error(res, 409, error);
        return;
      case CpuProfiler::Start::kFailed:
        Error(res, 500, error);
        return;
    }
    {
      // From a successful start on, the path must reach Stop; otherwise the page would stay owner
      // and every later start would be refused as busy.
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return closed; });
    }
    // Comes before fstat because stopping completes the file, and the size is sent as the response
    // length.
    prof->Stop(ProfileOwner::kPage);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      Error(res, 500, "could not read the profile file");
      return;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    // httplib calls the provider with a growing offset until the length is reached: a 40000-byte
    // profile goes out as 16384, 16384 and 7232 bytes.
    res.set_content_provider(
        size, "application/octet-stream",
        [file](size_t offset, size_t length, httplib::DataSink& sink) {
          char buf[16384];
          const size_t want = length < sizeof(buf) ? length : sizeof(buf);
          ssize_t n;
          do {
            n = ::pread(file->fd, buf, want, static_cast<off_t>(offset));
          } while (n < 0 && errno == EINTR);
          // Zero bytes here means the file ended before the announced length, so the response is
          // broken off.
          if (n <= 0) return false;
          return sink.write(buf, static_cast<size_t>(n));
        },
        [file](bool) {});
  }
};

PProfPages::PProfPages(PageSources sources) : impl_(std::make_unique<Impl>(std::move(sources))) {}

// Waits for a ListenAndServe on another thread, which works on impl_ until it returns.
PProfPages::~PProfPages() { Close(); }

std::string PProfPages::ListenAndServe(const std::string& host, int port) {
  Impl& m = *impl_;
  {
    // Testing closed and setting serving under one lock leaves no gap: either this call sees the
    // Close, or Close sees serving and waits.
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.closed) return "server closed";
    m.serving = true;
  }
  // Every exit after serving is set must go through here, or Close would wait forever.
  auto done = [&m](std::string err) {
    std::lock_guard<std::mutex> lock(m.mu);
    m.serving = false;
    m.port = 0;
    m.cv.notify_all();
    return err;
  };
  int bound = 0;
  // Cleared so that a failure that sets no errno reads "bind failed" and not some older error.
  errno = 0;
  if (port == 0) {
    bound = m.srv.bind_to_any_port(host);
  } else {
    bound = m.srv.bind_to_port(host, port) ? port : -1;
  }
  if (bound <= 0) {
    const int e = errno;
    const std::string why =
        e != 0 ? std::generic_category().message(e) : std::string("bind failed");
    return done(gofmt::Sprintf("listen tcp %s:%d: bind: %s", host, port, why));
  }
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.port = bound;
    m.cv.notify_all();
  }
  // Listens even when Close came meanwhile: only the library's stop, which
  // Close calls once listening has begun, frees the bound socket.
  m.srv.listen_after_bind();
  return done("server closed");
}

void PProfPages::Close() {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lock(m.mu);
  m.closed = true;
  m.cv.notify_all();
  // The library's stop acts only once its listen has begun, and must be
  // called once: try until ListenAndServe has returned.
  bool stopped = false;
  while (m.serving) {
    if (!stopped && m.srv.is_running()) {
      m.srv.stop();
      stopped = true;
    }
    // The wait releases mu, which a profile handler and done need in order to finish. The 10 ms
    // limit is there because nothing signals cv when the library starts running.
    m.cv.wait_for(lock, std::chrono::milliseconds(10), [&m] { return !m.serving; });
  }
}

int PProfPages::Port() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->port;
}

bool PProfPages::WaitListening(int64_t ms) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Close also ends the wait, and the second port test then gives false. A failed bind leaves the
  // port at 0, so the wait lasts its full time.
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(ms), [this] {
    return impl_->port != 0 || impl_->closed;
  }) && impl_->port != 0;
}

}  // namespace vondle::pprof
