// Threaded AVL tree and FCSearchList against std::map as the oracle.
#include <basekit/fcSearchList.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

// Runs random and hand-picked operations on a threaded AVL tree and on the list built over it, and
// compares the results with a standard set or map that gets the same operations. CheckShape
// recurses over child links and collects the nodes in order; ValidTree then holds that sequence
// against the threads, the stored count and the tree's own comparison. Keyed items count
// themselves in a counter owned by the test, which shows whether the list or the caller destroyed
// an item. The tree stores pointers, so the objects behind them must outlive their stay in it.
int CompareInts(const void* a, const void* b, void*)
{
  int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  // Comparing instead of returning x - y avoids int overflow when the two values lie far apart.
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Checks heights, balance factors and the order of the child structure; fills
// the in-order node sequence. Answers the height.
int CheckShape(const tavl_node* n, std::vector<const tavl_node*>& order, bool& ok)
{
  // A side without a child keeps height 0, so a leaf answers 1.
  int lh = 0, rh = 0;
  // Only links tagged as children are followed; a thread leads to an in-order neighbour, and
  // recursing into it would visit nodes twice or not end.
  if (n->tavl_tag[0] == TAVL_CHILD)
    lh = CheckShape(n->tavl_link[0], order, ok);
  // Appending between the two recursions is what makes the sequence in-order.
  order.push_back(n);
  if (n->tavl_tag[1] == TAVL_CHILD)
    rh = CheckShape(n->tavl_link[1], order, ok);
  // The balance is right height minus left height: heights 1 and 2 must be stored as 1. The flag
  // is only ever cleared, so a fault deep in the tree survives the return to the root.
  if (n->tavl_balance != rh - lh || std::abs(rh - lh) > 1)
    ok = false;
  return 1 + std::max(lh, rh);
}

// Full structural check: AVL balance, threads pointing to in-order
// neighbours (null at the ends), order and count.
::testing::AssertionResult ValidTree(const tavl_table* tree, int* heightOut = nullptr)
{
  std::vector<const tavl_node*> order;
  bool ok = true;
  // An empty tree has no root whose tags could be read, so its height is 0 and the sequence stays
  // empty.
  int height = tree->tavl_root ? CheckShape(tree->tavl_root, order, ok) : 0;
  if (heightOut)
    *heightOut = height;
  if (!ok)
    return ::testing::AssertionFailure() << "balance factors wrong";
  if (order.size() != tree->tavl_count)
    return ::testing::AssertionFailure() << "count " << tree->tavl_count << " vs " << order.size();
  for (size_t i = 0; i < order.size(); ++i) {
    const tavl_node* n = order[i];
    // The first node has no predecessor and the last no successor; the null here is what their
    // outer threads must hold.
    const tavl_node* pred = i > 0 ? order[i - 1] : nullptr;
    const tavl_node* succ = i + 1 < order.size() ? order[i + 1] : nullptr;
    if (n->tavl_tag[0] == TAVL_THREAD && n->tavl_link[0] != pred)
      return ::testing::AssertionFailure() << "left thread of item " << i;
    if (n->tavl_tag[1] == TAVL_THREAD && n->tavl_link[1] != succ)
      return ::testing::AssertionFailure() << "right thread of item " << i;
    // A result of 0 fails as well, so equal keys side by side count as an order error.
    if (pred && tree->tavl_compare(pred->tavl_data, n->tavl_data, tree->tavl_param) >= 0)
      return ::testing::AssertionFailure() << "order at " << i;
  }
  return ::testing::AssertionSuccess();
}

class Keyed : public FCItem {
 public:
  Keyed(uint32_t id, int* liveCounter) : FCItem(id), m_live(liveCounter) { ++*m_live; }
  // Overrides a virtual destructor, so deletion through an FCItem pointer lowers the counter too.
  ~Keyed() override { --*m_live; }

 private:
  int* m_live;
};

}  // namespace

