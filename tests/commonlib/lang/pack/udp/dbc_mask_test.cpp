#include "commonlib/lang/pack/udp/dbc_mask.h"

#include <gtest/gtest.h>

#include "commonlib/lang/pack/udp/udp_tx_dbc_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_result_set_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_param_pack.h"

namespace vondle::udp {
namespace {

struct MaskCase {
  std::string_view in, want;
};

const MaskCase kCases[] = {
    // Semicolon-separated settings: only the secret changes.
    {"Password=s;Server=db1;Database=x", "Password=#;Server=db1;Database=x"},
    {"Server=db1;User Id=app;Password=s3cr et;Database=x",
     "Server=db1;User Id=app;Password=#;Database=x"},
    {"Server=db1;Database=x;PWD=abc", "Server=db1;Database=x;PWD=#"},
    {"server = db1 ; pwd = abc ; uid = sa", "server = db1 ; pwd = # ; uid = sa"},
    {"Data Source=db;PassWord=a b c;", "Data Source=db;PassWord=#;"},
    {"mysql:host=localhost;dbname=test;password=mypass",
     "mysql:host=localhost;dbname=test;password=#"},
    // Blank-separated settings.
    {"host=db1 user=app password=secret dbname=x", "host=db1 user=app password=# dbname=x"},
    {"host=db1 PASSWORD = secret port=5432", "host=db1 PASSWORD = # port=5432"},
    {"Password=s", "Password=#"},
    // Quoted values are masked whole, separators and quotes inside included.
    {"Server=db;Password=\"a;b=c\";Database=x", "Server=db;Password=#;Database=x"},
    {"Server=db;Password='it''s;x';Database=x", "Server=db;Password=#;Database=x"},
    {"host=db password='a b\\' c' port=1", "host=db password=# port=1"},
    {"Server=db;Password=\"unclosed;Database=x", "Server=db;Password=#"},
    {"Server=db;Password='it''s;x'tail;Database=x", "Server=db;Password=#;Database=x"},
    // A ";" inside a quoted value does not make the settings ";"-separated.
    {"host=db password='a;b' port=1", "host=db password=# port=1"},
    // URL user information.
    {"postgres://app:secret@db1:5432/orders", "postgres://app:#@db1:5432/orders"},
    {"jdbc:mysql://app:secret@db1/x?useSSL=true", "jdbc:mysql://app:#@db1/x?useSSL=true"},
    {"mongodb://a:b@h1,h2/x", "mongodb://a:#@h1,h2/x"},
    {"app:secret@db1/orders", "app:#@db1/orders"},
    {"Server=tcp://u:p@h;Password=q", "Server=tcp://u:#@h;Password=#"},
    // Braced values (ODBC style) hide separators like quotes do.
    {"Driver={SQL Driver 17};Server=x;UID=u;PWD={a;b}}c};Database=y",
     "Driver={SQL Driver 17};Server=x;UID=u;PWD=#;Database=y"},
    {"host=db password={a b} port=1", "host=db password=# port=1"},
    {"PWD={unclosed;Server=x", "PWD=#"},
    // URL query parameters: the value ends at the next "&".
    {"jdbc:mysql://db1/x?user=app&password=secret", "jdbc:mysql://db1/x?user=app&password=#"},
    {"jdbc:postgresql://db/x?password=s&ssl=true", "jdbc:postgresql://db/x?password=#&ssl=true"},
    {"jdbc:mysql://db1/x?PWD=s;x=1", "jdbc:mysql://db1/x?PWD=#;x=1"},
    {"mongodb://u:p@h/x?authSource=admin&password=z",
     "mongodb://u:#@h/x?authSource=admin&password=#"},
    {"db?password='a&b'&ssl=1", "db?password=#&ssl=1"},
    // Not secrets.
    {"a=b&mypassword=x", "a=b&mypassword=x"},
    {"Server=db1;Database=x", "Server=db1;Database=x"},
    {"Server=db1;OldPassword=x;MyPwd=y", "Server=db1;OldPassword=x;MyPwd=y"},
    {"Application Name=password=x", "Application Name=password=x"},
    {"password", "password"},
    {"Password=;Server=db", "Password=;Server=db"},
    {"postgres://app@db1/x", "postgres://app@db1/x"},
    {"", ""},
};

TEST(MaskDbcPasswordTest, Table) {
  for (const auto& c : kCases) {
    std::string s(c.in);
    MaskDbcPassword(s);
    EXPECT_EQ(s, c.want) << c.in;
    // Idempotent.
    std::string again = s;
    EXPECT_FALSE(MaskDbcPassword(again)) << c.in;
    EXPECT_EQ(again, s);
  }
}

// The packs mask in every family (the result-set pack too).
TEST(MaskDbcPasswordTest, EveryFamilyAndPack) {
  const std::string dbc = "Server=db1;User Id=app;Password=s;Database=x";
  const std::string want = "Server=db1;User Id=app;Password=#;Database=x";
  for (int32_t ver : {0, 10105, 20001, 30001, 40001, 50100, 60100}) {
    SCOPED_TRACE(ver);
    UdpTxSqlPack sql;
    sql.Ver = ver;
    sql.Dbc = dbc;
    sql.Process();
    EXPECT_EQ(sql.Dbc, want);
    UdpTxSqlParamPack param;
    param.Ver = ver;
    param.Dbc = dbc;
    param.Process();
    EXPECT_EQ(param.Dbc, want);
    UdpTxDbcPack conn;
    conn.Ver = ver;
    conn.Dbc = dbc;
    conn.Process();
    EXPECT_EQ(conn.Dbc, want);
    UdpTxResultSetPack rs;
    rs.Ver = ver;
    rs.Dbc = dbc;
    rs.Process();
    EXPECT_EQ(rs.Dbc, want);
  }
}

}  // namespace
}  // namespace vondle::udp
