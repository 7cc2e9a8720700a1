// The records that the large and split-transaction collectors cut off a
// running transaction, and the queues that carry them to their threads.
//
// StepSplit: one chunk of a long profile, turned into a ProfileStepSplitPack
// by the step-split thread. ChildTx: one virtual child of a split
// transaction, turned into a ProfilePack of its own by the virtual-transaction
// thread. Both own their steps: once a record is on a queue, no collector
// touches those steps again, so the consuming thread may change them freely.
//
// Thread safety: a record belongs to one thread at a time (the producer until
// the put, the consumer after the take); the queues lock themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commonlib/lang/step/step.h"
#include "commonlib/util/queue/request_queue.h"

namespace vondle::trace {

struct StepSplit {
  int64_t Time = 0;  // epoch ms, agent clock, when the chunk was shipped
  int64_t Txid = 0;  // the transaction whose steps these are
  int64_t Inx = 0;   // chunk number, from 0
  std::vector<step::StepPtr> Steps;
};

struct ChildTx {
  int64_t etime = 0;       // epoch ms, agent clock: the child's end time
  int32_t childStart = 0;  // ms from the parent's start to the child's
  int64_t parentTxid = 0;
  int64_t childTxid = 0;
  std::vector<step::StepPtr> steps;  // start times still relative to the parent
  std::string service;               // "<parent service>-<n>"
  int32_t childElapsed = 0;          // ms
  // The parent's counters when the child was shipped.
  int32_t sqlCount = 0;
  int32_t sqlTime = 0;
  int32_t rsCount = 0;
  int64_t rsTime = 0;
  int32_t httpcCount = 0;
  int32_t httpcTime = 0;
  int32_t dbcTime = 0;
};

using StepSplitPtr = std::unique_ptr<StepSplit>;
using ChildTxPtr = std::unique_ptr<ChildTx>;
using StepSplitQueue = queue::RequestQueue<StepSplitPtr>;
using ChildTxQueue = queue::RequestQueue<ChildTxPtr>;

}  // namespace vondle::trace