TEST(ThreadedAvl, RandomOperationsAgainstStdMap)
{
  std::mt19937 rng(20261214);
  // The tree will hold addresses of these elements, so the vector must not be resized while the
  // tree lives. Element i holds the value i, which lets a key serve as index.
  std::vector<int> pool(4000);
  for (int i = 0; i < 4000; ++i)
    pool[i] = i;
  tavl_table* tree = tavl_create(&CompareInts, nullptr, nullptr);
  ASSERT_NE(tree, nullptr);
  std::set<int> oracle;
  // Ten equally likely values weight the operations: four insert, three delete, and one each
  // finds, replaces and walks.
  std::uniform_int_distribution<int> key(0, 3999), op(0, 9);
  for (int step = 0; step < 30000; ++step) {
    int k = key(rng);
    int* item = &pool[k];
    switch (op(rng)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        void* dup = tavl_insert(tree, item);
        // Insert answers null when the key was new and the item already present otherwise, hence
        // the comparison with the set's inserted flag.
        EXPECT_EQ(dup == nullptr, oracle.insert(k).second);
        break;
      }
      case 4:
      case 5:
      case 6: {
        void* removed = tavl_delete(tree, item);
        EXPECT_EQ(removed != nullptr, oracle.erase(k) == 1);
        if (removed) {
          EXPECT_EQ(*static_cast<int*>(removed), k);
        }
        break;
      }
      case 7: {
        void* found = tavl_find(tree, item);
        EXPECT_EQ(found != nullptr, oracle.count(k) == 1);
        break;
      }
      case 8: {
        int other = k;  // a separate object with an equal key
        void* replaced = tavl_replace(tree, &other);
        // Replace also inserts an absent key and then answers null. In that case the set's insert
        // succeeds too, so both sides are false.
        EXPECT_EQ(replaced != nullptr, !oracle.insert(k).second);
        // The local object dies with this case; without the second replace the tree would keep a
        // dangling pointer.
        tavl_replace(tree, item);  // put the pool object back
        break;
      }
      default: {
        // traverser walk from a found item: successors follow the oracle
        tavl_traverser t;
        void* at = tavl_t_find(&t, tree, item);
        auto it = oracle.find(k);
        // Must stop the test on a mismatch, because the loop below advances the iterator and that
        // is undefined from end().
        ASSERT_EQ(at != nullptr, it != oracle.end());
        if (at) {
          for (int n = 0; n < 5; ++n) {
            ++it;
            void* next = tavl_t_next(&t);
            if (it == oracle.end()) {
              EXPECT_EQ(next, nullptr);
              break;
            }
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(*static_cast<int*>(next), *it);
          }
        }
      }
    }
    // A full check visits the whole tree, so it runs at steps 0, 1000 and so on up to 29000, and
    // once more after the loop.
    if (step % 1000 == 0) {
      ASSERT_TRUE(ValidTree(tree)) << "step " << step;
    }
  }
  ASSERT_TRUE(ValidTree(tree));
  // Full walks both ways.
  tavl_traverser t;
  std::vector<int> forward, backward;
  for (void* p = tavl_t_first(&t, tree); p; p = tavl_t_next(&t))
    forward.push_back(*static_cast<int*>(p));
  for (void* p = tavl_t_last(&t, tree); p; p = tavl_t_prev(&t))
    backward.push_back(*static_cast<int*>(p));
  EXPECT_EQ(forward, std::vector<int>(oracle.begin(), oracle.end()));
  EXPECT_EQ(backward, std::vector<int>(oracle.rbegin(), oracle.rend()));

  // A copy has the same shape and valid threads; items are shared.
  tavl_table* copy = tavl_copy(tree, nullptr, nullptr, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(ValidTree(copy));
  EXPECT_EQ(copy->tavl_count, tree->tavl_count);
  // No item function is passed: the items are pool elements shared with the original tree and must
  // not be freed.
  tavl_destroy(copy, nullptr);
  // Delete everything in random order.
  std::vector<int> keys(oracle.begin(), oracle.end());
  std::shuffle(keys.begin(), keys.end(), rng);
  // Comparing addresses, not values, also proves that no temporary object from the replace case
  // stayed in the tree.
  for (int k : keys)
    EXPECT_EQ(tavl_assert_delete(tree, &pool[k]), &pool[k]);
  EXPECT_EQ(tree->tavl_root, nullptr);
  EXPECT_EQ(tree->tavl_count, 0u);
  tavl_destroy(tree, nullptr);
}

