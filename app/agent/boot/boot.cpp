#include "app/agent/boot/boot.h"

#include <exception>
#include <span>

#include "app/agent/active/active_tx.h"
#include "app/agent/active/udp/active_stack_poller.h"
#include "app/agent/active/udp/profiler_requests.h"
#include "app/agent/boot/boot_info.h"
#include "app/agent/config/config.h"
#include "app/agent/control/control_handler.h"
#include "app/agent/counter/counter_manager.h"
#include "app/agent/counter/meter/meter_self.h"
#include "app/agent/countertag/perf_counter.h"
#include "app/agent/countertag/tag_counter_manager.h"
#include "app/agent/data/net_lanes.h"
#include "app/agent/pprof/self_pprof.h"
#include "app/agent/secure/security_master.h"
#include "app/agent/trace/missing_profile_collector.h"
#include "app/agent/trace/profile_sender.h"
#include "app/agent/trace/seams.h"
#include "app/agent/trace/trace_context_manager.h"
#include "app/extension/dispatcher.h"
#include "app/extension/extension.h"
#include "app/net/tcp_queue.h"
#include "app/net/tcp_session.h"
#include "app/util/logutil/logutil.h"

namespace vondle::boot {

// Profile queue, profile workers and the SQL text-cache reset.
void StartProfileSender() { trace::StartProfileSender(); }
// The server link: send queue, senders, receiver; blocks until the first
// session is open and keyed.
void StartNet() {
  net::GetTcpSession().SetPacketMeter(&meter::GetInstanceMeterSelf());
  net::StartNet();
}
// The profiler channel: queues, workers, listener (bound on return).
void StartUdp() {
  extension::TracerSides sides;
  sides.tx = &trace::GetTraceContextManager();
  sides.missing = &trace::GetMissingProfileCollector();
  sides.stacks = &active::GetActiveStacks();
  extension::RegisterProcessDispatcher(data::GetInstanceDataLayer(), sides);
  extension::StartUdp();
}
// The control loop over the receive channel.
void InitControlHandler() {
  control::ControlSeams seams;
  seams.boot_info = [] { return AgentBootInfo().Get(); };
  seams.self_stat = &meter::GetInstanceMeterSelf();
  seams.active = &active::GetActiveStacks();
  seams.send_session = [](int32_t cmd, int64_t request, std::span<const int64_t> numbers) {
    udp::SendSession(cmd, request, numbers);
  };
  seams.detector = [] {
    return topology::ProcessDetectorSources([] { return secure::GetSecurityMaster().Get()->IP; });
  };
  control::SetControlSeams(std::move(seams));
  control::InitControlHandler();
}
// The counter loop (and the container-identity client under POD_NAME).
void StartCounterManager(data::Sink& sink) {
  counter::CounterHooks hooks;
  hooks.boot_info_copy = [] { return AgentBootInfo().NewCopy(); };
  hooks.start_active_stack_poller = [] {
    udp::SetActiveStackWalk(udp::WalkOf(trace::GetTraceContextManager()));
    udp::GetActiveStackDump();
  };
  counter::StartCounterManager(sink, hooks);
}
// The tag-counter loop, sending through the process's data layer.
void StartTagCounterManager(data::Sink& sink) {
  countertag::TagCounterHooks hooks;
  // The tracer's identity carries the object kind and node beside the
  // link's identity, which the performance-counter packs tag.
  hooks.make_performance_counter = [&sink]() -> countertag::TaskPtr {
    countertag::PerfCounterSeams s;
    s.identity = trace::ProcessSeams().identity;
    s.sink = &sink;
    return countertag::NewTagTaskPerformanceCounter(std::move(s));
  };
  countertag::StartTagCounterManager(sink, hooks);
}
// The self-profiler; its loop runs while pprof_enabled.
void GetSlefPProf() { pprof::GetSlefPProf(); }

void EndSelfProfile() {
  pprof::SelfPProf& p = pprof::GetSlefPProf();
  if (p.IsStartCpuPProf()) p.StopCpuPProf();
}

std::vector<BootStep> DefaultBootSteps(data::Sink& sink, AgentInfoSources info) {
  return {
      {"GetConfig", [] { agentconfig::GetConfig(); }},
      {"StartProfileSender", StartProfileSender},
      {"StartNet", StartNet},
      {"StartUdp", StartUdp},
      {"sendAgentInfo", [&sink, info = std::move(info)] { SendAgentInfo(info, sink); }},
      {"InitControlHandler", InitControlHandler},
      {"StartCounterManager", [&sink] { StartCounterManager(sink); }},
      {"StartTagCounterManager", [&sink] { StartTagCounterManager(sink); }},
      {"GetSlefPProf", GetSlefPProf},
  };
}

std::string BootWindowsService(StopQueue& stop, const std::vector<BootStep>& steps) {
  try {
    for (const BootStep& step : steps) {
      if (step.run) step.run();
    }
  } catch (const std::exception& e) {
    logutil::Println("KX001", " Recover", e.what());
    const std::string text = e.what();
    return text.empty() ? std::string("fault") : text;
  } catch (...) {
    logutil::Println("KX001", " Recover", "unknown fault");
    return "unknown fault";
  }
  stop.Receive();
  return {};
}

}  // namespace vondle::boot
