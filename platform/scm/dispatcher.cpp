/*
 * Runs a service handler and feeds it control requests read from a FIFO in the service's state
 * folder. RunDispatcher starts a reader thread that turns each line into a ChangeRequest on the
 * caller's channel, while Execute runs on the calling thread and reports through a StatusSink. The
 * sink is shared by both threads, since each request carries a copy of the current status. After
 * Execute the reader is woken through an eventfd and joined before the descriptors close and the
 * final status is written. RunConsole runs the handler alone, without folder or reader.
 */
#include "platform/scm/dispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "commonlib/util/gofmt/gofmt.h"
#include "platform/scm/state_folder.h"

namespace vondle::scm {
namespace {

class FolderStatusSink final : public StatusSink {
 public:
  explicit FolderStatusSink(const StateFolder& folder) : folder_(folder) {}
  void Report(const Status& status) override {
    // Held over the file write too, so reports from several threads reach the folder in the same
    // order as they reach current_.
    std::lock_guard<std::mutex> lock(mu_);
    current_ = status;
    folder_.WriteStatus(status);
  }
  Status Current() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }

 private:
  const StateFolder& folder_;
  mutable std::mutex mu_;
  Status current_;  // guarded by mu_
};

// Writes nothing out but still remembers the last report, so that Current answers in a console run
// as well.
class DroppingStatusSink final : public StatusSink {
 public:
  void Report(const Status& status) override {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = status;
  }
  Status Current() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }

 private:
  mutable std::mutex mu_;
  Status current_;  // guarded by mu_
};

// Reads request numbers from the FIFO until `wake` is signalled.
void ReadRequests(int fifo, int wake, RequestChannel& requests, const StatusSink& statuses) {
  std::string pending;
  char buf[256];
  for (;;) {
    pollfd fds[2] = {{fifo, POLLIN, 0}, {wake, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the FIFO, so a stop wins over requests still waiting there.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t n = ::read(fifo, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    // A read may end in the middle of a line; the unfinished rest stays in pending until its
    // newline arrives.
    pending.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      uint32_t v = 0;
      // At most nine digits, so an accepted number fits in 32 bits. Longer lines may wrap v, which
      // does no harm because ok is already false.
      bool ok = !line.empty() && line.size() < 10;
      for (char c : line) {
        if (c < '0' || c > '9') ok = false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
      }
      // A line that is no request number is not the manager's: ignored.
      if (!ok || v < 1 || v > 5) continue;
      // A full channel drops the request, as a busy manager would time out.
      requests.Offer(ChangeRequest{static_cast<Cmd>(v), statuses.Current()});
    }
    // Bounds the memory that input without a newline can take.
    if (pending.size() > 64) pending.clear();
  }
}

}  // namespace

std::string RunDispatcher(const std::string& root, const std::string& name, Handler& handler,
                          RequestChannel& requests) {
  StateFolder folder(root, name);
  if (!folder.Exists()) {
    return gofmt::Sprintf("service %s has no state folder %s", name, folder.path());
  }
  // Read-write, so the FIFO never reads an end of file between writers.
  const std::string fifo_path = folder.File("control");
  const int fifo = ::open(fifo_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fifo < 0) return gofmt::Sprintf("open %s: %s", fifo_path, std::strerror(errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fifo);
    return gofmt::Sprintf("eventfd: %s", std::strerror(err));
  }
  folder.WritePid(static_cast<int>(::getpid()));
  FolderStatusSink statuses(folder);
  std::thread reader([&] { ReadRequests(fifo, wake, requests, statuses); });
  HandlerResult result;
  try {
    result = handler.Execute({name}, requests, statuses);
  } catch (...) {
    // The exception must not leave this function: destroying a thread that is still joinable would
    // terminate the process.
    result.exit_code = 1;
  }
  // An eventfd takes an 8-byte integer; any nonzero count makes it readable and so ends the
  // reader's poll.
  const uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
  // Joined before the closes: the reader still uses both descriptors and refers to locals of this
  // function.
  reader.join();
  ::close(wake);
  ::close(fifo);
  Status stopped;
  stopped.exit_code = result.exit_code;
  statuses.Report(stopped);
  return {};
}

void RunConsole(Handler& handler, RequestChannel& requests) {
  DroppingStatusSink statuses;
  handler.Execute({}, requests, statuses);
}

}  // namespace vondle::scm
