// The walking interfaces and constants shared by every table and set of this
// package.
//
// Keys(), Values() and Entries() hand out one of these interfaces behind a
// std::unique_ptr. An enumerator is used by one thread at a time; the walks
// themselves are safe against concurrent changes of the table they walk (each
// table's header says what a walker observes).
#pragma once

#include <cstdint>
#include <string>

namespace vondle::hmap {

// Where a put places a key in an insertion-ordered table or set.
enum PUT_MODE : int {
  PUT_FORCE_FIRST = 1,  // new key to the front; a present key moves to the front
  PUT_FORCE_LAST = 2,   // new key to the end; a present key moves to the end
  PUT_FIRST = 3,        // new key to the front; a present key keeps its place
  PUT_LAST = 4,         // new key to the end; a present key keeps its place
};

inline constexpr int ELEMENT_TYPE_KEYS = 1;
inline constexpr int ELEMENT_TYPE_VALUES = 2;
inline constexpr int ELEMENT_TYPE_ENTRIES = 3;

// Bucket count of every default constructor.
inline constexpr int64_t DEFAULT_CAPACITY = 101;
inline constexpr float DEFAULT_LOAD_FACTOR = 0.75f;

template <typename T>
class Enumeration {
 public:
  virtual ~Enumeration() = default;
  virtual bool HasMoreElements() = 0;
  virtual T NextElement() = 0;
  // The same walk under the names that IntKeyLinkedMap's walkers also answer.
  bool HasNext() { return HasMoreElements(); }
  T Next() { return NextElement(); }
};

class StringEnumer {
 public:
  virtual ~StringEnumer() = default;
  virtual bool HasMoreElements() = 0;
  virtual std::string NextString() = 0;
};

class IntEnumer {
 public:
  virtual ~IntEnumer() = default;
  virtual bool HasMoreElements() = 0;
  virtual int32_t NextInt() = 0;
  // The same walk under the names that IntKeyLinkedMap's walkers also answer.
  bool HasNext() { return HasMoreElements(); }
  int32_t Next() { return NextInt(); }
};

class LongEnumer {
 public:
  virtual ~LongEnumer() = default;
  virtual bool HasMoreElements() = 0;
  virtual int64_t NextLong() = 0;
};

class FloatEnumer {
 public:
  virtual ~FloatEnumer() = default;
  virtual bool HasMoreElements() = 0;
  virtual float NextFloat() = 0;
};

}  // namespace vondle::hmap
