// The agent's version and build number. The entry point copies the built-in
// texts into AGENT_VERSION and BUILDNO before anything else runs; the
// boot-information pack and the version outputs read them afterwards.
//
// Thread safety: written once by the entry point before any thread of the
// agent starts; read-only afterwards.
#pragma once

#include <string>
#include <string_view>

namespace vondle::boot {

// The texts this build carries.
inline constexpr std::string_view kAgentVersion = "1.0.0";
inline constexpr std::string_view kBuildNo = "";

extern std::string AGENT_VERSION;
extern std::string BUILDNO;

}  // namespace vondle::boot
