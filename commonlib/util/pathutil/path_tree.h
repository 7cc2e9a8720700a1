// PathTree: URL patterns stored as paths of segments, and the lookup of the
// pattern a concrete path matches. A pattern segment "*" stands for any one
// non-empty segment.
//
// Segments come from splitting at every "/", keeping empty pieces: "/a/b" is
// ("", "a", "b"), "/a/" is ("", "a", ""). Among siblings a "*" node is always
// last and every other new node goes first, so a lookup meets the literal
// segments (the latest inserted first) before the wildcard. A lookup never
// backtracks: once a segment matched a node, a failure deeper down is a
// failure, even when a later sibling ("*") would have led to a match.
//
// The tree is a first-child, next-sibling tree held in one array of nodes
// (no recursion to build, walk or destroy it, however long the patterns).
//
// Thread safety: insertions are serialised by the tree's mutex; lookups take
// no lock. A tree is filled completely before it is shared and is never
// changed afterwards (a new configuration builds a new tree), so a lookup
// never meets an insertion.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vondle::pathutil {

class PathTree {
 public:
  // A pattern's value (its text, for the URL normalisers); null is none.
  using Value = std::shared_ptr<const std::string>;

  PathTree() = default;
  PathTree(const PathTree&) = delete;
  PathTree& operator=(const PathTree&) = delete;

  // Stores `value` at the end of the segments and returns the pattern's
  // previous value (null when it had none). Refused, returning null, for an
  // empty list, a one-segment list or a null value.
  Value InsertArray(std::span<const std::string_view> segments, Value value);
  Value InsertArray(std::span<const std::string> segments, Value value);
  // InsertArray of the path split at "/".
  Value Insert(std::string_view path, Value value);

  // The value of the pattern that the segments match, or null.
  Value FindArray(std::span<const std::string_view> segments) const noexcept;
  // FindArray of the path split at "/"; null for an empty text. Splits
  // without allocating.
  Value Find(std::string_view path) const noexcept;

  // Grows with each node made; positive once anything was inserted.
  int64_t Size() const noexcept { return count; }

  // The path split at every "/", empty pieces kept.
  static std::vector<std::string_view> Split(std::string_view path);

 private:
  static constexpr int32_t kNone = -1;
  static constexpr int32_t kTop = 0;

  struct ENTRY {
    std::string node;
    Value value;
    int32_t right = kNone;
    int32_t child = kNone;
    int32_t parent = kNone;
  };

  template <class Seg>
  Value InsertLocked(std::span<const Seg> segments, Value value);
  template <class Seg>
  int32_t Chain(int32_t under, std::span<const Seg> rest);
  int32_t NewNode(std::string_view seg, int32_t parent);

  template <class Next>
  Value Walk(Next&& next_segment) const noexcept;

  std::mutex lock;
  std::vector<ENTRY> nodes_{ENTRY{}};  // nodes_[kTop] is Top
  int64_t count = 0;
};

}  // namespace vondle::pathutil
