// A resolver that answers from a table, so that tests never ask the network.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commonlib/lang/topology/resolver.h"

namespace vondle::topology {

class StubResolver final : public NameResolver {
 public:
  void Add(std::string name, std::vector<io::Bytes> addrs) {
    table_[std::move(name)] = std::move(addrs);
  }
  bool Resolve(std::string_view host, std::vector<io::Bytes>& out) const override {
    auto it = table_.find(std::string(host));
    if (it == table_.end()) return false;
    out = it->second;
    return true;
  }

 private:
  std::map<std::string, std::vector<io::Bytes>> table_;
};

}  // namespace vondle::topology
