#include "commonlib/lang/pack/udp/dbc_mask.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/pack/udp/udp_db_con_pool_pack.h"
#include "commonlib/lang/pack/udp/udp_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_dbc_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_httpc_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_httpc_start_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_result_set_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_param_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_end_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_start_pack.h"
#include "commonlib/util/hash/hash.h"
#include "fuzz/conn_text_gen.h"

namespace vondle::udp {
namespace {

using namespace std::string_literals;

// One connection text: the masked text expected, the secrets of which no
// three bytes may survive, and the settings that must survive byte for
// byte.
struct Row {
  std::string form;
  std::string in;
  std::string want;
  std::vector<std::string> secrets;
  std::vector<std::string> kept;
};

std::string Repeat(std::string_view unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> r = {
        // ";"-separated settings (ODBC, ADO, JDBC property lists).
        {"semi",
         "Password=S3cr;Server=db1;Database=x",
         "Password=#;Server=db1;Database=x",
         {"S3cr"},
         {"Server=db1", "Database=x"}},
        {"semi",
         "Server=db1;User Id=app;Password=S3cr et;Database=x",
         "Server=db1;User Id=app;Password=#;Database=x",
         {"S3cr et"},
         {"User Id=app"}},
        {"semi",
         "server = db1 ; pwd = S3cr ; uid = sa",
         "server = db1 ; pwd = # ; uid = sa",
         {"S3cr"},
         {"server = db1 ", " uid = sa"}},
        {"semi",
         "Data Source=db;PassWord=a S3 cr;",
         "Data Source=db;PassWord=#;",
         {"a S3 cr"},
         {"Data Source=db;"}},
        {"semi",
         "Server=db1; Password=S3cr; Database=x",
         "Server=db1; Password=#; Database=x",
         {"S3cr"},
         {"Server=db1; ", "; Database=x"}},
        {"semi",
         "mysql:host=localhost;dbname=test;password=S3cr",
         "mysql:host=localhost;dbname=test;password=#",
         {"S3cr"},
         {"dbname=test"}},
        {"semi",
         "jdbc:sqlserver://db1:1433;databaseName=x;user=app;password=S3cr;encrypt=true",
         "jdbc:sqlserver://db1:1433;databaseName=x;user=app;password=#;encrypt=true",
         {"S3cr"},
         {"jdbc:sqlserver://db1:1433;", ";encrypt=true"}},
        {"semi", "Password=S3cr;User Id=app", "Password=#;User Id=app", {"S3cr"}, {"User Id=app"}},
        {"semi",
         "Server=db1;Password=S3cr=x=;Database=x",
         "Server=db1;Password=#;Database=x",
         {"S3cr=x="},
         {"Database=x"}},
        {"semi",
         "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=x.mdb;Jet OLEDB:Database Password=S3cr;"
         "Mode=Share",
         "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=x.mdb;Jet OLEDB:Database Password=#;"
         "Mode=Share",
         {"S3cr"},
         {"Data Source=x.mdb;", ";Mode=Share"}},
        // Quotes: doubled quotes escape, backslashes do not.
        {"semi quoted",
         "Server=db;Password=\"a;S3cr=c\";Database=x",
         "Server=db;Password=#;Database=x",
         {"a;S3cr=c"},
         {"Database=x"}},
        {"semi quoted",
         "Server=db;Password='it''s;S3cr';Database=x",
         "Server=db;Password=#;Database=x",
         {"it''s;S3cr"},
         {"Database=x"}},
        {"semi quoted",
         "Password='a\\''b;S3cr';Server=x",
         "Password=#;Server=x",
         {"b;S3cr"},
         {"Server=x"}},
        {"semi quoted",
         "Server=db;Password='it''s;x'S3cr;Database=x",
         "Server=db;Password=#;Database=x",
         {"S3cr"},
         {"Database=x"}},
        {"semi quoted",
         "Server=db;Password=\"unclosed;S3cr=x",
         "Server=db;Password=#",
         {"S3cr"},
         {"Server=db;"}},
        {"semi quoted",
         "\"Password\"=\"S3cr\";\"Server\"=\"db1\"",
         "\"Password\"=#;\"Server\"=\"db1\"",
         {"S3cr"},
         {"\"Server\"=\"db1\""}},
        // Braces escape "}" only by doubling it.
        {"semi braced",
         "Driver={SQL Driver 17};Server=x;UID=u;PWD={a;b}}S3cr};Database=y",
         "Driver={SQL Driver 17};Server=x;UID=u;PWD=#;Database=y",
         {"a;b}}S3cr"},
         {"Driver={SQL Driver 17}", "Database=y"}},
        {"semi braced", "PWD={\\}};S3cr};Server=x", "PWD=#;Server=x", {"S3cr"}, {"Server=x"}},
        {"semi braced", "PWD={unclosed;S3cr=x", "PWD=#", {"S3cr"}, {}},
        // Secrets inside the quoted value of another setting.
        {"semi nested",
         "metadata=res://*/M.csdl;provider=System.Data.SqlClient;provider connection "
         "string=\"data source=.;initial catalog=x;user id=sa;password=S3cr;"
         "MultipleActiveResultSets=True\"",
         "metadata=res://*/M.csdl;provider=System.Data.SqlClient;provider connection "
         "string=\"data source=.;initial catalog=x;user id=sa;password=#;"
         "MultipleActiveResultSets=True\"",
         {"S3cr"},
         {"MultipleActiveResultSets=True\""}},
        {"semi nested",
         "Extended Properties='User=a;Password=S3cr';Server=x",
         "Extended Properties='User=a;Password=#';Server=x",
         {"S3cr"},
         {"';Server=x"}},
        // Empty values stay empty.
        {"empty", "Server=db1;Password=;Database=x", "Server=db1;Password=;Database=x", {}, {}},
        {"empty", "Password=\"\";Server=db", "Password=\"\";Server=db", {}, {}},
        {"empty", "Server=x;Password='';Database=y", "Server=x;Password='';Database=y", {}, {}},
        {"empty", "host=db1 password='' port=5432", "host=db1 password='' port=5432", {}, {}},
        {"empty", "Password={};Server=x", "Password={};Server=x", {}, {}},
        // Keys that end in a password word.
        {"suffix",
         "Server=db1;OldPassword=S3cr;MyPwd=Zq9x",
         "Server=db1;OldPassword=#;MyPwd=#",
         {"S3cr", "Zq9x"},
         {"Server=db1;"}},
        {"suffix",
         "Server=db1;trustCertificateKeyStorePassword=S3cr;x=1",
         "Server=db1;trustCertificateKeyStorePassword=#;x=1",
         {"S3cr"},
         {";x=1"}},
        {"suffix",
         "host=db1 sslpassword=S3cr sslmode=verify-full",
         "host=db1 sslpassword=# sslmode=verify-full",
         {"S3cr"},
         {"sslmode=verify-full"}},
        {"suffix", "a=b&mypassword=S3cr", "a=b&mypassword=#", {"S3cr"}, {"a=b&"}},
        {"suffix",
         "Application Name=password=S3cr",
         "Application Name=password=#",
         {"S3cr"},
         {"Application Name="}},
        // Blank-separated settings (libpq style).
        {"blank",
         "host=db1 user=app password=S3cr dbname=x",
         "host=db1 user=app password=# dbname=x",
         {"S3cr"},
         {"host=db1 user=app ", " dbname=x"}},
        {"blank",
         "host=db1 PASSWORD = S3cr port=5432",
         "host=db1 PASSWORD = # port=5432",
         {"S3cr"},
         {" port=5432"}},
        {"blank",
         "host=db password='a b\\' S3cr' port=1",
         "host=db password=# port=1",
         {"a b\\' S3cr"},
         {" port=1"}},
        {"blank",
         "host=db password='a;S3cr' port=1",
         "host=db password=# port=1",
         {"a;S3cr"},
         {" port=1"}},
        {"blank", "password=;S3cr host=db1", "password=# host=db1", {";S3cr"}, {" host=db1"}},
        // A ";" inside the first value of a blank list, one setting after it.
        {"blank", "password=Zq;X9s host=db1", "password=# host=db1", {"Zq;X9s"}, {" host=db1"}},
        {"blank", "password=Zq;X9s  host=db1", "password=#  host=db1", {"Zq;X9s"}, {"  host=db1"}},
        // The same shape with a spaced key of ";" lists stays a ";" list.
        {"semi",
         "Password=S3cr;Data Source=db1",
         "Password=#;Data Source=db1",
         {"S3cr"},
         {";Data Source=db1"}},
        {"semi", "pwd=S3cr;user  ID=sa", "pwd=#;user  ID=sa", {"S3cr"}, {";user  ID=sa"}},
        {"blank",
         "host=db1 options=-csearch_path=a;b password=S3cr port=5432",
         "host=db1 options=-csearch_path=a;b password=# port=5432",
         {"S3cr"},
         {"options=-csearch_path=a;b ", " port=5432"}},
        {"blank",
         "host=db1 password=S3cr;Zq port=5432",
         "host=db1 password=# port=5432",
         {"S3cr;Zq"},
         {" port=5432"}},
        {"blank",
         "password=S3cr;Zq=1 host=db1",
         "password=# host=db1",
         {"S3cr;Zq=1"},
         {" host=db1"}},
        {"blank",
         "host=db1 password=S3\\ cr port=5",
         "host=db1 password=# port=5",
         {"S3\\ cr"},
         {" port=5"}},
        {"blank",
         "dbname=x password={S3 cr} port=1",
         "dbname=x password=# port=1",
         {"S3 cr"},
         {" port=1"}},
        {"blank",
         "host=db1\tpassword=S3cr\tport=5",
         "host=db1\tpassword=#\tport=5",
         {"S3cr"},
         {"\tport=5"}},
        {"blank",
         "host=db1 password=S3cr\nport=5",
         "host=db1 password=#\nport=5",
         {"S3cr"},
         {"\nport=5"}},
        {"blank",
         "host=db1 password= S3cr port=5",
         "host=db1 password= # port=5",
         {"S3cr"},
         {" port=5"}},
        {"blank",
         "host=db1 options='-c a=b;c' password=S3cr;x port=5",
         "host=db1 options='-c a=b;c' password=# port=5",
         {"S3cr;x"},
         {"options='-c a=b;c' "}},
        // URLs with a scheme: the secret runs to the last "@" before "/".
        {"url",
         "postgres://app:S3cr@db1:5432/orders",
         "postgres://app:#@db1:5432/orders",
         {"S3cr"},
         {"postgres://app:", "@db1:5432/orders"}},
        {"url",
         "postgres://app:Zq;X9s@db1/app",
         "postgres://app:#@db1/app",
         {"Zq;X9s"},
         {"@db1/app"}},
        {"url",
         "jdbc:mysql://app:S3cr@db1/x?useSSL=true",
         "jdbc:mysql://app:#@db1/x?useSSL=true",
         {"S3cr"},
         {"?useSSL=true"}},
        {"url", "mongodb://a:S3cr@h1,h2/x", "mongodb://a:#@h1,h2/x", {"S3cr"}, {"@h1,h2/x"}},
        {"url",
         "mongodb+srv://app:S3cr@cluster0.example.net/?retryWrites=true&w=majority",
         "mongodb+srv://app:#@cluster0.example.net/?retryWrites=true&w=majority",
         {"S3cr"},
         {"retryWrites=true&w=majority"}},
        {"url",
         "redis://:S3cr@cache1:6379/0",
         "redis://:#@cache1:6379/0",
         {"S3cr"},
         {"@cache1:6379/0"}},
        {"url",
         "amqp://app:S3?c#r@mq1/vhost",
         "amqp://app:#@mq1/vhost",
         {"S3?c#r"},
         {"@mq1/vhost"}},
        {"url", "postgres://app:S3@cr@db1/x", "postgres://app:#@db1/x", {"S3@cr"}, {"@db1/x"}},
        {"url",
         "Server=tcp://u:S3cr@h;Password=Zq9x",
         "Server=tcp://u:#@h;Password=#",
         {"S3cr", "Zq9x"},
         {"Server=tcp://u:"}},
        {"url",
         "https://user:S3cr@api.example.com/v1?x=1",
         "https://user:#@api.example.com/v1?x=1",
         {"S3cr"},
         {"@api.example.com/v1?x=1"}},
        {"url", "postgres://app@db1/x", "postgres://app@db1/x", {}, {}},
        {"url",
         "mongodb://db1?password=Q:X9@Z",
         "mongodb://db1?password=#",
         {"Q:X9@Z"},
         {"mongodb://db1?"}},
        // URLs without a scheme: a leading "user:secret@".
        {"url without scheme",
         "app:S3cr@tcp(db1:3306)/app?parseTime=true",
         "app:#@tcp(db1:3306)/app?parseTime=true",
         {"S3cr"},
         {"@tcp(db1:3306)/app?parseTime=true"}},
        {"url without scheme",
         "app:S3cr@db1:5432/app?sslmode=require",
         "app:#@db1:5432/app?sslmode=require",
         {"S3cr"},
         {"@db1:5432/app?sslmode=require"}},
        {"url without scheme",
         "app:S3cr@unix(/tmp/mysql.sock)/app",
         "app:#@unix(/tmp/mysql.sock)/app",
         {"S3cr"},
         {"@unix(/tmp/mysql.sock)/app"}},
        {"url without scheme",
         "app:S3@cr@db1/orders",
         "app:#@db1/orders",
         {"S3@cr"},
         {"@db1/orders"}},
        // Query parameters: a value ends at "&" or "#".
        {"query",
         "jdbc:mysql://db1/x?user=app&password=S3cr",
         "jdbc:mysql://db1/x?user=app&password=#",
         {"S3cr"},
         {"?user=app&"}},
        {"query",
         "jdbc:postgresql://db/x?password=Zq;X9s&ssl=1",
         "jdbc:postgresql://db/x?password=#&ssl=1",
         {"Zq;X9s"},
         {"&ssl=1"}},
        {"query",
         "mongodb://u:S3cr@h/x?authSource=admin&password=Zq9x",
         "mongodb://u:#@h/x?authSource=admin&password=#",
         {"S3cr", "Zq9x"},
         {"authSource=admin&"}},
        {"query", "db?password='a&S3cr'&ssl=1", "db?password=#&ssl=1", {"a&S3cr"}, {"&ssl=1"}},
        {"query",
         "https://h/login?user=a&pwd=S3 cr#top",
         "https://h/login?user=a&pwd=##top",
         {"S3 cr"},
         {"#top"}},
        // The slash form.
        {"slash",
         "scott/S3cr@db1:1521/ORCL",
         "scott/#@db1:1521/ORCL",
         {"S3cr"},
         {"scott/", "@db1:1521/ORCL"}},
        {"slash",
         "jdbc:oracle:thin:scott/S3cr@db1:1521:ORCL",
         "jdbc:oracle:thin:scott/#@db1:1521:ORCL",
         {"S3cr"},
         {"jdbc:oracle:thin:scott/"}},
        {"slash",
         "url=jdbc:oracle:thin:scott/S3cr@//db1:1521/svc;x=1",
         "url=jdbc:oracle:thin:scott/#@//db1:1521/svc;x=1",
         {"S3cr"},
         {"@//db1:1521/svc;x=1"}},
        {"slash", "scott/\"S3 cr\"@db1", "scott/#@db1", {"S3 cr"}, {"@db1"}},
        {"slash", "sqlplus scott/S3cr@db1", "sqlplus scott/#@db1", {"S3cr"}, {"sqlplus scott/"}},
        {"slash", "jdbc:oracle:thin:@db1:1521:ORCL", "jdbc:oracle:thin:@db1:1521:ORCL", {}, {}},
        {"slash", "Data Source=db1/orcl", "Data Source=db1/orcl", {}, {}},
        // Keys after bytes that cannot belong to a key.
        {"boundary", "opts=(password=S3cr)", "opts=(password=#", {"S3cr"}, {"opts=("}},
        {"boundary",
         "--password=S3cr --host=db1",
         "--password=# --host=db1",
         {"S3cr"},
         {" --host=db1"}},
        {"boundary",
         "spring.datasource.password=S3cr",
         "spring.datasource.password=#",
         {"S3cr"},
         {"spring.datasource."}},
        {"boundary", "x\0password=S3cr"s, "x\0password=#"s, {"S3cr"}, {"x\0"s}},
        {"boundary",
         "host=db1 \xC2\xA0password=S3cr port=5",
         "host=db1 \xC2\xA0password=# port=5",
         {"S3cr"},
         {" port=5"}},
        {"boundary",
         "\xEF\xBB\xBFPassword=S3cr;Server=x",
         "\xEF\xBB\xBFPassword=#;Server=x",
         {"S3cr"},
         {";Server=x"}},
        // Texts without secrets come back as they were.
        {"none",
         "Server=db1;Database=x;Integrated Security=true",
         "Server=db1;Database=x;Integrated Security=true",
         {},
         {}},
        {"none", "password", "password", {}, {}},
        {"none", "", "", {}, {}},
        {"none",
         "Access denied for user 'app'@'10.0.0.1' (using password: YES)",
         "Access denied for user 'app'@'10.0.0.1' (using password: YES)",
         {},
         {}},
        {"none",
         "FATAL: password authentication failed for user \"app\"",
         "FATAL: password authentication failed for user \"app\"",
         {},
         {}},
        {"none",
         "https://shop.example.com:8443/cart?id=5",
         "https://shop.example.com:8443/cart?id=5",
         {},
         {}},
        // Texts that are not UTF-8.
        {"bytes",
         "Server=\xff\xfe;Password=S3\xe9\x80"
         "cr;Database=\x80",
         "Server=\xff\xfe;Password=#;Database=\x80",
         {"S3\xe9\x80"
          "cr"},
         {"Server=\xff\xfe;", ";Database=\x80"}},
    };
    // Very long texts.
    const std::string many = Repeat("Server=db1;", 4000);
    r.push_back({"long",
                 many + "Password=S3cr;Database=x",
                 many + "Password=#;Database=x",
                 {"S3cr"},
                 {";Database=x"}});
    const std::string value = Repeat("S3cr", 10000);
    r.push_back({"long",
                 "host=db1 password=" + value + " port=5",
                 "host=db1 password=# port=5",
                 {value},
                 {" port=5"}});
    r.push_back({"long", Repeat("p", 40000), Repeat("p", 40000), {}, {}});
    return r;
  }();
  return rows;
}

// Counts the places where w stands in s.
size_t Count(std::string_view s, std::string_view w) {
  size_t n = 0;
  for (size_t at = s.find(w); at != std::string_view::npos; at = s.find(w, at + 1)) ++n;
  return n;
}

// Checks that no three bytes in a row of a secret of row survive in out,
// the masked form of source (row.in, or a text that quotes it), beyond those
// that the text around the secrets holds by itself; and that every kept
// setting is in out as written.
void ExpectMasked(const Row& row, std::string_view source, std::string_view out,
                  std::string_view where) {
  std::string around(source);
  for (const std::string& secret : row.secrets) {
    for (size_t at = around.find(secret); at != std::string::npos; at = around.find(secret, at)) {
      around.replace(at, secret.size(), "\x01");
    }
  }
  for (const std::string& secret : row.secrets) {
    for (size_t i = 0; i + 3 <= secret.size(); ++i) {
      const std::string_view w = std::string_view(secret).substr(i, 3);
      EXPECT_LE(Count(out, w), Count(around, w))
          << where << ": \"" << w << "\" of a secret survives in " << out << " (from " << source
          << ")";
    }
  }
  for (const std::string& kept : row.kept) {
    EXPECT_NE(out.find(kept), std::string_view::npos)
        << where << ": \"" << kept << "\" lost in " << out << " (from " << source << ")";
  }
}

void ExpectNoSecret(const Row& row, std::string_view source, std::string_view out,
                    std::string_view where) {
  Row secrets_only = row;
  secrets_only.kept.clear();
  ExpectMasked(secrets_only, source, out, where);
}

TEST(MaskDbcPasswordTest, TableOfConnectionTexts) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.form + ": " + row.in.substr(0, 80));
    std::string s = row.in;
    EXPECT_EQ(MaskDbcPassword(s), row.in != row.want);
    EXPECT_EQ(s, row.want);
    ExpectMasked(row, row.in, s, "text");
    std::string again = s;
    EXPECT_FALSE(MaskDbcPassword(again));
    EXPECT_EQ(again, s);
    // The buffer form gives the same bytes.
    std::string buf = row.in;
    buf.resize(MaskDbcPassword(buf.data(), buf.size()));
    EXPECT_EQ(buf, row.want);
  }
}

