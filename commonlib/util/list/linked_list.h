// LinkedList: a doubly linked list whose changes run under its own mutex.
//
// It is the storage of the hand-over queues: each queue lane is one list,
// filled at the tail and drained at the head. The list has no capacity of
// its own; bounding is the queue's business.
//
// Thread safety: Add, AddFirst, AddLast, PutBefore, Remove, RemoveFirst,
// RemoveLast, Clear, ToArray and ToString hold the list's mutex for their
// whole run. Size, GetFirst and GetLast read without it and may be stale at
// once. A walk with GetFirst/GetNext is valid only while no other thread
// changes the list, and a node pointer is valid only while its node is in
// the list: Remove, RemoveFirst, RemoveLast and Clear release their nodes.
// Queues take the list's mutex inside their own, never the other way round.
//
// Values are held by value, so an owning handle (std::unique_ptr) passes
// its ownership to the list and back to whoever removes it. "Absent" is
// T{}: RemoveFirst and RemoveLast of an empty list return it.
//
// Removed nodes are kept for reuse (up to kMaxSpareNodes), so that a queue
// that fills and drains allocates no node per item in steady state; the
// build option VONDLE_NO_POOL turns the reuse off for the sanitizer builds.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vondle::list {

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
concept PointerLike = requires(const T& v) {
  v == nullptr;
  *v;
};

template <typename T>
inline constexpr bool kAlwaysFalse = false;

// The default text form of a value; an absent value gives empty text.
template <typename T>
std::string ValueText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return {};
    }
    return std::string(std::string_view(v));
  } else if constexpr (IsOptional<T>::value) {
    return v.has_value() ? ValueText(*v) : std::string();
  } else if constexpr (requires { v.ToString(); }) {
    return std::string(v.ToString());
  } else if constexpr (PointerLike<T>) {
    if (v == nullptr) return {};
    using Pointee = std::remove_cvref_t<decltype(*v)>;
    if constexpr (std::is_convertible_v<const Pointee&, std::string_view> ||
                  requires(const Pointee& p) { p.ToString(); } ||
                  fmt::is_formattable<Pointee>::value) {
      return ValueText(*v);
    } else {
      return fmt::format("{}", fmt::ptr(&*v));  // no text form: the address
    }
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", v);
  } else {
    static_assert(kAlwaysFalse<T>, "the value type has no text form");
  }
}

}  // namespace detail

template <typename T>
class LinkedList;

template <typename T>
struct LinkedListEntity {
  // The value's text form, empty when the value is absent.
  std::string ToString() const { return detail::ValueText(Value); }

  LinkedListEntity* prev = nullptr;
  LinkedListEntity* next = nullptr;
  T Value{};
};

template <typename T>
class LinkedList {
 public:
  using Entity = LinkedListEntity<T>;
  static constexpr int64_t kMaxSpareNodes = 1024;

  LinkedList() = default;
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;
  ~LinkedList() {
    FreeChain(first_.load(std::memory_order_relaxed));
    FreeChain(spare_);
  }

  // Always true.
  bool Add(T value) {
    AddLast(std::move(value));
    return true;
  }

  void AddFirst(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    Entity* e = NewNode(std::move(value));
    Entity* f = first_.load(std::memory_order_relaxed);
    e->next = f;
    if (f == nullptr) {
      last_.store(e, std::memory_order_relaxed);
    } else {
      f->prev = e;
    }
    first_.store(e, std::memory_order_relaxed);
    Grow(1);
  }

  void AddLast(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    AddLastLocked(std::move(value));
  }

  // Inserts before `succ`. REQUIRES: succ is a node of this list, still in it.
  Entity* PutBefore(T value, Entity* succ) {
    std::lock_guard<std::mutex> lock(mu_);
    Entity* e = NewNode(std::move(value));
    Entity* pred = succ->prev;
    e->prev = pred;
    e->next = succ;
    succ->prev = e;
    if (pred == nullptr) {
      first_.store(e, std::memory_order_relaxed);
    } else {
      pred->next = e;
    }
    Grow(1);
    return e;
  }

  // Unlinks `x` and returns its value. REQUIRES: x is a node of this list,
  // still in it; x is released.
  T Remove(Entity* x) {
    std::lock_guard<std::mutex> lock(mu_);
    return RemoveLocked(x);
  }

