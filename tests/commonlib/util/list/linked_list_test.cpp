/*
 * Exercises a doubly linked list through its public calls and its node links. The first tests fix
 * the edge cases: an empty list, a single node, changes at the head, removal from the middle and
 * the text form. Shared pointers then serve as counters that show when the list lets go of a
 * value. The last test applies the same random operations to the list and to a std::deque, and
 * compares the two as it goes.
 */
#include "commonlib/util/list/linked_list.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace vondle::list {
namespace {

using IntPtr = std::unique_ptr<int>;

// Dereferences each Value, so it fits lists of pointers and every node must hold a non-null one.
template <typename T>
std::vector<int> Forward(const LinkedList<T>& l) {
  std::vector<int> out;
  for (auto* e = l.GetFirst(); e != nullptr; e = l.GetNext(e)) out.push_back(*e->Value);
  return out;
}

// Follows the raw prev links from the tail, so a broken back link shows up even where the forward
// chain is right.
template <typename T>
std::vector<int> Backward(const LinkedList<T>& l) {
  std::vector<int> out;
  for (auto* e = l.GetLast(); e != nullptr; e = e->prev) out.push_back(*e->Value);
  return out;
}

TEST(LinkedListTest, EmptyListGivesAbsentValues) {
  LinkedList<IntPtr> l;
  EXPECT_EQ(l.RemoveFirst(), nullptr);
  EXPECT_EQ(l.RemoveLast(), nullptr);
  EXPECT_EQ(l.Size(), 0);
  EXPECT_EQ(l.GetFirst(), nullptr);
  EXPECT_EQ(l.GetLast(), nullptr);
  EXPECT_EQ(l.ToString(), "");
  EXPECT_TRUE(LinkedList<int>().ToArray().empty());
}

TEST(LinkedListTest, SingleNodeIsHeadAndTail) {
  LinkedList<int> l;
  EXPECT_TRUE(l.Add(1));
  EXPECT_EQ(l.GetFirst(), l.GetLast());
  EXPECT_EQ(l.RemoveLast(), 1);
  EXPECT_EQ(l.GetFirst(), nullptr);
  EXPECT_EQ(l.GetLast(), nullptr);
  EXPECT_EQ(l.Size(), 0);
}

TEST(LinkedListTest, AddFirstAndPutBeforeMoveTheHead) {
  LinkedList<int> l;
  l.AddLast(1);
  l.AddFirst(2);
  EXPECT_EQ(l.GetFirst()->Value, 2);
  EXPECT_EQ(l.GetLast()->Value, 1);
  EXPECT_EQ(l.ToArray(), (std::vector<int>{2, 1}));

  // PutBefore returns the new node. Placed ahead of the old head, that node must become the head
  // itself, with nothing before it.
  auto* head = l.PutBefore(3, l.GetFirst());
  EXPECT_EQ(l.GetFirst(), head);
  EXPECT_EQ(head->prev, nullptr);
  l.PutBefore(4, l.GetLast());
  EXPECT_EQ(l.ToArray(), (std::vector<int>{3, 2, 4, 1}));
  EXPECT_EQ(l.Size(), 4);
}

TEST(LinkedListTest, RemoveJoinsTheNeighbours) {
  LinkedList<int> l;
  for (int v : {1, 2, 3}) l.AddLast(v);
  auto* middle = l.GetNext(l.GetFirst());
  EXPECT_EQ(l.Remove(middle), 2);
  EXPECT_EQ(l.ToArray(), (std::vector<int>{1, 3}));
  // A check of the values alone would miss a stale link, so both directions between 1 and 3 are
  // compared as node pointers.
  EXPECT_EQ(l.GetFirst()->next, l.GetLast());
  EXPECT_EQ(l.GetLast()->prev, l.GetFirst());
  EXPECT_EQ(l.Remove(l.GetFirst()), 1);
  EXPECT_EQ(l.GetFirst(), l.GetLast());
  EXPECT_EQ(l.Remove(l.GetLast()), 3);
  EXPECT_EQ(l.Size(), 0);
  EXPECT_EQ(l.GetFirst(), nullptr);
}

struct Named {
  std::string name;
  std::string ToString() const { return "<" + name + ">"; }
};

TEST(LinkedListTest, ToStringJoinsTextFormsWithCommas) {
  LinkedList<std::optional<std::string>> texts;
  texts.Add("1");
  texts.Add(std::nullopt);
  texts.Add("x");
  // An absent value gives empty text but keeps its place, so three nodes always give two commas.
  EXPECT_EQ(texts.ToString(), "1,,x");

  LinkedList<IntPtr> ptrs;
  ptrs.Add(std::make_unique<int>(1));
  ptrs.Add(nullptr);
  ptrs.Add(std::make_unique<int>(-3));
  EXPECT_EQ(ptrs.ToString(), "1,,-3");

  LinkedList<std::shared_ptr<Named>> named;
  named.Add(std::make_shared<Named>(Named{"a"}));
  named.Add(nullptr);
  // The text comes from Named::ToString, reached through the shared_ptr. The trailing comma
  // belongs to the null second node.
  EXPECT_EQ(named.ToString(), "<a>,");

  LinkedList<double> numbers;
  numbers.Add(1.5);
  EXPECT_EQ(numbers.ToString(), "1.5");
  EXPECT_EQ(numbers.GetFirst()->ToString(), "1.5");
}

TEST(LinkedListTest, ClearEmptiesAndTheListStaysUsable) {
  LinkedList<IntPtr> l;
  for (int v : {1, 2, 3}) l.AddLast(std::make_unique<int>(v));
  l.Clear();
  EXPECT_EQ(l.Size(), 0);
  EXPECT_EQ(l.RemoveFirst(), nullptr);
  EXPECT_EQ(l.GetFirst(), nullptr);
  l.AddLast(std::make_unique<int>(4));
  EXPECT_EQ(Forward(l), (std::vector<int>{4}));
}

TEST(LinkedListTest, RemovedValuesAreReleasedAtOnce) {
  // A node kept for reuse must not keep its old value alive.
  auto shared = std::make_shared<int>(7);
  LinkedList<std::shared_ptr<int>> l;
  l.AddLast(shared);
  l.AddLast(shared);
  // One count is the local variable, the other two are the nodes.
  EXPECT_EQ(shared.use_count(), 3);
  l.RemoveFirst();
  l.Remove(l.GetFirst());
  EXPECT_EQ(shared.use_count(), 1);
  l.AddLast(shared);
  l.Clear();
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(LinkedListTest, MatchesAModelUnderRandomOperations) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 gen(42);
  LinkedList<IntPtr> l;
  std::deque<int> model;
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    // Four of the seven outcomes add (0, 1, 2 and 6) and three remove (3, 4 and 5). The list
    // therefore tends to grow, by about one node in seven steps, yet can still run empty near the
    // start.
    const int op = static_cast<int>(gen() % 7);
    if (op == 0) {
      // The list must take `next` before the model's push raises it; swapping the two lines would
      // give them different numbers.
      l.AddFirst(std::make_unique<int>(next));
      model.push_front(next++);
    } else if (op <= 2) {
      l.AddLast(std::make_unique<int>(next));
      model.push_back(next++);
    } else if (op == 3) {
      IntPtr v = l.RemoveFirst();
      if (model.empty()) {
        EXPECT_EQ(v, nullptr);
      } else {
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, model.front());
        model.pop_front();
      }
    } else if (op == 4) {
      IntPtr v = l.RemoveLast();
      if (!model.empty()) {
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, model.back());
        model.pop_back();
      }
    } else if (!model.empty()) {
      const size_t at = gen() % model.size();
      auto* e = l.GetFirst();
      // Nodes have no index, so the node that matches model[at] is found by walking from the head.
      for (size_t i = 0; i < at; ++i) e = l.GetNext(e);
      if (op == 5) {
        EXPECT_EQ(*l.Remove(e), model[at]);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        l.PutBefore(std::make_unique<int>(next), e);
        // Inserting at index `at` puts the value ahead of the element now there, which is what
        // PutBefore does with node e.
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), next++);
      }
    }
    ASSERT_EQ(l.Size(), static_cast<int64_t>(model.size()));
    // The full comparison walks the whole list in both directions, so it runs only at every 97th
    // step, while the size is checked at each one.
    if (step % 97 == 0) {
      ASSERT_EQ(Forward(l), std::vector<int>(model.begin(), model.end()));
      ASSERT_EQ(Backward(l), std::vector<int>(model.rbegin(), model.rend()));
    }
  }
  EXPECT_EQ(Forward(l), std::vector<int>(model.begin(), model.end()));
}

}  // namespace
}  // namespace vondle::list
