// The transaction manager with the real step handlers and a profile sender
// on recording fakes, and builders of the step packs, for the tracer's
// step and worker tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent/counter/meter/meter_httpc.h"
#include "app/agent/counter/meter/meter_sql.h"
#include "app/agent/trace/escape_literal.h"
#include "app/agent/trace/profile_sender.h"
#include "app/agent/trace/step_handlers.h"
#include "commonlib/lang/pack/stat_error_pack.h"
#include "commonlib/lang/pack/stat_httpc_pack.h"
#include "commonlib/lang/pack/stat_sql_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_dbc_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_error_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_httpc_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_message_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_method_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_result_set_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_secure_message_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_sql_param_pack.h"
#include "commonlib/lang/pack/udp/udp_tx_web_socket_pack.h"
#include "commonlib/lang/step/step.h"
#include "tests/app/agent/trace/tx_test_util.h"

namespace vondle::trace::steptest {

// A step pack of `type` for `txid`, at `time`, edited by `edit`.
template <class P>
udp::UdpPackPtr Pack(int64_t txid, int64_t time, const std::function<void(P&)>& edit = {}) {
  // The pack is made by its runtime type and then viewed as P, so P::kPackType has to name P
  // itself. The returned handle keeps the pack alive; the raw pointer is only for filling it in.
  udp::UdpPackPtr p = udp::CreatePack(P::kPackType, udp::UDP_PACK_VERSION);
  auto* s = udp::PackAs<P>(p);
  s->Txid = txid;
  s->Time = time;
  if (edit) edit(*s);
  // Process() comes last so that it works on the edited fields.
  s->Process();
  return p;
}

// The caller's edit runs after the defaults, so it may replace any of them, Dbc and Elapsed
// included.
inline udp::UdpPackPtr Sql(int64_t txid, std::string sql, int32_t fetch = -1,
                           const std::function<void(udp::UdpTxSqlPack&)>& edit = {}) {
  return Pack<udp::UdpTxSqlPack>(txid, 1100, [&](udp::UdpTxSqlPack& s) {
    s.Dbc = "db://main";
    s.Sql = sql;
    s.Fetch = fetch;
    s.Elapsed = 7;
    if (edit) edit(s);
  });
}

// Capturing the arguments by reference is fine because Pack() runs the lambda before it returns.
inline udp::UdpPackPtr Error(int64_t txid, std::string type, std::string msg,
                             std::string stack = "") {
  return Pack<udp::UdpTxErrorPack>(txid, 1050, [&](udp::UdpTxErrorPack& e) {
    e.ErrorType = type;
    e.ErrorMessage = msg;
    e.Stack = stack;
  });
}

// The title travels in the Hash field, still as plain text.
inline udp::UdpPackPtr Msg(int64_t txid, std::string title, std::string desc,
                           std::string value = "") {
  return Pack<udp::UdpTxMessagePack>(txid, 1060, [&](udp::UdpTxMessagePack& m) {
    m.Hash = title;
    m.Desc = desc;
    m.Value = value;
  });
}

// Rig of the manager with the real handlers and a sender (profiles go
// straight to the sink).
struct StepRig : txtest::Rig {
  explicit StepRig(const std::function<void(TracerConfig&)>& edit = {})
      : txtest::Rig([edit](TracerConfig& c) {
          // Set before the caller's edit, so a test can still turn it on.
          c.TraceZipEnabled = false;
          if (edit) edit(c);
        }) {
    // The peers are raw pointers into this rig. The base and the members below are already built
    // when this body runs, so every address taken here is valid.
    StepPeers sp;
    sp.sink = &sink;
    sp.identity = &id;
    sp.sql = &sql;
    sp.httpcNormalizer = &httpcNormalizer;
    sp.meterSql = &meterSql;
    sp.meterHttpc = &meterHttpc;
    sp.statSql = &tables.Sql;
    sp.statHttpc = &tables.Httpc;
    sp.statError = &tables.Error;
    handlers = std::make_unique<StepHandlers>(sp);
    // The manager gets a plain pointer; the rig keeps ownership and has to take it back in its
    // destructor.
    mgr->SetStepHandler(handlers.get());
    ProfilePeers pp;
    pp.clock = &clk;
    pp.sink = &sink;
    pp.config = &conf;
    pp.identity = &id;
    pp.queue = queue.get();
    pp.manager = mgr.get();
    pp.tables = &tables;
    pp.sql = &sql;
    sender = std::make_unique<ProfileSender>(pp);
  }
  // Members of this struct die before the base that holds the manager, so the handler is detached
  // here or the manager would be left with a dangling pointer. The sender goes first, as it also
  // points at the queue and the manager.
  ~StepRig() {
    sender.reset();
    mgr->SetStepHandler(nullptr);
  }

  void Put(const udp::UdpPackPtr& p) { mgr->TxPut(p); }
  void Start(int64_t txid, const txtest::StartOpts& o = {}) { Put(txtest::StartPack(txid, o)); }
  // Ends the transaction and returns its steps (the context back to its
  // pool).
  std::vector<step::StepPtr> EndSteps(int64_t txid) {
    Put(txtest::EndPack(txid));
    PooledContext c = queue->GetNoWait();
    // A non-fatal check plus an early return, because ASSERT_TRUE needs a function that returns
    // void.
    EXPECT_TRUE(c) << "no ended context";
    if (!c) return {};
    return c->Profile->GetSteps();
  }
  // Ends the transaction and hands its context to fn before it goes back.
  void EndContext(int64_t txid, const std::function<void(TraceContext&)>& fn) {
    Put(txtest::EndPack(txid));
    PooledContext c = queue->GetNoWait();
    ASSERT_TRUE(c) << "no ended context";
    // The reference is valid only during fn: the handle goes out of scope right after it.
    fn(*c);
  }

  // Sends the table's sums at the rig's time and reads them back from the sink. Packs of an
  // earlier flush that the sink still holds are returned again.
  std::vector<pack::SqlRec> FlushSql() {
    tables.Sql.Send(clock.Now());
    return Records<pack::StatSqlPack, pack::SqlRec>();
  }
  std::vector<pack::HttpcRec> FlushHttpc() {
    tables.Httpc.Send(clock.Now());
    return Records<pack::StatHttpcPack, pack::HttpcRec>();
  }
  std::vector<pack::ErrorRec> FlushErrors() {
    tables.Error.Send(clock.Now());
    return Records<pack::StatErrorPack, pack::ErrorRec>();
  }
  // Collects the records of the packs whose dynamic type is P, in the order the sink holds them;
  // other packs are skipped.
  template <class P, class R>
  std::vector<R> Records() {
    std::vector<R> out;
    sink.Inspect([&](const std::vector<fake::SentPack>& packs) {
      for (const fake::SentPack& sp : packs) {
        if (const auto* p = dynamic_cast<const P*>(sp.pack.get())) {
          for (const R& r : p->GetRecords()) out.push_back(r);
        }
      }
    });
    return out;
  }

  // These stay declared ahead of the handlers and the sender, which point at them: members are
  // destroyed in reverse order.
  SqlCaches sql{sink, conf};
  URLPatternDetector httpcNormalizer{conf};
  meter::MeterSQL meterSql{conf};
  meter::MeterHTTPC meterHttpc{conf};
  std::unique_ptr<StepHandlers> handlers;
  std::unique_ptr<ProfileSender> sender;
};

// Gives null when the step is of another type. The pointer is borrowed and lives only as long as
// the step.
template <class S>
const S* As(const step::StepPtr& s) {
  return dynamic_cast<const S*>(s.get());
}

}  // namespace vondle::trace::steptest