TEST(ThreadedAvl, AscendingInsertKeepsAvlHeightBound)
{
  std::vector<int> items(1000);
  tavl_table* tree = tavl_create(&CompareInts, nullptr, nullptr);
  // Ascending keys would turn an unbalanced tree into a chain of height 1000, so this order forces
  // steady rebalancing.
  for (int i = 0; i < 1000; ++i) {
    items[i] = i + 1;
    tavl_assert_insert(tree, &items[i]);
  }
  int height = 0;
  ASSERT_TRUE(ValidTree(tree, &height));
  // For 1000 nodes log2(1002) is about 9.97, the formula gives about 14.03, the cast cuts that to
  // 14, and the added 1 allows a height of 15.
  EXPECT_LE(height, static_cast<int>(1.4405 * std::log2(1000 + 2) - 0.3277) + 1);
  tavl_destroy(tree, nullptr);
}

TEST(ThreadedAvl, PreconditionsAreRefused)
{
  // The failure counter is cumulative, so the test compares against its value at the start.
  unsigned before = tavl_assertion_failures();
  EXPECT_EQ(tavl_create(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(tavl_find(nullptr, nullptr), nullptr);
  tavl_table* tree = tavl_create(&CompareInts, nullptr, nullptr);
  EXPECT_EQ(tavl_insert(tree, nullptr), nullptr);
  int x = 1;
  EXPECT_EQ(tavl_assert_delete(tree, &x), nullptr);  // nothing to delete
  // The four refused calls are create without a comparison, find without a tree, insert of a null
  // item and the delete that finds nothing.
  EXPECT_EQ(tavl_assertion_failures(), before + 4);
  tavl_destroy(tree, nullptr);
}

TEST(SearchList, EdgeCases)
{
  // Lives outside the inner block so that it can still be read after the list's destructor has
  // run.
  int live = 0;
  {
    FCSearchList list;
    EXPECT_EQ(list.Find(1ul), nullptr);  // before Create
    EXPECT_EQ(list.FindFirstItem(), nullptr);
    EXPECT_EQ(list.Create(2), 0);
    ASSERT_EQ(list.Create(1), 1);
    EXPECT_TRUE(list.IsIdKeyed());
    for (uint32_t id : {5u, 1u, 9u, 3u})
      EXPECT_EQ(list.Insert(new Keyed(id, &live)), nullptr);
    EXPECT_EQ(list.GetSize(), 4);
    std::vector<uint32_t> ids;
    // The loop must stop at the first null, because a further call starts again from the smallest
    // id.
    for (FCItem* i = list.FindFirstItem(); i; i = list.FindNextItem())
      ids.push_back(i->m_id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3, 5, 9}));
    EXPECT_EQ(list.FindNextItem()->m_id, 1u);  // after the end: starts over

    Keyed* second = new Keyed(5, &live);
    // A duplicate is refused and the stored item returned; ownership of the new object stays with
    // the caller.
    FCItem* existing = list.Insert(second);
    ASSERT_NE(existing, nullptr);
    EXPECT_NE(existing, second);
    EXPECT_EQ(existing->m_id, 5u);
    EXPECT_EQ(list.GetSize(), 4);
    delete second;  // still the caller's

    EXPECT_EQ(list.Find(7ul), nullptr);
    // Fetched before the removal, since the list gives no way to reach the object afterwards and
    // the test must delete it.
    FCItem* five = list.Find(5ul);
    // The 1 takes the item out without destroying it, so the size drops to 3 while 4 objects live.
    list.Delete(5ul, 1);  // kept: not deleted
    EXPECT_EQ(list.GetSize(), 3);
    EXPECT_EQ(live, 4);
    delete five;
    list.Delete(5ul, 0);  // absent: nothing happens
    EXPECT_EQ(list.GetSize(), 3);
    EXPECT_EQ(live, 3);

    // Ids compare as unsigned numbers.
    list.Insert(new Keyed(0xFFFFFFFFu, &live));
    // Read as signed numbers, these two ids would be negative and sort before 1.
    list.Insert(new Keyed(0x80000000u, &live));
    ids.clear();
    for (FCItem* i = list.FindFirstItem(); i; i = list.FindNextItem())
      ids.push_back(i->m_id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3, 9, 0x80000000u, 0xFFFFFFFFu}));

    // Deleting the current item while walking goes on with its successor,
    // for the list's own walk and for an iterator.
    FCSearchListIterator other(list);
    EXPECT_EQ(other.FindFirstItem()->m_id, 1u);
    ids.clear();
    for (FCItem* i = list.FindFirstItem(); i; i = list.FindNextItem()) {
      // The id is noted first, because Delete with 0 destroys the item that i points to.
      ids.push_back(i->m_id);
      if (i->m_id == 1 || i->m_id == 9)
        list.Delete(i, 0);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3, 9, 0x80000000u, 0xFFFFFFFFu}));
    // The iterator still stood on id 1 when the list deleted it, yet it moves on to 3.
    EXPECT_EQ(other.FindNextItem()->m_id, 3u);
    EXPECT_EQ(other.GetSize(), 3);
    EXPECT_EQ(live, 3);

    // Create again destroys the items.
    EXPECT_EQ(list.Create(1), 1);
    EXPECT_EQ(live, 0);
    EXPECT_EQ(list.GetSize(), 0);
    list.Insert(new Keyed(2, &live));
  }
  EXPECT_EQ(live, 0);  // the destructor deleted the rest
}

