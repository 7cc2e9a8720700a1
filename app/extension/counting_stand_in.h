// CountingStandIn: takes the dispatcher's tracer-side calls until boot hands
// it the tracer's own implementations, and shows what arrives.
//
// It counts every call by pack type (the text replies under their reply
// type), keeps the last kRecentItems (type, transaction id) pairs in arrival
// order, and logs the counts that grew, at most once per second, as
// "stand-in <type>=<count> ..." under the code it is given. Every
// transaction counts as open, so that every step reaches TxPut (nothing is
// parked; a pack handed to the missing-profile side is counted as type 3 and
// released at once).
//
// Thread safety: every member from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/agent/active/active_stacks.h"
#include "app/agent/trace/missing_profile_sink.h"
#include "app/agent/trace/tx_sink.h"

namespace vondle::extension {

class CountingStandIn final : public trace::TxSink, public active::ActiveStacks {
 public:
  static constexpr size_t kRecentItems = 4096;
  // The pseudo type under which parked packs are counted.
  static constexpr uint8_t kParkedType = 3;

  explicit CountingStandIn(std::string log_code = "KX690") : log_code_(std::move(log_code)) {}

  // trace::TxSink
  void TxPut(const udp::UdpPackPtr& pack) override;
  bool ContainsTxid(int64_t txid) const override;
  void AddDBConnPool(int32_t pid, std::string_view url, int32_t active, int32_t idle) override;
  // The missing-profile side: holds nothing (a pack handed to it is counted
  // and released), so no transaction has parked packs.
  trace::MissingProfileSink& Missing() noexcept { return missing_; }
  // active::ActiveStacks
  void SendActiveStack1(const udp::UdpPackPtr& pack) override;
  void SendActiveStack(int64_t txid, std::string_view stack) override;
  std::shared_ptr<value::MapValue> GetActiveTxList() override;
  std::shared_ptr<value::MapValue> GetCurrentStackDetail(int64_t txid,
                                                         std::string_view stack) override;

  uint64_t Count(uint8_t type) const noexcept { return counts_[type].load(); }
  // The last (type, txid) pairs, oldest first.
  std::vector<std::pair<uint8_t, int64_t>> Recent() const;
  // Logs the counts that grew since the last line, whatever the time.
  void LogNow();

 private:
  void Note(uint8_t type, int64_t txid);

  class StandInMissing final : public trace::MissingProfileSink {
   public:
    explicit StandInMissing(CountingStandIn& owner) : owner_(owner) {}
    void Add(int64_t txid, udp::UdpPackPtr pack) override;
    void AddTxid(int64_t) override {}
    bool ContainsTxid(int64_t) const override { return false; }

   private:
    CountingStandIn& owner_;
  };

  const std::string log_code_;
  std::array<std::atomic<uint64_t>, 256> counts_{};
  mutable std::mutex mu_;
  std::vector<std::pair<uint8_t, int64_t>> recent_ =
      std::vector<std::pair<uint8_t, int64_t>>(kRecentItems);  // ring, guarded by mu_
  uint64_t noted_ = 0;                                         // guarded by mu_
  std::array<uint64_t, 256> logged_{};                         // guarded by mu_
  int64_t last_log_ms_ = INT64_MIN / 2;                        // guarded by mu_
  StandInMissing missing_{*this};
};

}  // namespace vondle::extension
