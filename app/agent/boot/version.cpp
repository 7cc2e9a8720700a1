/*
 * Holds the one definition of two process-wide strings, both empty until assigned.
 */
#include "app/agent/boot/version.h"

namespace vondle::boot {

std::string AGENT_VERSION;
std::string BUILDNO;

}  // namespace vondle::boot