  T RemoveFirst() {
    std::lock_guard<std::mutex> lock(mu_);
    Entity* f = first_.load(std::memory_order_relaxed);
    if (f == nullptr) return T{};
    return RemoveLocked(f);
  }

  T RemoveLast() {
    std::lock_guard<std::mutex> lock(mu_);
    Entity* l = last_.load(std::memory_order_relaxed);
    if (l == nullptr) return T{};
    return RemoveLocked(l);
  }

  // Drops every node and its value.
  void Clear() {
    Entity* chain;
    {
      std::lock_guard<std::mutex> lock(mu_);
      chain = first_.load(std::memory_order_relaxed);
      first_.store(nullptr, std::memory_order_relaxed);
      last_.store(nullptr, std::memory_order_relaxed);
      size_.store(0, std::memory_order_relaxed);
    }
    FreeChain(chain);
  }

  // The values from head to tail, copied (for copyable values only).
  std::vector<T> ToArray() const requires std::copy_constructible<T> {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<T> out;
    out.reserve(static_cast<size_t>(size_.load(std::memory_order_relaxed)));
    for (Entity* e = first_.load(std::memory_order_relaxed); e != nullptr; e = e->next) {
      out.push_back(e->Value);
    }
    return out;
  }

  // The values' text forms from head to tail, joined by ",".
  std::string ToString() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (Entity* e = first_.load(std::memory_order_relaxed); e != nullptr; e = e->next) {
      if (e != first_.load(std::memory_order_relaxed)) out += ',';
      out += e->ToString();
    }
    return out;
  }

  int64_t Size() const noexcept { return size_.load(std::memory_order_relaxed); }
  Entity* GetFirst() const noexcept { return first_.load(std::memory_order_relaxed); }
  Entity* GetLast() const noexcept { return last_.load(std::memory_order_relaxed); }
  Entity* GetNext(const Entity* e) const noexcept { return e->next; }

 private:
  void AddLastLocked(T value) {
    Entity* e = NewNode(std::move(value));
    Entity* l = last_.load(std::memory_order_relaxed);
    e->prev = l;
    if (l == nullptr) {
      first_.store(e, std::memory_order_relaxed);
    } else {
      l->next = e;
    }
    last_.store(e, std::memory_order_relaxed);
    Grow(1);
  }

  void Grow(int64_t n) {
    size_.store(size_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  T RemoveLocked(Entity* x) {
    Entity* p = x->prev;
    Entity* n = x->next;
    if (p == nullptr) {
      first_.store(n, std::memory_order_relaxed);
    } else {
      p->next = n;
    }
    if (n == nullptr) {
      last_.store(p, std::memory_order_relaxed);
    } else {
      n->prev = p;
    }
    Grow(-1);
    T value = std::move(x->Value);
    Recycle(x);
    return value;
  }

  Entity* NewNode(T value) {
#ifndef VONDLE_NO_POOL
    if (spare_ != nullptr) {
      Entity* e = spare_;
      spare_ = e->next;
      --spare_count_;
      e->next = nullptr;
      e->Value = std::move(value);
      return e;
    }
#endif
    Entity* e = new Entity();
    e->Value = std::move(value);
    return e;
  }

  void Recycle(Entity* x) {
    x->prev = nullptr;
    x->Value = T{};
#ifndef VONDLE_NO_POOL
    if (spare_count_ < kMaxSpareNodes) {
      x->next = spare_;
      spare_ = x;
      ++spare_count_;
      return;
    }
#endif
    delete x;
  }

  static void FreeChain(Entity* e) {
    while (e != nullptr) {
      Entity* n = e->next;
      delete e;
      e = n;
    }
  }

  mutable std::mutex mu_;
  std::atomic<int64_t> size_{0};
  // Atomic so that the unlocked GetFirst/GetLast snapshots are not races.
  std::atomic<Entity*> first_{nullptr};
  std::atomic<Entity*> last_{nullptr};
  Entity* spare_ = nullptr;  // guarded by mu_
  int64_t spare_count_ = 0;  // guarded by mu_
};

template <typename T>
std::unique_ptr<LinkedList<T>> NewLinkedList() {
  return std::make_unique<LinkedList<T>>();
}

}  // namespace vondle::list
