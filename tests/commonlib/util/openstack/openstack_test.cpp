/*
 * Tests the zone check and the small HTTP client under it against a stub server on the loopback
 * address. Each StubServer listens on a port of its own, takes one connection on a background
 * thread, stores the request and sends back a canned reply. The tests pass its Url() to IsKIC for
 * the yes or no answer, or to GetStringContents where the status, body or error text matters. A
 * reply can also be dripped out slowly to test the time limit.
 */
#include "commonlib/util/openstack/openstack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "platform/socket/loopback.h"

namespace vondle::openstack {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A metadata service stand-in on 127.0.0.1: answers one request with a
// fixed reply, all at once or `drip` bytes at a time with a pause between.
class StubServer {
 public:
  explicit StubServer(std::string reply, milliseconds pause = milliseconds{0})
      : reply_(std::move(reply)), pause_(pause), thread_([this] { Serve(); }) {}
  // The join keeps the members alive until Serve has finished with them; destroying a std::thread
  // that is still joinable would end the program.
  ~StubServer() {
    listener_.Close();
    thread_.join();
  }

  std::string Url(std::string_view path = "/latest/meta-data/placement/availability-zone") const {
    return "http://127.0.0.1:" + std::to_string(listener_.Port()) + std::string(path);
  }
  // Serve stores the request before it sends any of the reply, so a client that has its answer can
  // count on finding the text here.
  std::string Request() {
    std::lock_guard<std::mutex> lock(mu_);
    return request_;
  }

 private:
  void Serve() {
    socket::TcpConnectionPtr conn = listener_.Accept(milliseconds{5000});
    // With no client inside five seconds the thread just ends, so a test that never connects
    // cannot hang in the destructor.
    if (!conn) return;
    conn->SetDeadline(socket::DeadlineAfter(milliseconds{5000}));
    std::string got;
    uint8_t buf[1024];
    // A header may arrive in several reads, so they are gathered until the blank line that ends
    // it. A GET has no body to wait for.
    while (got.find("\r\n\r\n") == std::string::npos) {
      const socket::IoResult r = conn->Read(std::span<uint8_t>(buf, sizeof buf));
      if (!r.Ok()) break;
      got.append(reinterpret_cast<const char*>(buf), r.n);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      request_ = got;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(reply_.data());
    if (pause_.count() == 0) {
      conn->Write(std::span<const uint8_t>(bytes, reply_.size()));
    } else {
      for (size_t i = 0; i < reply_.size(); ++i) {
        // A failed write ends the loop, as when the client has given up and closed, so the rest of
        // a slow reply is not waited for.
        if (!conn->Write(std::span<const uint8_t>(bytes + i, 1)).Ok()) break;
        std::this_thread::sleep_for(pause_);
      }
    }
    conn->Close();
  }

  socket::LoopbackListener listener_;
  std::string reply_;
  milliseconds pause_;
  std::mutex mu_;
  std::string request_;  // guarded by mu_
  std::thread thread_;   // last: starts when the rest is ready
};

// Without the length header the client can only tell the end of the body by the close of the
// connection.
std::string Reply(int status, std::string_view body, bool with_length = true) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/plain\r\n";
  if (with_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

TEST(IsKICTest, ZoneAnswers) {
  struct Case {
    const char* name;
    std::string reply;
    bool want;
  };
  // The answer depends on whether the body begins with kr-central-1 and not on the status: a 404
  // with that prefix still counts as yes. A body cut short of its declared length, or a reply
  // without a complete HTTP header, counts as no.
  const Case cases[] = {
      {"kr-central-1a", Reply(200, "kr-central-1a"), true},
      {"kr-central-2a", Reply(200, "kr-central-2a"), false},
      {"500 with kr-central-2a", Reply(500, "kr-central-2a"), false},
      {"404 beginning kr-central-1", Reply(404, "kr-central-1 not here"), true},
      {"exactly the prefix", Reply(200, "kr-central-1"), true},
      {"shorter than the prefix", Reply(200, "kr-central-"), false},
      {"body to the close", Reply(200, "kr-central-1b", false), true},
      {"body shorter than its length", "HTTP/1.0 200 OK\r\nContent-Length: 40\r\n\r\nkr-central-1a",
       false},
      {"not HTTP", "kr-central-1a\r\n\r\n", false},
      {"closed before the header", "HTTP/1.0 200 OK\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stub answers only one request, so each row needs a new one.
    StubServer stub(c.reply);
    EXPECT_EQ(IsKIC(stub.Url()), c.want);
  }
}

TEST(IsKICTest, SendsAPlainGetForThePath) {
  StubServer stub(Reply(200, "kr-central-1a"));
  const HttpResult r = GetStringContents(stub.Url());
  ASSERT_TRUE(r.Ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "kr-central-1a");
  const std::string req = stub.Request();
  EXPECT_EQ(req.rfind("GET /latest/meta-data/placement/availability-zone HTTP/1.0\r\n", 0), 0u)
      << req;
  // Only the start of the Host value is compared because the port differs from run to run.
  EXPECT_NE(req.find("\r\nHost: 127.0.0.1:"), std::string::npos) << req;
}

TEST(IsKICTest, ADrippingAnswerIsCutAtTheOneDeadline) {
  // One byte every 200 ms: every read is quick, the whole is not.
  StubServer stub(Reply(200, "kr-central-1a"), milliseconds{200});
  // The reply is 77 bytes long, so at 200 ms a byte it would take over 15 seconds. The bounds
  // below place the cut at about one second, neither early nor restarted by each byte that
  // arrives.
  const auto t0 = Clock::now();
  EXPECT_FALSE(IsKIC(stub.Url()));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
  EXPECT_GE(took, 950);
  EXPECT_LT(took, 1600);
}

TEST(IsKICTest, OffAndBadAddressesMakeNoRequest) {
  for (const char* url : {"off", " OFF ", "Off", ""}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(IsKIC(url));
  }
  struct Case {
    const char* url;
    const char* error_part;
  };
  // Most rows fail on the address itself. The one with port 1 is well formed and fails only at
  // connecting, which relies on nothing listening there.
  const Case cases[] = {
      {"https://127.0.0.1/x", "http only"},       {"http://metadata.internal/x", "numeric address"},
      {"http://user@127.0.0.1/x", "credentials"}, {"http://127.0.0.1:99999/x", "port"},
      {"http://127.0.0.1:1/x", "dial"},           {"http://[::1/x", "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const HttpResult r = GetStringContents(c.url);
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
  }
}

TEST(IsKICTest, BodyOverTheCapIsAnError) {
  // The body starts with the wanted prefix and has no declared length, so the cap has to be
  // noticed while reading.
  StubServer stub(Reply(200, "kr-central-1" + std::string(kMaxBody, 'x'), false));
  const HttpResult r = GetStringContents(stub.Url());
  EXPECT_NE(r.error.find("too long"), std::string::npos) << r.error;
  // Here the size is announced in Content-Length and is one byte over the cap.
  StubServer declared(Reply(200, std::string(kMaxBody + 1, 'x')));
  EXPECT_FALSE(IsKIC(declared.Url()));
}

}  // namespace
}  // namespace vondle::openstack