TEST(SearchList, CallerComparisonIgnoresIdOperations)
{
  int live = 0;
  FCSearchList list;
  // Descending order by id.
  ASSERT_EQ(
      list.Create(1, [](const void* a, const void* b, void*) { return -FCSearchList::CompareItems(a, b, nullptr); }),
      1);
  // With a foreign order an id says nothing about the position in the tree, so lookups and deletes
  // by id find nothing, even for an id that is present.
  EXPECT_FALSE(list.IsIdKeyed());
  list.Insert(new Keyed(1, &live));
  list.Insert(new Keyed(2, &live));
  EXPECT_EQ(list.Find(1ul), nullptr);
  list.Delete(1ul, 0);
  EXPECT_EQ(list.GetSize(), 2);
  // Serves as a search key on the stack; it counts as live but is not inserted.
  Keyed key(2, &live);
  EXPECT_EQ(list.Find(&key)->m_id, 2u);
  EXPECT_EQ(list.FindFirstItem()->m_id, 2u);
  // Destroys the stored item that compares equal, not the key passed in.
  list.Delete(&key, 0);
  EXPECT_EQ(list.GetSize(), 1);
  list.Destroy();
  EXPECT_FALSE(list.IsCreated());
  EXPECT_EQ(live, 1);  // the key object on the stack
}

TEST(SearchList, RandomOperationsAgainstStdMap)
{
  std::mt19937 rng(7);
  int live = 0;
  FCSearchList list;
  ASSERT_EQ(list.Create(1), 1);
  std::map<uint32_t, FCItem*> oracle;
  std::uniform_int_distribution<uint32_t> key(0, 2999);
  std::uniform_int_distribution<int> op(0, 3);
  for (int step = 0; step < 20000; ++step) {
    // The factor is odd, so distinct keys stay distinct modulo 2^32: 1 gives 1431655765, 3 gives
    // 4294967295 and 4 wraps to 1431655764.
    uint32_t k = key(rng) * 1431655765u;  // spread over the 32-bit range
    switch (op(rng)) {
      case 0: {
        Keyed* item = new Keyed(k, &live);
        FCItem* dup = list.Insert(item);
        if (oracle.count(k)) {
          EXPECT_EQ(dup, oracle[k]);
          // The list refused the duplicate, so it is freed here; otherwise the final live count
          // would be too high.
          delete item;
        } else {
          EXPECT_EQ(dup, nullptr);
          oracle[k] = item;
        }
        break;
      }
      case 1:
        // The object is destroyed here, so the map's pointer is stale until the erase below drops
        // it.
        list.Delete(k, 0);
        oracle.erase(k);
        break;
      case 2: {
        auto it = oracle.find(k);
        EXPECT_EQ(list.Find(k), it == oracle.end() ? nullptr : it->second);
        break;
      }
      default:
        break;
    }
    ASSERT_EQ(list.GetSize(), static_cast<int>(oracle.size()));
    if (step % 2000 == 0) {
      ASSERT_TRUE(ValidTree(list.GetTree()));
      auto it = oracle.begin();
      for (FCItem* i = list.FindFirstItem(); i != nullptr; i = list.FindNextItem(), ++it) {
        // Stops before end() would be dereferenced if the list held more items than the map.
        ASSERT_NE(it, oracle.end());
        EXPECT_EQ(i, it->second);
      }
      EXPECT_EQ(it, oracle.end());
    }
  }
  // Equal numbers mean that no removed item leaked and no stored one was destroyed early.
  EXPECT_EQ(live, static_cast<int>(oracle.size()));
  list.Destroy();
  EXPECT_EQ(live, 0);
}
