/*
 * Builds the sender and the text dictionary together with the layer, but leaves the batching
 * thread to the first caller that needs it; stopping shuts down both workers and makes the batcher
 * if there was none.
 */
#include "app/agent/data/data_layer.h"

#include <utility>

namespace vondle::data {

namespace {

DataText::Options TextOptions(const DataLayerOptions& o) {
  DataText::Options t;
  t.start_on_first_text = o.start_threads;
  return t;
}

}  // namespace

DataLayer::DataLayer(DataLayerOptions options)
    : options_(std::move(options)),
      sender_(*options_.lanes, *options_.config, options_.identity,
              options_.clock != nullptr ? *options_.clock : dateutil::DefaultClock()),
      text_(sender_, *options_.config, sender_.Clock(), TextOptions(options_)) {}

DataLayer::~DataLayer() { Stop(); }

ZipPackThread& DataLayer::Zip() {
  std::call_once(zip_once_, [this] {
    zip_ = std::make_unique<ZipPackThread>(sender_, *options_.config);
    if (stopped_.load()) return;  // made for Stop: neither observed nor started
    if (options_.observers != nullptr) {
      ZipPackThread* z = zip_.get();
      options_.observers->Add("ZipPackThread", [z] { z->Run(); });
    }
    if (options_.start_threads) zip_->Start();
  });
  return *zip_;
}

void DataLayer::AddBatch(pack::PackPtr p) {
  if (!p) return;
  Zip().Add(std::move(p));
}

void DataLayer::Stop() {
  // Set before Zip() below, so a batcher first made here is not started. The once flag is then
  // spent, and a later AddBatch gets this stopped batcher instead of starting a new one.
  stopped_.store(true);
  text_.Stop();
  Zip().Stop();
}

}  // namespace vondle::data