template <class P>
UdpPackPtr Through(int32_t ver, const std::function<void(P&)>& fill) {
  P w;
  w.Ver = ver;
  fill(w);
  io::DataOutputX out;
  w.Write(out);
  return ToPack(P::kPackType, ver, out.ToByteArray());
}

// Every pack family that carries a connection text masks it on its way in,
// in every layout family.
TEST(MaskDbcPasswordTest, TableThroughEveryPack) {
  const std::string prefix = "cannot connect with '";
  const std::string suffix = "': timeout";
  for (const Row& row : Rows()) {
    if (row.in.size() > 0xFFFF - prefix.size() - suffix.size()) continue;
    SCOPED_TRACE(row.form + ": " + row.in.substr(0, 80));
    const std::string message = prefix + row.in + suffix;
    for (int32_t ver : {10105, 10111, 20102, 30001, 40001, 50100, 60100}) {
      SCOPED_TRACE(ver);
      const bool errors = FamilyOf(ver) == Family::F50 || FamilyOf(ver) == Family::F30 ||
                          FamilyOf(ver) == Family::F10;
      {
        UdpPackPtr p = Through<UdpTxSqlPack>(ver, [&](UdpTxSqlPack& w) {
          w.Dbc = row.in;
          w.ErrorMessage = message;
        });
        const auto* q = PackAs<UdpTxSqlPack>(p);
        EXPECT_EQ(q->Dbc, row.want);
        if (errors) {
          ExpectMasked(row, message, q->ErrorMessage, "sql error message");
          EXPECT_EQ(q->ErrorMessage.substr(0, prefix.size()), prefix);
        }
        ExpectMasked(row, row.in, q->ToString(), "sql diagnostic text");
      }
      {
        UdpPackPtr p = Through<UdpTxSqlParamPack>(ver, [&](UdpTxSqlParamPack& w) {
          w.Dbc = row.in;
          w.ErrorMessage = message;
        });
        const auto* q = PackAs<UdpTxSqlParamPack>(p);
        EXPECT_EQ(q->Dbc, row.want);
        ExpectMasked(row, message, q->ErrorMessage, "sql-param error message");
      }
      {
        UdpPackPtr p = Through<UdpTxDbcPack>(ver, [&](UdpTxDbcPack& w) {
          w.Dbc = row.in;
          w.ErrorMessage = message;
        });
        const auto* q = PackAs<UdpTxDbcPack>(p);
        EXPECT_EQ(q->Dbc, row.want);
        if (errors) ExpectMasked(row, message, q->ErrorMessage, "connection error message");
      }
      {
        UdpPackPtr p =
            Through<UdpTxResultSetPack>(ver, [&](UdpTxResultSetPack& w) { w.Dbc = row.in; });
        EXPECT_EQ(PackAs<UdpTxResultSetPack>(p)->Dbc, row.want);
      }
      {
        UdpPackPtr p = Through<UdpTxHttpcPack>(ver, [&](UdpTxHttpcPack& w) { w.Url = row.in; });
        const auto* q = PackAs<UdpTxHttpcPack>(p);
        EXPECT_EQ(q->Url, row.want);
        // The URL record drops user information; no secret is left in it.
        ExpectNoSecret(row, row.in, q->HttpcURL->Url, "call URL record");
      }
      {
        UdpPackPtr p =
            Through<UdpTxHttpcStartPack>(ver, [&](UdpTxHttpcStartPack& w) { w.Url = row.in; });
        const auto* q = PackAs<UdpTxHttpcStartPack>(p);
        EXPECT_EQ(q->Url, row.want);
        EXPECT_EQ(q->UrlHash, hash::HashStr(row.want));
      }
      if (row.in.size() <= HTTP_REF_MAX_SIZE) {  // the start pack's writer cuts longer texts
        UdpPackPtr p = Through<UdpTxStartPack>(ver, [&](UdpTxStartPack& w) {
          w.Host = row.in;
          w.Ref = row.in;
        });
        const auto* q = PackAs<UdpTxStartPack>(p);
        EXPECT_EQ(q->Host, row.want);
        EXPECT_EQ(q->Ref, row.want);
        ExpectNoSecret(row, row.in, q->RefererURL->Url, "referrer URL record");
      }
      if (FamilyOf(ver) != Family::F40) {
        UdpPackPtr p = Through<UdpTxStartEndPack>(ver, [&](UdpTxStartEndPack& w) {
          w.Host = row.in;
          w.Ref = row.in;
        });
        const auto* q = PackAs<UdpTxStartEndPack>(p);
        EXPECT_EQ(q->Host, row.want);
        EXPECT_EQ(q->Ref, row.want);
        UdpPackPtr e = Through<UdpTxEndPack>(ver, [&](UdpTxEndPack& w) {
          w.Host = row.in;
          w.Uri = "/x";
        });
        EXPECT_EQ(PackAs<UdpTxEndPack>(e)->Host, row.want);
      }
    }
    // The pool answer: the URL field of a record.
    if (row.in.find_first_of(",|") == std::string::npos) {
      UdpPackPtr p = Through<UdpDBConPoolPack>(
          UDP_PACK_VERSION, [&](UdpDBConPoolPack& w) { w.Data = "12|" + row.in + "|3|7"; });
      const auto* q = PackAs<UdpDBConPoolPack>(p);
      EXPECT_EQ(q->Url, row.want);
      EXPECT_EQ(q->Data, "12|" + row.want + "|3|7");
      EXPECT_EQ(q->ActCnt, 3);
    }
  }
}

