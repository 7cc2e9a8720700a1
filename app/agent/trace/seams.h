// How the tracer is composed.
//
// Every tracer component (normalisers, collectors, threads, tables, meters)
// takes the seams it needs and its peers as constructor arguments, by
// reference; it never reaches for a global. Tests build components from
// fakes (tests/support/app) and a dateutil::ManualClock.
//
// The process has one graph of these components. Each GetInstance...
// accessor returns a member of that graph: it makes the component on first
// use (a function-local static, so concurrent first calls make one) from
// ProcessSeams(), registers its configuration observer, starts its thread
// if it has one, and never destroys it:
//
//   ZipProfileThread& GetInstanceZipProfileThread() {
//     static ZipProfileThread* const t = [] {
//       const TracerSeams& s = ProcessSeams();
//       auto* p = new ZipProfileThread(*s.sink, *s.config, *s.identity, *s.clock);
//       s.observers->AddConfObserver("ZipProfileThread", [p] { p->Run(); });
//       p->Start();
//       return p;
//     }();
//     return *t;
//   }
//
// A thread's loop body is a public one-pass function (RunOnce, Process,
// BuildIfDue, ...) that tests drive with a ManualClock; the loop itself only
// waits and calls it, and a *_thread_test.cpp runs it for real, briefly.
//
// Boot installs the real seams once, before the first accessor runs.
#pragma once

#include "app/agent/data/sink.h"
#include "app/agent/trace/identity.h"
#include "app/agent/trace/tracer_config.h"
#include "commonlib/util/dateutil/clock.h"

namespace vondle::trace {

struct TracerSeams {
  const dateutil::Clock* clock = nullptr;
  data::Sink* sink = nullptr;
  const TracerConfigSource* config = nullptr;
  const IdentitySource* identity = nullptr;
  ConfObserverRegistry* observers = nullptr;
};

// Installs the seams of the process graph; the pointed-to objects must live
// for the rest of the process. A null member keeps its default. Raises
// std::logic_error once ProcessSeams() has been read, because components
// made before would hold the old seams.
void InstallProcessSeams(const TracerSeams& seams);

// The seams of the process graph; every member is set. Members not installed
// default to: the agent clock; a sink that drops everything (and logs the
// first drop); a TracerConfigStore holding the defaults; an IdentityStore; a
// registry that keeps the observers without running them.
const TracerSeams& ProcessSeams() noexcept;

}  // namespace vondle::trace
