/*
 * Formats a request as text and sends it to the profilers through either the Unix-datagram or the
 * UDP listener, chosen anew at each call by the mode. The listeners are reached through the
 * functions in RequestPeers, which may return null; a send then reaches nobody and returns 0. The
 * two queries first count the known profilers and send only if there are some. The free functions
 * at the end forward to one shared instance.
 */
#include "app/agent/active/udp/profiler_requests.h"

#include <charconv>

#include "app/util/logutil/logutil.h"

namespace vondle::udp {
namespace {

std::span<const uint8_t> AsBytes(const std::string& s) {
  // Borrows the string's memory, so the string must live until the send returns; the callers hold
  // it in a local.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void AppendNumber(std::string& out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::string RequestText(int32_t id, int64_t request, std::span<const int64_t> extras) {
  std::string out;
  // Each extra takes at most 20 characters and its blank, hence 21.
  out.reserve(24 + extras.size() * 21);
  AppendNumber(out, id);
  out += ',';
  AppendNumber(out, request);
  out += ',';
  for (const int64_t e : extras) {
    AppendNumber(out, e);
    // The blank follows every number, the last one too; without extras the text ends at the second
    // comma.
    out += ' ';
  }
  return out;
}

RequestPeers ProcessRequestPeers() {
  RequestPeers p;
  p.unix_mode = [] { return extension::UnixMode(); };
  p.udp = [](bool make) -> extension::UdpSession* {
    // Checked first because GetUdpSession would create the listener, which a mere send must not
    // do.
    if (!make && !extension::HasUdpSession()) return nullptr;
    return &extension::GetUdpSession();
  };
  p.unix = []() -> extension::UnixSession* {
    return extension::HasUnixSession() ? &extension::GetUnixSession() : nullptr;
  };
  p.active_stats = &extension::ActiveStatsChan();
  return p;
}

int ProfilerRequests::SendSession(int32_t id, int64_t request, std::span<const int64_t> extras) {
  // An unset unix_mode function counts as UDP mode.
  if (peers_.unix_mode && peers_.unix_mode()) return SendUnixSession(id, request, extras);
  return SendUdpSession(id, request, extras);
}

int ProfilerRequests::SendUdpSession(int32_t id, int64_t request, std::span<const int64_t> extras) {
  const std::string text = RequestText(id, request, extras);
  extension::UdpSession* s = peers_.udp ? peers_.udp(false) : nullptr;
  if (s == nullptr) return 0;  // never made (Unix-datagram mode): no profiler to ask
  return s->SendToAll(AsBytes(text));
}

int ProfilerRequests::SendUnixSession(int32_t id, int64_t request,
                                      std::span<const int64_t> extras) {
  const std::string text = RequestText(id, request, extras);
  extension::UnixSession* s = peers_.unix ? peers_.unix() : nullptr;
  if (s == nullptr) {
    logutil::Println("KX887", "unixSession.ClientAddrMap len: 0");
    return 0;
  }
  return s->SendToAll(AsBytes(text));
}

int32_t ProfilerRequests::KnownProfilers() {
  if (peers_.unix_mode && peers_.unix_mode()) {
    extension::UnixSession* s = peers_.unix ? peers_.unix() : nullptr;
    return s == nullptr ? 0 : static_cast<int32_t>(s->GetClientAddrMap()->size());
  }
  // Passing true lets the count create the UDP listener, whereas a send takes only an existing
  // one. A new listener that has heard from nobody counts as 0.
  extension::UdpSession* s = peers_.udp ? peers_.udp(true) : nullptr;
  return s == nullptr ? 0 : static_cast<int32_t>(s->GetClientAddrList()->size());
}

int ProfilerRequests::SendQuery(int32_t id) {
  if (peers_.unix_mode && peers_.unix_mode()) return SendUnixSession(id, 0, {});
  return SendUdpSession(id, 0, {});
}

std::pair<int32_t, queue::Channel<extension::ActiveStats>*> ProfilerRequests::QueryActiveStats() {
  // Counted before the send, so the returned number is the profilers known then, not those the
  // request reached; the result of SendQuery is dropped.
  const int32_t n = KnownProfilers();
  if (n <= 0) return {n, nullptr};
  SendQuery(kRequestActiveStats);
  return {n, peers_.active_stats};
}

void ProfilerRequests::QueryDbConnPool() {
  if (KnownProfilers() <= 0) return;
  SendQuery(kRequestDbConnPool);
}

ProfilerRequests& GetInstanceProfilerRequests() {
  // Built on first use, with concurrent first callers waiting for it.
  static ProfilerRequests* const instance = new ProfilerRequests(ProcessRequestPeers());
  return *instance;
}

int SendSession(int32_t id, int64_t request, std::span<const int64_t> extras) {
  return GetInstanceProfilerRequests().SendSession(id, request, extras);
}
int SendUdpSession(int32_t id, int64_t request, std::span<const int64_t> extras) {
  return GetInstanceProfilerRequests().SendUdpSession(id, request, extras);
}
int SendUnixSession(int32_t id, int64_t request, std::span<const int64_t> extras) {
  return GetInstanceProfilerRequests().SendUnixSession(id, request, extras);
}
std::pair<int32_t, queue::Channel<extension::ActiveStats>*> QueryActiveStats() {
  return GetInstanceProfilerRequests().QueryActiveStats();
}
void QueryDbConnPool() { GetInstanceProfilerRequests().QueryDbConnPool(); }

}  // namespace vondle::udp