// Packs made directly, which never went through Process, print no secret.
TEST(MaskDbcPasswordTest, DiagnosticTextsMask) {
  UdpTxHttpcPack h;
  h.Url = "https://app:S3cr@api/x?password=Zq9x";
  UdpTxSqlPack s;
  s.Dbc = "Server=db1;Password=S3cr";
  UdpTxDbcPack d;
  d.Dbc = "postgres://app:S3cr@db1/x";
  UdpDBConPoolPack pool;
  pool.Data = "1|app:S3cr@db1/x|1|2";
  pool.Url = "app:S3cr@db1/x";
  for (const std::string& text : {h.ToString(), s.ToString(), d.ToString(), pool.ToString()}) {
    EXPECT_EQ(text.find("S3cr"), std::string::npos) << text;
    EXPECT_EQ(text.find("Zq9x"), std::string::npos) << text;
  }
}

// A pool answer of several records, one with a secret that holds ",".
TEST(MaskDbcPasswordTest, PoolAnswerRecords) {
  UdpPackPtr p = Through<UdpDBConPoolPack>(UDP_PACK_VERSION, [](UdpDBConPoolPack& w) {
    w.Data = "12|postgres://app:S3,cr@db1/x|3|7,13|Server=db2;Password=Zq9x|1|2";
  });
  const auto* q = PackAs<UdpDBConPoolPack>(p);
  EXPECT_EQ(q->Data, "12|postgres://app:#@db1/x|3|7,13|Server=db2;Password=#|1|2");
  EXPECT_EQ(q->Pid, 13);
  EXPECT_EQ(q->Url, "Server=db2;Password=#");
  EXPECT_EQ(q->InactCnt, 2);
}

