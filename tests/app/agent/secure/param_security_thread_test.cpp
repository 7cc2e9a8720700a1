// The tracer's threads hide parameters while the counter thread reloads the
// key: each call must use one key whole, the old or the new.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/secure/param_security.h"

namespace vondle::secure {
namespace {

TEST(ParamSecurityThreadTest, EncryptSeesOneKeyWholeDuringReloads) {
  char tmpl[] = "/tmp/vondle_paramsec_t_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path home = tmpl;
  // The keys have different lengths, 11 and 14, so a call mixing the bytes of one with the length
  // of the other would match neither repeated text.
  const std::string keys[2] = {"first-key-1", "the-second-key"};
  // Sets the modification time by hand: the second is fixed and the round is the nanosecond, so
  // two files written within one clock tick still have different times.
  auto write_key = [&](int i, long nsec) {
    std::ofstream(home / "security.conf", std::ios::trunc) << "paramkey = " << keys[i] << "\n";
    const timespec t[2] = {{1700000000, nsec}, {1700000000, nsec}};
    ::utimensat(AT_FDCWD, (home / "security.conf").c_str(), t, 0);
  };
  // The first key must be loaded before the readers start, or their first calls would be counted
  // as bad.
  write_key(0, 0);
  ParamSecurity ps(ParamSecurityOptions{home.string()});
  ps.Reload();

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // Zeros hide to the key itself, repeated.
      std::vector<uint8_t> buf(64);
      while (!stop.load()) {
        std::fill(buf.begin(), buf.end(), 0);
        uint8_t check = 0;
        ps.Encrypt(buf, check);
        const std::string got(buf.begin(), buf.end());
        bool whole = false;
        for (int k = 0; k < 2; ++k) {
          std::string want;
          while (want.size() < buf.size()) want += keys[k];
          want.resize(buf.size());
          whole |= got == want;
        }
        // With all-zero input the check byte has to stay 0 as well.
        if (!whole || check != 0) ++bad;
      }
    });
  }
  // Odd rounds write keys[1] and even ones keys[0], so round 200 leaves keys[0], the key expected
  // after the join.
  for (int round = 1; round <= 200; ++round) {
    write_key(round % 2, round);
    ps.Reload();
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(ps.Key()->key, keys[0]);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace vondle::secure
