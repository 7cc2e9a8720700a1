// Template parts of readers.h.
#pragma once

#include <charconv>

namespace vondle::procfs {

// Prefixes the root only when no root descriptor is given; relative to an open root, pid 42 with
// name "/stat" becomes "42/stat".
template <class Data, bool (*Parse)(std::string_view, Data&)>
void PidFileReader<Data, Parse>::BuildPath(bool absolute, int32_t pid) {
  char num[16];
  const auto r = std::to_chars(num, num + sizeof num, pid);
  path_.clear();
  if (absolute) {
    path_.assign(root_);
    path_.push_back('/');
  }
  path_.append(num, r.ptr);
  path_.append(name_);
}

}  // namespace vondle::procfs
