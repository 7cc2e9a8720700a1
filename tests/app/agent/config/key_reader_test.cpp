/*
 * Resolves configuration keys from file text and the process environment, converts the text to
 * booleans, numbers, lists and sets, and checks the outcome. The lookup and getter tests put a
 * KeyReader straight over parsed Properties, while the others go through ConfigFromText and see
 * the same rules in finished config fields. The environment is shared by the whole process, so a
 * ConfigEnv is made and its variables set before a reader or config is built.
 */
#include "app/agent/config/key_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/agent/config/config.h"
#include "tests/support/app/config_env.h"

namespace vondle::agentconfig {
namespace {

// One row of the lookup table: the file text and variables that exist, the key asked for, and the
// text GetValue must return.
struct LookupCase {
  const char* name;
  // Types 4 and 21 put a prefix before the file key ("vondle." and "ombrelvix."); types 7 and 20
  // read the key as written.
  int32_t app_type;
  std::string file;
  std::map<std::string, std::string> env;
  bool use_env_first;
  std::string key;
  // An empty string stands both for a key found nowhere and for a key whose value is empty, since
  // GetValue returns the same text for the two.
  std::string want;
};

TEST(KeyReaderTest, LookupOrder) {
  const std::vector<LookupCase> cases = {
      {"file", 7, "vondle.server.host=h1", {}, false, "vondle.server.host", "h1"},
      {"file value trimmed", 7, "vondle.server.host=  h1  ", {}, false, "vondle.server.host", "h1"},
      {"file value expanded",
       7,
       "vondle.server.host=${base}\nbase=h0",
       {},
       false,
       "vondle.server.host",
       "h0"},
      {"key-named variable",
       7,
       "",
       {{"vondle.server.host", "h2"}},
       false,
       "vondle.server.host",
       "h2"},
      {"key-named variable in any case",
       7,
       "",
       {{"VONDLE.SERVER.HOST", " h2 "}},
       false,
       "vondle.server.host",
       "h2"},
      {"stand-in variable",
       7,
       "",
       {{"VONDLE_SERVER_HOST", " h3 "}},
       false,
       "vondle.server.host",
       "h3"},
      {"key-named variable before the stand-in",
       7,
       "",
       {{"vondle.server.host", "h2"}, {"VONDLE_SERVER_HOST", "h3"}},
       false,
       "vondle.server.host",
       "h2"},
      {"empty key-named variable falls to the stand-in",
       7,
       "",
       {{"vondle.server.host", ""}, {"VONDLE_SERVER_HOST", "h3"}},
       false,
       "vondle.server.host",
       "h3"},
      {"no stand-in for other keys",
       7,
       "",
       {{"VONDLE_PROFILE_BASETIME", "9"}},
       false,
       "profile_basetime",
       ""},
      {"file before the environment",
       7,
       "vondle.server.host=h1",
       {{"VONDLE_SERVER_HOST", "h3"}},
       false,
       "vondle.server.host",
       "h1"},
      {"environment first",
       7,
       "vondle.server.host=h1",
       {{"VONDLE_SERVER_HOST", "h3"}},
       true,
       "vondle.server.host",
       "h3"},
      {"environment first, empty environment",
       7,
       "vondle.server.host=h1",
       {},
       true,
       "vondle.server.host",
       "h1"},
      {"empty in the file hides the environment",
       7,
       "vondle.server.port=",
       {{"VONDLE_SERVER_PORT", "7000"}},
       false,
       "vondle.server.port",
       ""},
      {"type 4 reads the prefixed key",
       4,
       "accesskey=bare\nvondle.accesskey=pref",
       {},
       false,
       "accesskey",
       "pref"},
      {"type 4 ignores the bare file key", 4, "accesskey=bare", {}, false, "accesskey", ""},
      {"type 4 takes the bare variable",
       4,
       "accesskey=bare",
       {{"accesskey", "env"}},
       false,
       "accesskey",
       "env"},
      {"type 4 takes the stand-in",
       4,
       "accesskey=bare",
       {{"VONDLE_ACCESSKEY", "sv"}},
       false,
       "accesskey",
       "sv"},
      {"type 4 key already prefixed", 4, "vondle.name=n4", {}, false, "vondle.name", "n4"},
      {"type 21 prefix", 21, "ombrelvix.license=l21\nlicense=bare", {}, false, "license", "l21"},
      {"type 21 key already prefixed",
       21,
       "ombrelvix.server.host=o",
       {},
       false,
       "ombrelvix.server.host",
       "o"},
      {"type 20 has no prefix",
       20,
       "license=l20\nombrelvix.license=x",
       {},
       false,
       "license",
       "l20"},
      {"type 4 environment is never prefixed",
       4,
       "",
       {{"vondle.license", "wrong"}},
       false,
       "license",
       ""},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, because rows depend on what is not set: a VONDLE_SERVER_HOST=h3 left
    // by "environment first" would turn the h1 of the next row into h3.
    testing::ConfigEnv env;
    for (const auto& [n, v] : c.env) env.Set(n, v);
    const config::Properties props = config::Properties::Parse(c.file);
    KeyReader r(props, c.app_type, false);
    // Has to come before GetValue, which picks its source by this switch.
    r.SetUseEnvFirst(c.use_env_first);
    EXPECT_EQ(r.GetValue(c.key), c.want);
  }
}

// use_env_first is itself read from the file first, and then decides the
// other keys; an empty file value takes the default even where the
// environment sets the key.
TEST(KeyReaderTest, UseEnvFirstAndEmptyValuesThroughTheApply) {
  testing::ConfigEnv env;
  env.Set("VONDLE_USE_ENV_FIRST", "true");
  env.Set("VONDLE_SERVER_HOST", "envhost");
  env.Set("VONDLE_SERVER_PORT", "7000");
  // The file's false beats the variable's true, so the host comes from the file. The port is
  // absent from the file and still falls through to the variable, 7000.
  auto c = ConfigFromText("use_env_first=false\nvondle.server.host=filehost\n");
  EXPECT_FALSE(c->UseEnvFirst);
  EXPECT_EQ(c->VondleHost, std::vector<std::string>{"filehost"});
  EXPECT_EQ(c->VondlePort, 7000);

  c = ConfigFromText("use_env_first=true\nvondle.server.host=filehost\nvondle.server.port=\n");
  EXPECT_TRUE(c->UseEnvFirst);
  EXPECT_EQ(c->VondleHost, std::vector<std::string>{"envhost"});
  EXPECT_EQ(c->VondlePort, 7000) << "environment first reaches past an empty file value";

  env.Set("VONDLE_USE_ENV_FIRST", "false");
  // VONDLE_SERVER_PORT still holds 7000 here, so 6600 proves that the empty file value stopped the
  // search before the environment.
  c = ConfigFromText("vondle.server.port=\n");
  EXPECT_EQ(c->VondlePort, 6600) << "empty in the file means the default";
  // Without the file key the environment decides use_env_first.
  env.Set("VONDLE_USE_ENV_FIRST", "true");
  c = ConfigFromText("vondle.server.host=filehost\n");
  EXPECT_TRUE(c->UseEnvFirst);
  EXPECT_EQ(c->VondleHost, std::vector<std::string>{"envhost"});
}

TEST(KeyReaderTest, Getters) {
  testing::ConfigEnv env;
  const config::Properties p = config::Properties::Parse(
      "b1=1\nb2=T\nb3=True\nb4=yes\nb5=FALSE\nb6=f\nb7=tRUE\n"
      "i1=42\ni2=-7\ni3=+5\ni4=2147483648\ni5=12a\ni6= 9 \ni7=0x10\n"
      "l1=9223372036854775807\nl2=9223372036854775808\n"
      "f1=1.5\nf2=+2.25\nf3=-0.5\nf4=abc\nf5=1e40\nf6=3e-2\nf7=1.5f\n"
      "s1= a, ,b ,,\ns2=10.0.0.1/10.0.0.2\ns3=host:6601\ns4=\n"
      "n1=1, x, 3,,-4\nh1=ab, ,b\nc1=a,, b ,a\nt1=x, y ,,x\n");
  KeyReader r(p, 7, false);
  struct BoolCase {
    const char* key;
    bool def;
    bool want;
  };
  // b4 is listed with both defaults to show that unknown text such as "yes" yields the default,
  // not false. The mixed-case "tRUE" is not accepted as true either.
  for (const BoolCase& c : std::vector<BoolCase>{{"b1", false, true},
                                                 {"b2", false, true},
                                                 {"b3", false, true},
                                                 {"b4", false, false},
                                                 {"b4", true, true},
                                                 {"b5", true, false},
                                                 {"b6", true, false},
                                                 {"b7", false, false},
                                                 {"absent", true, true}}) {
    EXPECT_EQ(r.GetBoolean(c.key, c.def), c.want) << c.key;
  }
  EXPECT_EQ(r.GetInt("i1", 0), 42);
  EXPECT_EQ(r.GetInt("i2", 0), -7);
  EXPECT_EQ(r.GetInt("i3", 0), 5);
  EXPECT_EQ(r.GetInt("i4", 11), 11) << "does not fit 32 bits";
  EXPECT_EQ(r.GetInt("i5", 11), 11);
  EXPECT_EQ(r.GetInt("i6", 11), 9) << "values are trimmed";
  EXPECT_EQ(r.GetInt("i7", 11), 11) << "decimal only";
  // The same text that GetInt refused: 2147483648 is one above the 32-bit maximum but fits 64
  // bits.
  EXPECT_EQ(r.GetLong("i4", 0), 2147483648LL);
  EXPECT_EQ(r.GetLong("l1", 0), INT64_MAX);
  // One above INT64_MAX, so the default 3 comes back instead of a wrapped or clamped number.
  EXPECT_EQ(r.GetLong("l2", 3), 3);
  EXPECT_FLOAT_EQ(r.GetFloat("f1", 0), 1.5f);
  EXPECT_FLOAT_EQ(r.GetFloat("f2", 0), 2.25f);
  EXPECT_FLOAT_EQ(r.GetFloat("f3", 0), -0.5f);
  EXPECT_FLOAT_EQ(r.GetFloat("f4", 0.75f), 0.75f);
  // 1e40 is beyond the float maximum of about 3.4e38 and must give the default, not infinity.
  EXPECT_FLOAT_EQ(r.GetFloat("f5", 0.75f), 0.75f) << "out of single-precision range";
  EXPECT_FLOAT_EQ(r.GetFloat("f6", 0), 0.03f);
  EXPECT_FLOAT_EQ(r.GetFloat("f7", 0.75f), 0.75f);

  // Empty pieces are dropped before trimming, so the piece holding one space survives as "" while
  // the two empty ones at the end vanish.
  EXPECT_EQ(r.GetStringArray("s1", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(r.GetStringArray("s2", "/:,"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // The second argument is a set of single-character separators, not one string, so a port written
  // after a host becomes a list entry of its own.
  EXPECT_EQ(r.GetStringArray("s3", "/:,"), (std::vector<std::string>{"host", "6601"}));
  EXPECT_TRUE(r.GetStringArray("s4", ",").empty());
  // The default text is used for a key that is present but empty, and is split and trimmed like a
  // file value.
  EXPECT_EQ(r.GetStringArrayDef("s4", ",", "PATCH, HEAD"),
            (std::vector<std::string>{"PATCH", "HEAD"}));
  EXPECT_TRUE(r.GetStringArrayDef("s4", ",", "").empty());

  // Pieces that are not numbers, here "x" and the empty one, are skipped without spoiling the
  // rest.
  EXPECT_EQ(r.GetIntSet("n1", "", ","), (IntSet{1, 3, -4}));
  EXPECT_EQ(r.GetIntSet("absent", "5,6", ","), (IntSet{5, 6}));
  // 31-hashes worked out by hand: "ab" = 97 * 31 + 98, "b" = 98.
  EXPECT_EQ(r.GetStringHashCodeSet("h1", "", ","), (IntSet{3105, 98}));
  // CRC-32 (IEEE) of "a" is 0xE8B7BE43 and of "b" 0x71BEEFF9.
  EXPECT_EQ(r.ToHashSet("c1", ""),
            (IntSet{static_cast<int32_t>(0xE8B7BE43u), static_cast<int32_t>(0x71BEEFF9u)}));
  EXPECT_EQ(r.ToStringSet("t1", ""), (TextSet{"x", "y"}));
  EXPECT_EQ(r.ToStringSet("absent", "CounterPack1"), (TextSet{"CounterPack1"}));
}

TEST(KeyReaderTest, IsIgnoreTraceAndInArray) {
  testing::ConfigEnv env;
  auto c = ConfigFromText("trace_ignore_url_set=/a, /b\ntrace_ignore_url_prefix=/static\n");
  EXPECT_EQ(c->TraceIgnoreUrlSet.size(), 2u);
  EXPECT_TRUE(c->IsIgnoreTrace(0, "/static/app.js"));
  // The prefix must stand at the start of the URL; containing it further on is not enough.
  EXPECT_FALSE(c->IsIgnoreTrace(0, "/api/static"));
  c = ConfigFromText("trace_ignore_url_set=a\ntrace_ignore_url_prefix=\n");
  // The set is matched by the hash the caller passes, not by the URL: /x is ignored because the
  // hash is that of "a", the single entry.
  EXPECT_TRUE(c->IsIgnoreTrace(static_cast<int32_t>(0xE8B7BE43u), "/x"));
  EXPECT_FALSE(c->IsIgnoreTrace(static_cast<int32_t>(0x71BEEFF9u), "/x"));
  // By plain string logic an empty URL starts with an empty prefix, so the prefix check must not
  // run while the prefix is empty.
  EXPECT_FALSE(c->IsIgnoreTrace(0, "")) << "an empty prefix matches nothing";

  const std::vector<std::string> methods{"PATCH", " options ", "HEAD"};
  // Case and outer spaces are ignored on both sides: " Options" meets " options ".
  EXPECT_TRUE(InArray(" Options", methods));
  EXPECT_TRUE(InArray("patch", methods));
  EXPECT_FALSE(InArray("GET", methods));
}

}  // namespace
}  // namespace vondle::agentconfig
