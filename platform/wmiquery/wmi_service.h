// WMI-like queries over the host's readings. A query text in the WQL form
// "SELECT <properties> FROM <class> [condition]" is dispatched on its class
// name (letter case ignored) to that class's provider, which answers one row
// of named properties per object. A property the class does not have, or has
// no value for, is null.
//
// The condition is not evaluated: each provider yields the objects the
// agent's own conditions select.
//   Win32_LogicalDisk: the local (DriveType 3) and network (4) disks with a
//   size, as procfs::DiskMounts lists them; DeviceID is the mount point,
//   FileSystem the type, BlockSize f_bsize, Size f_blocks x f_frsize,
//   FreeSpace f_bavail x f_frsize, ProviderName the mount's source.
// Other classes are registered by their users (RegisterClass).
//
// Thread safety: ExecQuery may be called from any thread; RegisterClass
// before the queries start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/procfs/disk_mounts.h"

namespace vondle::wmiquery {

using Value = std::variant<std::monostate, std::string, uint64_t, int64_t, bool>;

struct Property {
  std::string name;
  Value value;
};
using Row = std::vector<Property>;

struct ParsedQuery {
  std::vector<std::string_view> properties;  // empty for "*"
  std::string_view class_name;
  std::string_view condition;  // the text after the class name
};

// False for a text that is not "SELECT ... FROM <class> ...".
bool ParseWql(std::string_view text, ParsedQuery& out);

// A failed query: the text WMI gives and its code.
struct QueryError {
  uint32_t code = 0;
  std::string text;
};

inline constexpr uint32_t WBEM_E_INVALID_CLASS = 0x80041010;
inline constexpr uint32_t WBEM_E_INVALID_QUERY = 0x80041017;
inline constexpr uint32_t WBEM_E_FAILED = 0x80041001;

class Service {
 public:
  // Fills the rows of its class for the properties asked.
  using Provider =
      std::function<std::optional<QueryError>(const ParsedQuery& query, std::vector<Row>& rows)>;

  explicit Service(std::shared_ptr<procfs::DiskMounts> mounts);

  // Rows of the query's class; nullopt on success.
  std::optional<QueryError> ExecQuery(std::string_view wql, std::vector<Row>& rows) const;
  void RegisterClass(std::string class_name, Provider provider);

  // Keeps the asked properties of a full row, in the order asked (every
  // property for "*"); absent ones are null.
  static void Project(const ParsedQuery& query, Row&& full, std::vector<Row>& rows);

 private:
  std::optional<QueryError> LogicalDisks(const ParsedQuery& query, std::vector<Row>& rows) const;

  std::shared_ptr<procfs::DiskMounts> mounts_;
  std::vector<std::pair<std::string, Provider>> classes_;
};

}  // namespace vondle::wmiquery
