// The format texts that the agent's own log lines and errors are written
// in, with what Go's fmt prints for them.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "commonlib/util/gofmt/gofmt.h"

namespace vondle::gofmt {
namespace {

// The argument's C++ type matters as much as the verb. The bits C0000BB8 print as c0000bb8 when
// unsigned, but as a signed int32_t they are negative and print as a minus sign and the magnitude,
// 100000000 - C0000BB8 = 3ffff448. In the same way %08x turns a signed -1 into -0000001, the sign
// taking one of the eight places, while the unsigned FFFFFFFF fills all eight. %% takes no
// argument, and a '%' inside an argument, as in "% Processor Time", is copied and not read as a
// verb.
TEST(GoFormatLogTexts, TheAgentsOwnFormats) {
  // Passed to both %w and %v below; each prints the exception's what() text.
  const std::runtime_error exit3("exit status 3");
  struct Row {
    std::string got, want;
  } rows[] = {
      {Sprintf("%s [Error] %s %s\n", "2024/03/10 12:00:00", "[osinfo.init]", "boom"),
       "2024/03/10 12:00:00 [Error] [osinfo.init] boom\n"},
      {Sprintf("%s-%s-%s.log", "vondle", "boot", "20240310"), "vondle-boot-20240310.log"},
      {Sprintf("%s-%s.log", "vondle", "boot"), "vondle-boot.log"},
      {Sprintf("%s/error.log", "/opt/vondle"), "/opt/vondle/error.log"},
      {Sprintf("Shm config changed time=%d, reset=%v, flag=%b, flag1=%b, flag2=%b",
               int64_t{1710072000005}, true, 5, 0, uint8_t{255}),
       "Shm config changed time=1710072000005, reset=true, flag=101, flag1=0, flag2=11111111"},
      {Sprintf("PdhAddCounter Error %x", uint32_t{0xC0000BB8}), "PdhAddCounter Error c0000bb8"},
      {Sprintf("pdhOpen error %x", static_cast<int32_t>(0xC0000BB8)), "pdhOpen error -3ffff448"},
      {Sprintf("No Counter service_cnt=%d, service_resp=%d, apdex=%d, %d, %d, arrival=%d, %f, "
               "tps=%f, resp=%d",
               1, 2, 3, 4, 5, 6, 0.5f, 2.25, int64_t{7}),
       "No Counter service_cnt=1, service_resp=2, apdex=3, 4, 5, arrival=6, 0.500000, "
       "tps=2.250000, resp=7"},
      {Sprintf("command failed: %w\nOutput: %s", exit3, "out\n"),
       "command failed: exit status 3\nOutput: out\n"},
      {Sprintf("Failed to rename temporary file: %w", exit3),
       "Failed to rename temporary file: exit status 3"},
      {Sprintf("\\Processor(%d)\\%% Idle Time", 2), "\\Processor(2)\\% Idle Time"},
      {Sprintf("\\LogicalDisk(%s)\\%% Disk Time", "C:"), "\\LogicalDisk(C:)\\% Disk Time"},
      {Sprintf("\\\\%s(%s)\\\\%s", "Process", "w3wp", "% Processor Time"),
       "\\\\Process(w3wp)\\\\% Processor Time"},
      {Sprintf("Global\\VONDLE_SHM_%d", 4), "Global\\VONDLE_SHM_4"},
      {Sprintf("shm_key=%d, time=%d, cur=%d, resp=%d, read=%d,  %d %d %d %d %d \n", 1, 2, 3, 4, 5,
               6, 7, 8, 9, 10),
       "shm_key=1, time=2, cur=3, resp=4, read=5,  6 7 8 9 10 \n"},
      {Sprintf("Alloc = %v MiB\tTotalAlloc = %v MiB\tSys = %v MiB\tNumGC = %v\n", uint64_t{1},
               uint64_t{2}, uint64_t{3}, uint32_t{4}),
       "Alloc = 1 MiB\tTotalAlloc = 2 MiB\tSys = 3 MiB\tNumGC = 4\n"},
      {Sprintf("Loaded containerId from cgroup: %s, containerKey: %d", "abc", int32_t{-5}),
       "Loaded containerId from cgroup: abc, containerKey: -5"},
      {Sprintf("[isReset] statCount(%d) > max(%d), returning true", 9, 8),
       "[isReset] statCount(9) > max(8), returning true"},
      {Sprintf("OpenMutex failed (%v), creating new mutex: %s", exit3, "Global\\VONDLE_SEM_4"),
       "OpenMutex failed (exit status 3), creating new mutex: Global\\VONDLE_SEM_4"},
      {Sprintf("no processes found with the name '%s'", "w3wp"),
       "no processes found with the name 'w3wp'"},
      {Sprintf("Read Error %s\r\n stack=%s", "eof", "a\nb"), "Read Error eof\r\n stack=a\nb"},
      {Sprintf("KX003-01 Read Error size=%d, err=%s, ", 12, "short"),
       "KX003-01 Read Error size=12, err=short, "},
      {Sprintf("%s <%d>", "x", 5), "x <5>"},
      {Sprintf("%08x", int32_t{-1}), "-0000001"},
      {Sprintf("%08x", uint32_t{0xFFFFFFFF}), "ffffffff"},
      {Sprintf("ver %s, buildno %s\n", "0.1.0", "1"), "ver 0.1.0, buildno 1\n"},
  };
  // All the texts were already built when the table was initialised. EXPECT rather than ASSERT
  // lets the loop go on, so one run reports each row that differs.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

// Sprint has no format text: it writes its arguments one after another and decides on a blank at
// each boundary from the types on either side.
TEST(GoFormatLogTexts, JoinedLogValues) {
  // Println lines: a blank only where neither neighbour is a text.
  EXPECT_EQ(Sprint("openFile Recover ", std::runtime_error("denied")), "openFile Recover denied");
  // The exception is not a text, but its left neighbour is, and one text is enough to suppress the
  // blank. A caller who wants a gap has to put it in the text, as the line before does.
  EXPECT_EQ(Sprint("MemoryWin.init", std::runtime_error("boom")), "MemoryWin.initboom");
  // Of the three boundaries only 3|4 has no text on either side, so only it gets a blank.
  EXPECT_EQ(Sprint("size=", 3, 4, "x"), "size=3 4x");
  // The uint8_t prints as the number 7, not as the character with that code.
  EXPECT_EQ(Sprint(int64_t{1}, 2.5, true, uint8_t{7}), "1 2.5 true 7");
  EXPECT_EQ(Sprint("a\nb", "c"), "a\nbc");  // the log escapes, the joiner does not
}

}  // namespace
}  // namespace vondle::gofmt
