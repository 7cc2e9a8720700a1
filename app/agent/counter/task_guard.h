// The fault boundary of a counter task's step: a task logs its own faults
// under its own code so that the tasks after it still run.
#pragma once

#include <exception>

#include "app/util/logutil/logutil.h"

namespace vondle::counter {

// Runs `body`, logging a fault under `code` as "<text> <fault>".
template <class F>
void Guard(const char* code, const char* text, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    logutil::Println(code, text, e.what());
  } catch (...) {
    logutil::Println(code, text, "unknown fault");
  }
}

}  // namespace vondle::counter
