// Steps, owners and peers for the step-collector tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/agent/trace/collector_owner.h"
#include "app/agent/trace/profile_circular_collector.h"
#include "app/agent/trace/profile_collector.h"
#include "app/agent/trace/profile_large_collector.h"
#include "app/agent/trace/profile_split_tx_collector.h"
#include "app/agent/trace/step_split.h"
#include "commonlib/io/data_input_x.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_util.h"
#include "commonlib/lang/pack/profile_pack.h"
#include "commonlib/lang/pack/zip_pack.h"
#include "commonlib/lang/step/step.h"
#include "commonlib/util/compressutil/compressutil.h"
#include "commonlib/util/dateutil/clock.h"
#include "tests/support/app/recording_sink.h"

namespace vondle::trace::testing {

inline step::StepPtr Method(int32_t elapsed, int32_t start = 0) {
  auto s = step::NewMethodStepX();
  s->Elapsed = elapsed;
  s->StartTime = start;
  return s;
}

// A step carrying its own index and parent.
inline step::StepPtr Flagged(int32_t index, int32_t parent) {
  auto s = step::NewMethodStepX();
  s->Index = index;
  s->Parent = parent;
  s->SetTrue(step::FLAG_ALREADY_SET_INDEX);
  return s;
}

inline const char* ModeName(int32_t mode) {
  switch (mode) {
    case COLLECTING_MODE_CIRCULAR:
      return "circular";
    case COLLECTING_MODE_LARGE:
      return "large";
    case COLLECTING_MODE_SPLIT:
      return "split";
    default:
      return "normal";
  }
}

inline constexpr int32_t kAllModes[] = {COLLECTING_MODE_NORMAL, COLLECTING_MODE_CIRCULAR,
                                        COLLECTING_MODE_LARGE, COLLECTING_MODE_SPLIT};

// One transaction's surroundings: its owner, unbounded queues standing in
// for the two threads, a recording sink and a manual clock whose Now and
// SystemNow differ (so a test can tell which one a time came from).
struct Rig {
  static constexpr int64_t kStart = 1'700'000'000'000;
  static constexpr int64_t kDelta = 777;

  Rig() {
    clock.SetDelta(kDelta);
    owner.Txid = 4242;
    owner.StartTime = kStart;
    owner.ServiceName = "/orders/list";
  }

  CollectorPeers Peers() {
    CollectorPeers p;
    p.stepSplit = &splits;
    p.virtualTx = &children;
    p.sink = &sink;
    p.clock = &clock;
    return p;
  }

  ProfileCollectorPtr Make(int32_t mode, const CollectorLimits& limits) {
    switch (mode) {
      case COLLECTING_MODE_CIRCULAR:
        return std::make_unique<ProfileCircularCollector>(limits);
      case COLLECTING_MODE_LARGE:
        return std::make_unique<ProfileLargeCollector>(limits, &owner, Peers());
      case COLLECTING_MODE_SPLIT:
        return std::make_unique<ProfileSplitTxCollector>(limits, &owner, Peers());
      default:
        return std::make_unique<ProfileNormalCollector>(limits);
    }
  }

  std::vector<StepSplitPtr> TakeSplits() {
    std::vector<StepSplitPtr> out;
    while (StepSplitPtr r = splits.GetNoWait()) out.push_back(std::move(r));
    return out;
  }
  std::vector<ChildTxPtr> TakeChildren() {
    std::vector<ChildTxPtr> out;
    while (ChildTxPtr r = children.GetNoWait()) out.push_back(std::move(r));
    return out;
  }

  dateutil::ManualClock clock{kStart};
  fake::RecordingSink sink;
  CollectorOwner owner;
  StepSplitQueue splits{0};
  ChildTxQueue children{0};
};

// Reads one pack as the server would. The agent never reads profile chunks,
// so CreatePack does not make them: they are read here by hand.
inline pack::PackPtr ReadOnePack(io::DataInputX& in) {
  const int16_t code = in.ReadShort();
  pack::PackPtr p = code == pack::PACK_PROFILE_STEP_SPLIT ? pack::NewProfileStepSplitPack()
                                                          : pack::CreatePack(code);
  if (!p) throw io::DecodeError("unknown pack code in test reader");
  p->Read(in);
  return p;
}

// A pack after its trip over the wire.
inline pack::PackPtr RoundTrip(pack::Pack& p) {
  const io::Bytes b = pack::ToBytesPack(p);
  io::DataInputX in(b);
  return ReadOnePack(in);
}

// The records of a container that may hold chunks (GetRecords, which goes
// through CreatePack, reads every other container).
inline std::vector<pack::PackPtr> RecordsOf(const pack::ZipPack& z) {
  io::Bytes plain = z.Records.value_or(io::Bytes{});
  if (z.Status == pack::ZIPPED) {
    compressutil::ZipResult r = compressutil::UnZip(io::ByteSpan(plain), 64 << 20);
    if (!r.Ok()) throw io::DecodeError("bad gzip in container: " + r.err);
    plain = std::move(r.bytes);
  }
  io::DataInputX in(plain);
  std::vector<pack::PackPtr> out;
  for (int64_t i = 0; i < z.RecordCount; ++i) out.push_back(ReadOnePack(in));
  return out;
}

inline CollectorLimits Limits(int32_t max, int32_t heavy = 1000, int32_t normal = 800,
                              int32_t heavy_time = 100, int32_t app_type = 7) {
  CollectorLimits l;
  l.MaxCount = max;
  l.HeavyCount = heavy;
  l.NormalCount = normal;
  l.HeavyTime = heavy_time;
  l.AppType = app_type;
  return l;
}

}  // namespace vondle::trace::testing
