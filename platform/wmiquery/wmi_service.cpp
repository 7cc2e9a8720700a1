/*
 * Answers WQL-like texts with rows of named values. ExecQuery empties the output, has ParseWql
 * split the text and chooses the source by class name, the built-in disk class before the
 * registered ones. LogicalDisks builds a full row per mount and hands it to Project, which cuts it
 * down to the properties asked. A parsed query holds only views into the query text, so a provider
 * must copy whatever it keeps beyond the call.
 */
#include "platform/wmiquery/wmi_service.h"

#include <cstring>

#include "commonlib/util/gofmt/gofmt.h"
#include "platform/perfquery/counter_path.h"

namespace vondle::wmiquery {
namespace {

using perfquery::EqualsFold;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Position of a keyword standing alone (blanks around it), letter case
// ignored; npos when absent.
size_t FindKeyword(std::string_view s, std::string_view kw, size_t from) {
  // In "select fromage from X" the first match is passed over, because the letter after it is not
  // a blank.
  for (size_t i = from; i + kw.size() <= s.size(); ++i) {
    if (!EqualsFold(s.substr(i, kw.size()), kw)) continue;
    const bool before = i == 0 || IsSpace(s[i - 1]);
    const bool after = i + kw.size() == s.size() || IsSpace(s[i + kw.size()]);
    if (before && after) return i;
  }
  return std::string_view::npos;
}

std::string ErrnoText(int err) {
  std::string t = err != 0 ? std::strerror(err) : "no mounts";
  // Lowers the first letter because the text follows a prefix: "Permission denied" becomes
  // "permission denied".
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] + 32);
  return t;
}

}  // namespace

bool ParseWql(std::string_view text, ParsedQuery& out) {
  out = ParsedQuery{};
  std::string_view s = TrimView(text);
  // The blank after the keyword is required, so "selected" is refused; a bare "select" passes here
  // and fails for want of "from".
  if (s.size() < 6 || !EqualsFold(s.substr(0, 6), "select") || (s.size() > 6 && !IsSpace(s[6]))) {
    return false;
  }
  const size_t from = FindKeyword(s, "from", 6);
  if (from == std::string_view::npos) return false;
  std::string_view props = TrimView(s.substr(6, from - 6));
  if (props.empty()) return false;
  // "*" leaves the list empty, which Project takes as a request for the whole row.
  if (props != "*") {
    while (!props.empty()) {
      const size_t comma = props.find(',');
      const std::string_view p = TrimView(props.substr(0, comma));
      if (p.empty()) return false;
      out.properties.push_back(p);
      if (comma == std::string_view::npos) break;
      props.remove_prefix(comma + 1);
      // Needs its own test: after "A," the remaining text is empty, so the loop would simply end
      // and accept the query.
      if (TrimView(props).empty()) return false;  // a trailing comma
    }
  }
  std::string_view rest = TrimView(s.substr(from + 4));
  size_t end = 0;
  while (end < rest.size() && !IsSpace(rest[end])) ++end;
  out.class_name = rest.substr(0, end);
  out.condition = rest.substr(end);
  // On false, `out` may already hold properties, so callers must not use it.
  return !out.class_name.empty();
}

Service::Service(std::shared_ptr<procfs::DiskMounts> mounts) : mounts_(std::move(mounts)) {}

void Service::RegisterClass(std::string class_name, Provider provider) {
  classes_.emplace_back(std::move(class_name), std::move(provider));
}

std::optional<QueryError> Service::ExecQuery(std::string_view wql, std::vector<Row>& rows) const {
  rows.clear();
  ParsedQuery q;
  if (!ParseWql(wql, q)) return QueryError{WBEM_E_INVALID_QUERY, "Invalid query"};
  if (EqualsFold(q.class_name, "Win32_LogicalDisk")) return LogicalDisks(q, rows);
  // The first match wins: a class registered twice keeps its first provider, and one registered as
  // Win32_LogicalDisk is never reached.
  for (const auto& [name, provider] : classes_) {
    if (EqualsFold(name, q.class_name)) return provider(q, rows);
  }
  return QueryError{WBEM_E_INVALID_CLASS, "Invalid class"};
}

void Service::Project(const ParsedQuery& query, Row&& full, std::vector<Row>& rows) {
  if (query.properties.empty()) {
    rows.push_back(std::move(full));
    return;
  }
  Row& row = rows.emplace_back();
  row.reserve(query.properties.size());
  for (const std::string_view want : query.properties) {
    // The slot is added before the search, so an unknown property still takes its place in the
    // row, with a null value and the name as asked.
    Property& p = row.emplace_back();
    p.name.assign(want);
    for (Property& have : full) {
      if (EqualsFold(have.name, want)) {
        // Takes the class's own spelling, so asking for "freespace" yields "FreeSpace".
        p.name = have.name;
        p.value = std::move(have.value);
        break;
      }
    }
  }
}

std::optional<QueryError> Service::LogicalDisks(const ParsedQuery& query,
                                                std::vector<Row>& rows) const {
  // A service built without a disk source still answers its registered classes; only disk queries
  // fail.
  if (!mounts_) return QueryError{WBEM_E_FAILED, "no disk source"};
  procfs::DiskMounts::List list;
  if (mounts_->Get(list) != procfs::ReadStatus::kOk) {
    return QueryError{WBEM_E_FAILED,
                      gofmt::Sprintf("read mountinfo: %s", ErrnoText(mounts_->LastError()))};
  }
  for (const procfs::DiskMount& m : *list) {
    Row full;
    full.push_back({"DeviceID", m.mount_point});
    full.push_back({"DriveType", static_cast<uint64_t>(m.drive_type)});
    full.push_back({"FileSystem", m.fstype});
    full.push_back({"BlockSize", m.fs.bsize});
    full.push_back({"Size", m.Size()});
    full.push_back({"FreeSpace", m.Free()});
    full.push_back(
        {"ProviderName", m.drive_type == procfs::kDriveNetwork ? Value(m.source) : Value()});
    // No volume name is read, but the entry makes "*" list the property, as null.
    full.push_back({"VolumeName", Value()});
    Project(query, std::move(full), rows);
  }
  return std::nullopt;
}

}  // namespace vondle::wmiquery
