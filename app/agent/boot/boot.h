// The boot task: starts the agent's components in their fixed order, then
// waits for the stop request. It runs once per process, on a thread of its
// own started by the service handler.
//
// The order is a table of named steps (DefaultBootSteps): the configuration,
// the profile sender, the server link (StartNet: returns once the first
// session is keyed), the profiler channel (StartUdp), the boot-information
// pack, the control handler, the counter manager, the tag-counter manager
// and the self-profiler. A step whose component is not built yet is a named
// function that does nothing; its component's change fills it in.
//
// A fault in any step is caught once for the whole task: "KX001 Recover"
// is logged and the task ends; the later steps are not started, the earlier
// components keep running. No component is ever stopped.
//
// Thread safety: BootWindowsService runs on the boot thread; the stop
// queue may be offered to from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/agent/boot/boot_info.h"
#include "app/agent/data/sink.h"
#include "commonlib/util/queue/channel.h"

namespace vondle::boot {

// Capacity 1; one true value means stop.
using StopQueue = queue::Channel<bool>;

struct BootStep {
  std::string name;
  std::function<void()> run;
};

// The steps of the running agent, in their order. `sink` must outlive the
// boot task; `info` are the sources of the boot-information pack.
std::vector<BootStep> DefaultBootSteps(data::Sink& sink, AgentInfoSources info);

// Runs the steps in order, then waits on `stop`. Returns "" after a stop
// request, or the fault's text after a step failed (logged as KX001).
std::string BootWindowsService(StopQueue& stop, const std::vector<BootStep>& steps);

// The steps whose components are built by other parts of the agent; each
// does nothing until its component is wired here.
void StartProfileSender();
void StartNet();
void StartUdp();
void InitControlHandler();
// The counter manager of the process (once), sending through `sink`.
void StartCounterManager(data::Sink& sink);
void StartTagCounterManager(data::Sink& sink);
void GetSlefPProf();
// At the agent's stop: completes a CPU profile of the self-profiler under
// way (nothing when none runs).
void EndSelfProfile();

}  // namespace vondle::boot
