// Faults raised while decoding untrusted bytes.
//
// Every reader of the wire model throws DecodeError (or a type derived from
// it) for truncated or malformed input; reading loops catch it at their top,
// log it and carry on.
#pragma once

#include <stdexcept>
#include <string>

namespace vondle::io {

class DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace vondle::io
