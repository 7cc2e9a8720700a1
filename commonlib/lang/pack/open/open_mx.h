// Open-metrics records: samples (a metric name, labels, a time and a value)
// and help records (a metric name and descriptive properties).
//
// Every label has a numeric id and every sample a label-set hash, so that
// series can be told apart without comparing texts. Both are computed in
// wrapping 64-bit arithmetic and shared with the collection server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commonlib/io/data_input_x.h"
#include "commonlib/io/data_output_x.h"
#include "commonlib/lang/value/map_value.h"

namespace vondle::open {

inline constexpr int MxTypeCOUNTER = 1;
inline constexpr int MxTypeCOUNTER_START = 2;
inline constexpr int MxTypeGAUGE = 3;
inline constexpr int MxTypeHISTOGRAM = 4;
inline constexpr int MxTypeSUMMARY = 5;

// A sample carries at most this many labels: its count field is one byte.
inline constexpr size_t kMaxLabels = 255;

// 16337 + 31 * HashStr(key) + HashStr(value), wrapping.
int64_t MakeId(std::string_view key, std::string_view value) noexcept;

class Label {
 public:
  std::string Key;
  std::string Value;
  int64_t _id_ = 0;

  Label() = default;
  Label(std::string k, std::string v) : Key(std::move(k)), Value(std::move(v)) {}

  // The cached id, computed on first use.
  int64_t Id() noexcept {
    if (_id_ == 0) _id_ = MakeId(Key, Value);
    return _id_;
  }
  std::string String() const { return Key + "=" + Value; }
  void Write(io::DataOutputX& out) const;
  static Label ReadStatic(io::DataInputX& in);
};

inline Label NewLabel(std::string k, std::string v) { return Label(std::move(k), std::move(v)); }

class OpenMx {
 public:
  std::string Metric;
  std::vector<Label> label;
  int64_t timestamp = 0;
  double val = 0;

  void AddLabel(std::string k, std::string v) { label.emplace_back(std::move(k), std::move(v)); }
  void SetVal(double v) noexcept { val = v; }
  double GetVal() const noexcept { return val; }
  int64_t GetTimestamp() const noexcept { return timestamp; }
  // 0 without labels; otherwise product + sum of the label ids (an id of 0
  // multiplies by 31), wrapping. Caches each label's id.
  int64_t GetLabelHash() noexcept;

  // Writes at most kMaxLabels labels, so that the count always matches.
  void Write(io::DataOutputX& out) const;
  OpenMx& Read(io::DataInputX& in);
  std::string String() const;
};

inline OpenMx NewOpenMx() { return OpenMx(); }

class OpenMxHelp {
 public:
  std::string Metric;
  // Absent only after reading a record whose property field was not a map.
  std::shared_ptr<value::MapValue> property = std::make_shared<value::MapValue>();

  OpenMxHelp& Put(std::string k, std::string v);
  void Write(io::DataOutputX& out) const;
  OpenMxHelp& Read(io::DataInputX& in);
  std::string String() const;
  std::string ToString() const { return String(); }
};

inline OpenMxHelp NewOpenMxHelp() { return OpenMxHelp(); }

}  // namespace vondle::open
