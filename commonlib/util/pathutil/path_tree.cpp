/*
 * Stores slash-separated patterns as linked nodes in one array and finds the value for a concrete
 * path. Both insert forms reach InsertLocked under the mutex; it follows nodes whose text is equal
 * and leaves the unmatched remainder to Chain. Both lookups hand Walk a callback that yields one
 * segment at a time, so they share the same matching rules. Links are array indexes, which stay
 * valid when the array grows.
 */
#include "commonlib/util/pathutil/path_tree.h"

#include <utility>

namespace vondle::pathutil {

// The pieces are views into path, whose text must outlive them. An empty path gives one empty
// piece.
std::vector<std::string_view> PathTree::Split(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
}

// Copies the segment text but sets only the parent link; the caller must attach the node through
// child or right, or no lookup reaches it.
int32_t PathTree::NewNode(std::string_view seg, int32_t parent) {
  ENTRY e;
  e.node = std::string(seg);
  e.parent = parent;
  nodes_.push_back(std::move(e));
  ++count;
  return static_cast<int32_t>(nodes_.size() - 1);
}

// Hangs the segments below `under` (which has no child) as a chain and
// returns the last node; `under` itself when there are none.
template <class Seg>
int32_t PathTree::Chain(int32_t under, std::span<const Seg> rest) {
  for (const auto& seg : rest) {
    // The array may move while NewNode appends, so the parent is indexed again afterwards.
    const int32_t n = NewNode(seg, under);
    nodes_[under].child = n;
    under = n;
  }
  return under;
}

template <class Seg>
PathTree::Value PathTree::InsertLocked(std::span<const Seg> segs, Value value) {
  if (segs.size() <= 1 || !value) return nullptr;
  if (nodes_[kTop].child == kNone) {
    nodes_[Chain(kTop, segs)].value = std::move(value);
    return nullptr;
  }
  const size_t last = segs.size() - 1;
  size_t level = 0;
  int32_t parent = kTop;
  int32_t cur = nodes_[kTop].child;
  while (true) {
    const std::string_view seg = segs[level];
    // Insertion compares text exactly, so "*" meets only a stored "*".
    if (nodes_[cur].node == seg) {
      if (level == last) return std::exchange(nodes_[cur].value, std::move(value));
      ++level;
      if (nodes_[cur].child != kNone) {
        parent = cur;
        cur = nodes_[cur].child;
        continue;
      }
      // With "/a/b" stored, inserting "/a/b/c" arrives here at level 3 and chains only "c".
      nodes_[Chain(cur, segs.subspan(level))].value = std::move(value);
      return nullptr;
    }
    if (nodes_[cur].right != kNone) {
      cur = nodes_[cur].right;
      continue;
    }
    // No sibling matched: the wildcard goes last, anything else first.
    const int32_t n = NewNode(seg, parent);
    // Here cur is the last sibling. Adding "c" to b, * gives c, b, *.
    if (seg == "*") {
      nodes_[cur].right = n;
    } else {
      nodes_[n].right = nodes_[parent].child;
      nodes_[parent].child = n;
    }
    // If n holds the final segment, the rest is empty and Chain returns n itself.
    nodes_[Chain(n, segs.subspan(level + 1))].value = std::move(value);
    return nullptr;
  }
}

PathTree::Value PathTree::InsertArray(std::span<const std::string_view> segments, Value value) {
  std::lock_guard<std::mutex> l(lock);
  return InsertLocked(segments, std::move(value));
}

PathTree::Value PathTree::InsertArray(std::span<const std::string> segments, Value value) {
  std::lock_guard<std::mutex> l(lock);
  return InsertLocked(segments, std::move(value));
}

PathTree::Value PathTree::Insert(std::string_view path, Value value) {
  const std::vector<std::string_view> segs = Split(path);
  return InsertArray(std::span<const std::string_view>(segs), std::move(value));
}

// next_segment(seg) sets the next segment and returns whether it is the
// last; it is called once per level.
template <class Next>
PathTree::Value PathTree::Walk(Next&& next_segment) const noexcept {
  std::string_view seg;
  bool last = next_segment(seg);
  int32_t cur = nodes_[kTop].child;
  while (cur != kNone) {
    const ENTRY& e = nodes_[cur];
    if ((e.node == "*" && !seg.empty()) || e.node == seg) {
      // A node that is only a prefix of longer patterns holds null, so ending there finds nothing.
      if (last) return e.value;
      last = next_segment(seg);
      cur = e.child;
    } else {
      cur = e.right;
    }
  }
  return nullptr;
}

PathTree::Value PathTree::FindArray(std::span<const std::string_view> segments) const noexcept {
  if (segments.empty()) return nullptr;
  size_t i = 0;
  return Walk([&](std::string_view& seg) {
    seg = segments[i];
    return ++i == segments.size();
  });
}

PathTree::Value PathTree::Find(std::string_view path) const noexcept {
  if (path.empty()) return nullptr;
  size_t start = 0;
  return Walk([&](std::string_view& seg) {
    const size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      seg = path.substr(start);
      return true;
    }
    seg = path.substr(start, end - start);
    start = end + 1;
    return false;
  });
}

}  // namespace vondle::pathutil
