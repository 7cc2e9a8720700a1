/*
 * Packs configuration switches into two 64-bit words, one bit per switch, by OR-ing shifted
 * booleans. The position of a bit is its whole meaning to the reader of the word, so a position
 * must not move unless the reader changes with it. Both functions depend on nothing but the record
 * passed in.
 */
#include "app/agent/counter/shm_config_words.h"

namespace vondle::counter {

namespace {
// The shifted one is 64 bits wide because positions run up to 60; shifting a plain int that far
// would be undefined.
constexpr uint64_t Bit(bool on, int n) noexcept { return on ? (uint64_t{1} << n) : 0; }
}  // namespace

uint64_t BuildShmConfig(const agentconfig::Config& c) noexcept {
  const agentconfig::ConfPHP& p = c.ConfPHP;
  uint64_t w = Bit(true, 0);
  w |= Bit(c.Enabled, 1);
  w |= Bit(p.ExtErrorEnabled, 2);
  w |= Bit(p.ExtExceptionEnabled, 3);
  w |= Bit(c.TraceUserEnabled, 4);
  w |= Bit(c.TraceUserUsingIp, 5);
  w |= Bit(c.TraceUserSetCookie, 6);
  w |= Bit(p.ProfileMethodEnabled, 7);
  w |= Bit(p.ProfileMethodStackEnabled, 8);
  w |= Bit(p.ProfileInternalMethodEnabled, 9);
  w |= Bit(p.ProfileInternalMethodParamEnabled, 10);
  w |= Bit(c.ProfileHttpParameterEnabled, 11);
  w |= Bit(c.ProfileHttpHeaderEnabled, 12);
  w |= Bit(p.ProfileCompileFileEnabled, 13);
  w |= Bit(p.ProfileSessionEnabled, 14);
  w |= Bit(c.ActiveStatEnabled, 15);
  w |= Bit(c.MtraceEnabled, 16);
  // Client libraries, three bits each: return values, error information,
  // empty errors ignored.
  const bool groups[][3] = {
      {p.ProfileCurlReturnEnabled, p.ProfileCurlErrorInfoEnabled, p.ProfileCurlErrorIgnoreEmpty},
      {p.ProfileMysqlReturnEnabled, p.ProfileMysqlErrorInfoEnabled, p.ProfileMysqlErrorIgnoreEmpty},
      {p.ProfileMysqliReturnEnabled, p.ProfileMysqliErrorInfoEnabled,
       p.ProfileMysqliErrorIgnoreEmpty},
      {p.ProfilePDOReturnEnabled, p.ProfilePDOErrorInfoEnabled, p.ProfilePDOErrorIgnoreEmpty},
      {p.ProfilePgsqlReturnEnabled, p.ProfilePgsqlErrorInfoEnabled, p.ProfilePgsqlErrorIgnoreEmpty},
      {p.ProfileOci8ReturnEnabled, p.ProfileOci8ErrorInfoEnabled, p.ProfileOci8ErrorIgnoreEmpty},
      {p.ProfileMssqlReturnEnabled, p.ProfileMssqlErrorInfoEnabled, p.ProfileMssqlErrorIgnoreEmpty},
      {p.ProfileSqlsrvReturnEnabled, p.ProfileSqlsrvErrorInfoEnabled,
       p.ProfileSqlsrvErrorIgnoreEmpty},
      {p.ProfileRedisReturnEnabled, p.ProfileRedisErrorInfoEnabled, p.ProfileRedisErrorIgnoreEmpty},
      {p.ProfileCubridReturnEnabled, p.ProfileCubridErrorInfoEnabled,
       p.ProfileCubridErrorIgnoreEmpty},
  };
  // Row g, column i of the table lands on bit 17 + 3g + i. Redis is row 8, so its three switches
  // take bits 41, 42 and 43, and the ten rows end at bit 46, just below the fixed bit 47.
  // Inserting, removing or reordering a row moves the bits of the rows after it, and an eleventh
  // row would run into bits 47 and 48.
  int bit = 17;
  for (const auto& g : groups) {
    for (bool on : g) w |= Bit(on, bit++);
  }
  w |= Bit(c.TraceHttpClientIpHeaderKeyEnabled, 47);
  w |= Bit(p.ProfileSqlFetchEnabled, 48);
  // ODBC has the same three switches as the table's rows, but sits outside the table because its
  // bits do not follow on from bit 46.
  w |= Bit(p.ProfileOdbcReturnEnabled, 50);
  w |= Bit(p.ProfileOdbcErrorInfoEnabled, 51);
  w |= Bit(p.ProfileOdbcErrorIgnoreEmpty, 52);
  w |= Bit(c.UdpFlushStart, 53);
  w |= Bit(c.UdpFlushEnd, 54);
  w |= Bit(c.UdpFlushError, 55);
  w |= Bit(c.TraceUserAgentEnabled, 56);
  w |= Bit(c.TraceRefererEnabled, 57);
  w |= Bit(c.UdpProfileBaseTimeEnabled, 58);
  w |= Bit(c.UdpTraceIgnoreTimeEnabled, 59);
  w |= Bit(c.MtraceAutoInjectEnabled, 60);
  return w;
}

// Positions here are independent of those in the first word: the same number names a different
// switch in each. A new switch needs a position not yet used in this word, since OR would silently
// merge two switches that share one.
uint64_t BuildShmConfig1(const agentconfig::Config& c) noexcept {
  const agentconfig::ConfPHP& p = c.ConfPHP;
  uint64_t w = Bit(true, 0);
  w |= Bit(p.ProfileFileEnabled, 1);
  w |= Bit(p.ProfileFileReturnEnabled, 2);
  w |= Bit(p.ProfileFileWriteEnabled, 3);
  w |= Bit(p.ProfileFileWriteReturnEnabled, 4);
  w |= Bit(p.ProfileFileWriteRepeatCheckEnabled, 5);
  w |= Bit(p.ProfileFileReadEnabled, 6);
  w |= Bit(p.ProfileFileReadReturnEnabled, 7);
  w |= Bit(p.ProfileFileReadRepeatCheckEnabled, 8);
  w |= Bit(p.ExtTraceEnabled, 9);
  w |= Bit(p.ExtProfileEnabled, 10);
  w |= Bit(p.ExtProfileSqlEnabled, 11);
  w |= Bit(p.ExtProfileHttpcEnabled, 12);
  w |= Bit(p.ExtProfileSocketEnabled, 13);
  w |= Bit(c.ProfileSqlParamEnabled, 14);
  w |= Bit(c.ProfileSqlResourceEnabled, 15);
  w |= Bit(c.ProfileMethodResourceEnabled, 16);
  w |= Bit(c.ProfileHttpcResourceEnabled, 17);
  w |= Bit(c.ActiveStackEnabled, 18);
  w |= Bit(p.ExtActiveStackRespTimeEnabled, 19);
  w |= Bit(p.ExtActvieStackClockEnabled, 20);
  w |= Bit(p.ExtActiveStackShmTimeEnabled, 21);
  w |= Bit(p.ExtActiveStackExternalEnabled, 22);
  w |= Bit(p.ExtActiveStackInternalEnabled, 23);
  return w;
}

}  // namespace vondle::counter
