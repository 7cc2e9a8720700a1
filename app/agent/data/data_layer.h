// DataLayer: the agent's data::Sink over the send lanes. It owns the send
// operations (DataSender), the text dictionary (DataText, whose thread
// starts with the first announced text) and the pack batching
// (ZipPackThread, made and started at the first AddBatch).
//
// The process's layer is GetInstanceDataLayer (net_lanes.h), over the
// server link's lanes; tests make their own over fake lanes.
//
// Thread safety: every Sink operation may be called from any thread.
// Stop (idempotent) stops and joins both threads; the destructor stops.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "app/agent/data/data_sender.h"
#include "app/agent/data/data_text.h"
#include "app/agent/data/sink.h"
#include "app/agent/data/zip_pack_thread.h"
#include "app/lang/conf/conf.h"

namespace vondle::data {

struct DataLayerOptions {
  Lanes* lanes = nullptr;                             // required
  const agentconfig::ConfigSource* config = nullptr;  // required
  IdentityFn identity;                                // required
  const dateutil::Clock* clock = nullptr;             // nullptr: the agent clock
  // Where ZipPackThread registers its observer "ZipPackThread"; nullptr:
  // not registered. The observer must not run once the layer is gone.
  conf::ObserverRegistry* observers = nullptr;
  // Start the dictionary's thread at the first text and the batching
  // thread at the first batched pack; tests that drive the passes
  // themselves turn it off.
  bool start_threads = true;
};

class DataLayer final : public Sink {
 public:
  explicit DataLayer(DataLayerOptions options);
  ~DataLayer() override;
  DataLayer(const DataLayer&) = delete;
  DataLayer& operator=(const DataLayer&) = delete;

  void Send(pack::PackPtr p) override { sender_.Send(std::move(p)); }
  void SendFlush(pack::PackPtr p, bool flush) override { sender_.SendFlush(std::move(p), flush); }
  void SendProfile(pack::PackPtr p) override { sender_.SendProfile(std::move(p)); }
  void SendTagCount(pack::PackPtr p, bool flush) override {
    sender_.SendTagCount(std::move(p), flush);
  }
  void Sent(pack::PackPtr p) override { sender_.Sent(std::move(p)); }
  void SendEvent(pack::PackPtr p) override { sender_.SendEvent(std::move(p)); }
  void SendSecureFlush(pack::PackPtr p, bool flush) override {
    sender_.SendSecureFlush(std::move(p), flush);
  }
  void SendHide(pack::PackPtr p) override { sender_.SendHide(std::move(p)); }
  void SendHideFlush(pack::PackPtr p, bool flush) override {
    sender_.SendHideFlush(std::move(p), flush);
  }
  void SendProfilePlain(pack::PackPtr p) override { sender_.SendProfilePlain(std::move(p)); }
  void AddBatch(pack::PackPtr p) override;

  void SendText(uint8_t kind, std::string_view text) override { text_.SendText(kind, text); }
  void SendHashText(uint8_t kind, int32_t hash, std::string_view text) override {
    text_.SendHashText(kind, hash, text);
  }
  bool AddHashText(uint8_t kind, int32_t hash, std::string_view text) override {
    return text_.AddHashText(kind, hash, text);
  }

  DataSender& Sender() noexcept { return sender_; }
  DataText& Text() noexcept { return text_; }
  // The batching thread, made (and, with start_threads, started) on first
  // use.
  ZipPackThread& Zip();

  void Stop();

 private:
  DataLayerOptions options_;
  DataSender sender_;
  DataText text_;
  std::atomic<bool> stopped_{false};
  std::once_flag zip_once_;
  std::unique_ptr<ZipPackThread> zip_;
};

}  // namespace vondle::data