TEST(MaskDbcPasswordTest, FieldsMaskOnTheirOwn) {
  std::string s = "app:S3cr@db1||Password=Zq9x;Server=x|scott/tiger@db|";
  EXPECT_TRUE(MaskDbcFields(s, '|'));
  EXPECT_EQ(s, "app:#@db1||Password=#;Server=x|scott/#@db|");
  std::string plain = "a|b||c";
  EXPECT_FALSE(MaskDbcFields(plain, '|'));
  EXPECT_EQ(plain, "a|b||c");
}

// A message that quotes the connection text where the masker alone would
// not see a secret (user information that does not lead the message).
TEST(MaskDbcPasswordTest, MessageQuotingTheConnectionText) {
  std::string dbc = "app:S3cr@tcp(db1:3306)/app";
  std::string message = "dial app:S3cr@tcp(db1:3306)/app failed; retry app:S3cr@tcp(db1:3306)/app";
  MaskDbcAndMessage(dbc, message);
  EXPECT_EQ(dbc, "app:#@tcp(db1:3306)/app");
  EXPECT_EQ(message, "dial app:#@tcp(db1:3306)/app failed; retry app:#@tcp(db1:3306)/app");
  // An empty message leaves the scratch alone and masks the text.
  std::string none;
  std::string url = "postgres://a:S3cr@h/x";
  MaskDbcAndMessage(url, none);
  EXPECT_EQ(url, "postgres://a:#@h/x");
  EXPECT_TRUE(none.empty());
}

