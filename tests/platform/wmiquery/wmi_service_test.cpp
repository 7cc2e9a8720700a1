/*
 * Checks WQL queries from text to rows: ParseWql splits a SELECT into properties, class and raw
 * condition, and Service runs such a text against the class it names. Disk queries read a mount
 * table written into a temporary host tree and space figures preset in FakeOs, so the expected
 * values are fixed. ExecQuery returns an optional error, which is why ASSERT_FALSE wraps the calls
 * that must succeed.
 */
#include "platform/wmiquery/wmi_service.h"

#include <gtest/gtest.h>

#include "tests/support/app/host_fixture.h"

namespace vondle::wmiquery {
namespace {

TEST(ParseWqlTest, PropertiesClassAndCondition) {
  ParsedQuery q;
  ASSERT_TRUE(ParseWql(
      "SELECT DeviceID, FreeSpace,Size FROM Win32_LogicalDisk Where (DriveType=3) and Size > 0",
      q));
  EXPECT_EQ(q.properties, (std::vector<std::string_view>{"DeviceID", "FreeSpace", "Size"}));
  EXPECT_EQ(q.class_name, "Win32_LogicalDisk");
  // The condition is the untouched rest of the text, leading blank and letter case included.
  EXPECT_EQ(q.condition, " Where (DriveType=3) and Size > 0");
  // Reuses q on purpose: the three earlier properties must be gone, since a star is stored as an
  // empty list.
  ASSERT_TRUE(ParseWql("select * from win32_process", q));
  EXPECT_TRUE(q.properties.empty());
  EXPECT_EQ(q.class_name, "win32_process");
  // Near misses: "SELECTa" lacks the blank after the keyword, and "a, FROM b" has a comma with no
  // property after it.
  for (std::string_view bad : {"", "SELECT", "SELECT a", "SELECT FROM x", "SELECT a FROM",
                               "SELECTa FROM b", "UPDATE a FROM b", "SELECT a, FROM b"}) {
    EXPECT_FALSE(ParseWql(bad, q)) << bad;
  }
}

TEST(ServiceTest, LogicalDiskRowsAndUnknownClasses) {
  testsupport::HostTree tree;
  tree.Write("proc/self/mountinfo",
             "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
             "27 22 0:40 / /mnt/share rw - cifs //srv/share rw\n");
  auto os = std::make_shared<testsupport::FakeOs>();
  // Whole multiples of 4096, because FakeOs turns bytes into blocks by integer division: 1000
  // blocks in total, 250 of them free.
  os->SetSpace("/", 1000 * 4096ull, 250 * 4096ull);
  os->SetSpace("/mnt/share", 100 * 4096ull, 10 * 4096ull);
  dateutil::ManualClock clock;
  auto mounts = std::make_shared<procfs::DiskMounts>(
      procfs::DiskMounts::Options{tree.roots(), os, &clock, std::chrono::milliseconds(500), 10});
  Service svc(mounts);
  std::vector<Row> rows;
  ASSERT_FALSE(
      svc.ExecQuery("SELECT DeviceID, Size, FreeSpace, FileSystem, BlockSize, Nothing "
                    "FROM Win32_LogicalDisk Where Size > 0",
                    rows));
  ASSERT_EQ(rows.size(), 2u);
  const Row& root = rows[0];
  // Columns follow the SELECT list. An unknown property keeps its place with a monostate value, so
  // six names give six columns.
  ASSERT_EQ(root.size(), 6u);
  EXPECT_EQ(std::get<std::string>(root[0].value), "/");
  EXPECT_EQ(std::get<uint64_t>(root[1].value), 1000 * 4096ull);
  EXPECT_EQ(std::get<uint64_t>(root[2].value), 250 * 4096ull);
  EXPECT_EQ(std::get<std::string>(root[3].value), "ext4");
  EXPECT_EQ(std::get<uint64_t>(root[4].value), 4096u);
  EXPECT_EQ(root[5].name, "Nothing");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(root[5].value));
  EXPECT_EQ(std::get<std::string>(rows[1][3].value), "cifs");

  // The class name matches in any letter case. rows still holds the two earlier rows, so a size of
  // 2 and not 4 shows that results replace the old content.
  ASSERT_FALSE(svc.ExecQuery("select * from WIN32_LOGICALDISK", rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<uint64_t>(rows[1][1].value), 4u);  // DriveType of a network disk
  EXPECT_EQ(std::get<std::string>(rows[1][6].value), "//srv/share");

  auto err = svc.ExecQuery("SELECT Name FROM Win32_Nothing", rows);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, WBEM_E_INVALID_CLASS);
  err = svc.ExecQuery("nonsense", rows);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, WBEM_E_INVALID_QUERY);

  svc.RegisterClass("Win32_Test", [](const ParsedQuery& q, std::vector<Row>& out) {
    // Project cuts the full row down to the properties q asks for, so a handler can offer all its
    // values.
    Service::Project(q, Row{{"Name", std::string("x")}, {"Id", uint64_t{7}}}, out);
    return std::optional<QueryError>();
  });
  ASSERT_FALSE(svc.ExecQuery("SELECT id FROM win32_test", rows));
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 1u);
  // The name comes back as the handler spelled it, not as the query did.
  EXPECT_EQ(rows[0][0].name, "Id");
  EXPECT_EQ(std::get<uint64_t>(rows[0][0].value), 7u);
}

TEST(ServiceTest, UnreadableMountTable) {
  testsupport::HostTree tree;
  auto os = std::make_shared<testsupport::FakeOs>();
  dateutil::ManualClock clock;
  Service svc(std::make_shared<procfs::DiskMounts>(
      procfs::DiskMounts::Options{tree.roots(), os, &clock, std::chrono::milliseconds(500), 10}));
  std::vector<Row> rows;
  // No mountinfo was written to the tree, so the read fails; that must surface as an error and not
  // as an empty disk list.
  auto err = svc.ExecQuery("SELECT DeviceID FROM Win32_LogicalDisk", rows);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "read mountinfo: no such file or directory");
}

}  // namespace
}  // namespace vondle::wmiquery