struct Rng {
  std::mt19937_64 g;
  uint32_t Pick(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(g() % n); }
};

// Well-formed texts of every form around a known token: the token never
// survives, nor does a message that quotes the text leak it.
TEST(MaskDbcPasswordTest, GeneratedTextsKeepNoToken) {
  Rng rng{std::mt19937_64(20240611)};
  for (int i = 0; i < 30000; ++i) {
    const fuzz::ConnText c = fuzz::MakeConnText(rng);
    std::string s = c.text;
    MaskDbcPassword(s);
    ASSERT_FALSE(fuzz::Leaks(s, c.token)) << c.form << ": " << c.text << " -> " << s;
    ASSERT_LE(s.size(), c.text.size());
    std::string again = s;
    ASSERT_FALSE(MaskDbcPassword(again)) << c.text << " -> " << s << " -> " << again;
    if (!c.message.empty()) {
      std::string dbc = c.text;
      std::string message = c.message;
      MaskDbcAndMessage(dbc, message);
      ASSERT_EQ(dbc, s);
      ASSERT_FALSE(fuzz::Leaks(message, c.token)) << c.message << " -> " << message;
    }
  }
}

// Random bytes over the alphabet of connection texts: never longer, and
// masking twice changes nothing.
TEST(MaskDbcPasswordTest, RandomTextsReachTheFixedPoint) {
  const std::string alphabet = "pPwWdD=;:/@'\"{}\\ \t\n?&#-.ab_1";
  std::mt19937_64 g(7);
  for (int i = 0; i < 50000; ++i) {
    std::string s(g() % 40, ' ');
    for (char& c : s) c = alphabet[g() % alphabet.size()];
    std::string m = s;
    MaskDbcPassword(m);
    ASSERT_LE(m.size(), s.size());
    std::string again = m;
    ASSERT_FALSE(MaskDbcPassword(again)) << s << " -> " << m << " -> " << again;
  }
}

}  // namespace
}  // namespace vondle::udp
