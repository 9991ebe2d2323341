// Safe objects, safe pointers and safe collections of the compact PTLib layer.
#include <ptlib/dict.h>
#include <ptlib/safecoll.h>
#include <ptlib/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_alive{0};

class SafeItem : public PSafeObject {
  PCLASSINFO(SafeItem, PSafeObject);

 public:
  explicit SafeItem(int id) : id(id) { ++g_alive; }
  ~SafeItem() override
  {
    magic = 0;
    --g_alive;
  }
  Comparison Compare(const PObject& obj) const override
  {
    const SafeItem* other = dynamic_cast<const SafeItem*>(&obj);
    if (other == nullptr)
      return PSafeObject::Compare(obj);
    return id < other->id ? LessThan : id > other->id ? GreaterThan : EqualTo;
  }
  bool Valid() const { return magic == 0x5AFE; }

  int id;
  int magic = 0x5AFE;
  int value = 0;  // written under the object's write lock
};

class SpecialItem : public SafeItem {
  PCLASSINFO(SpecialItem, SafeItem);

 public:
  using SafeItem::SafeItem;
};

// A dictionary that records its deletions, as the connection dictionaries do.
class CountingDict : public PSafeDictionary<POrdinalKey, SafeItem> {
 public:
  // First of all: the sweeper may be calling DeleteObject right now.
  ~CountingDict() override { ShutDownCollection(); }
  void DeleteObject(PObject* object) const override
  {
    ++deleted;
    delete object;
  }
  mutable std::atomic<int> deleted{0};
};

// Restores the sweeper period after a test changed it.
struct SweepInterval {
  explicit SweepInterval(PInt64 ms) { PSafeCollection::SetSweepInterval(PTimeInterval(ms)); }
  ~SweepInterval() { PSafeCollection::SetSweepInterval(PTimeInterval(1000)); }
};

bool WaitFor(const std::function<bool()>& condition)
{
  for (int i = 0; i < 1000; ++i) {
    if (condition())
      return true;
    PThread::Sleep(5);
  }
  return condition();
}

TEST(PtlibBSafeDictionary, DeletionDeferredUntilLastPointerGoes)
{
  int aliveBefore = g_alive.load();
  CountingDict dict;
  dict.SetAt(POrdinalKey(7), new SafeItem(7));
  ASSERT_TRUE(dict.Contains(POrdinalKey(7)));

  PSafePtr<SafeItem> ptr = dict.FindWithLock(POrdinalKey(7), PSafeReadWrite);
  ASSERT_TRUE(ptr != nullptr);
  PSafePtr<SafeItem> copy = ptr;  // a second reference on the same thread (nested write lock)
  EXPECT_TRUE(dict.RemoveAt(POrdinalKey(7)));
  EXPECT_FALSE(dict.Contains(POrdinalKey(7)));
  EXPECT_FALSE(dict.RemoveAt(POrdinalKey(7)));
  EXPECT_TRUE(dict.FindWithLock(POrdinalKey(7), PSafeReference) == nullptr);

  EXPECT_FALSE(dict.DeleteObjectsToBeRemoved());
  EXPECT_EQ(dict.deleted.load(), 0);
  EXPECT_TRUE(ptr->IsSafelyBeingRemoved());
  ptr->value = 42;  // still valid and still ours
  EXPECT_TRUE(ptr->Valid());
  PSafePtr<SafeItem> third = copy;  // copies of a held pointer work after removal
  EXPECT_TRUE(third != nullptr);

  ptr = nullptr;
  third.SetNULL();
  EXPECT_FALSE(dict.DeleteObjectsToBeRemoved());
  EXPECT_EQ(dict.deleted.load(), 0) << "deleted while a pointer still held it";
  copy.SetNULL();
  EXPECT_TRUE(dict.DeleteObjectsToBeRemoved());
  EXPECT_EQ(dict.deleted.load(), 1);
  EXPECT_EQ(g_alive.load(), aliveBefore);
}

TEST(PtlibBSafeDictionary, SetAtReplacesKeysAndFindModes)
{
  CountingDict dict;
  for (int k : {5, 1, 3})
    dict.SetAt(POrdinalKey(k), new SafeItem(k));
  dict.SetAt(POrdinalKey(3), new SafeItem(33));  // replaces (and removes) item 3
  SafeItem* same = dict.FindWithLock(POrdinalKey(1), PSafeReference);
  EXPECT_TRUE(dict.SetAt(POrdinalKey(1), same));  // same object again: nothing changes
  EXPECT_EQ(dict.GetSize(), 3);
  std::vector<POrdinalKey> keys = dict.GetKeys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ((PINDEX)keys[0], 1);
  EXPECT_EQ((PINDEX)keys[1], 3);
  EXPECT_EQ((PINDEX)keys[2], 5);
  EXPECT_EQ(dict.FindWithLock(POrdinalKey(3), PSafeReadOnly)->id, 33);
  EXPECT_TRUE(dict.DeleteObjectsToBeRemoved());
  EXPECT_EQ(dict.deleted.load(), 1);

  // A read-write pointer excludes another thread's read-write lookup.
  PSafePtr<SafeItem> writer = dict.FindWithLock(POrdinalKey(5), PSafeReadWrite);
  std::atomic<bool> otherGotIt{false};
  std::thread other([&] {
    PSafePtr<SafeItem> p = dict.FindWithLock(POrdinalKey(5), PSafeReadWrite);
    otherGotIt = p != nullptr;
  });
  PThread::Sleep(30);
  EXPECT_FALSE(otherGotIt.load());
  // Dropping to read-only still keeps the writer out.
  EXPECT_TRUE(writer.SetSafetyMode(PSafeReadOnly));
  PThread::Sleep(10);
  EXPECT_FALSE(otherGotIt.load());
  writer.SetNULL();
  other.join();
  EXPECT_TRUE(otherGotIt.load());

  // A read-write lookup of an object removed while we waited for its lock fails.
  PSafePtr<SafeItem> holder = dict.FindWithLock(POrdinalKey(1), PSafeReadWrite);
  std::atomic<bool> lateFound{true};
  std::thread late([&] { lateFound = dict.FindWithLock(POrdinalKey(1), PSafeReadWrite) != nullptr; });
  PThread::Sleep(20);
  dict.RemoveAt(POrdinalKey(1));
  holder.SetNULL();
  late.join();
  EXPECT_FALSE(lateFound.load());
}

TEST(PtlibBSafeDictionary, SweeperDeletesRemovedObjects)
{
  SweepInterval fast(10);
  CountingDict dict;
  dict.SetAt(POrdinalKey(1), new SafeItem(1));
  dict.SetAt(POrdinalKey(2), new SafeItem(2));
  PSafePtr<SafeItem> held = dict.FindWithLock(POrdinalKey(2), PSafeReference);
  dict.RemoveAt(POrdinalKey(1));
  dict.RemoveAt(POrdinalKey(2));
  EXPECT_TRUE(WaitFor([&] { return dict.deleted.load() == 1; }));
  PThread::Sleep(40);
  EXPECT_EQ(dict.deleted.load(), 1) << "swept an object still referenced";
  EXPECT_EQ(held->id, 2);
  held.SetNULL();
  EXPECT_TRUE(WaitFor([&] { return dict.deleted.load() == 2; }));
  EXPECT_EQ(dict.GetToBeRemovedCount(), 0);
}

// A dictionary whose deletions wait for a gate (at most 5 s), as a
// connection's does while its media close.
class GatedDict : public PSafeDictionary<POrdinalKey, SafeItem> {
 public:
  ~GatedDict() override { ShutDownCollection(); }
  void DeleteObject(PObject* object) const override
  {
    started = true;
    for (int i = 0; i < 1000 && !open; ++i)
      PThread::Sleep(5);
    delete object;
    ++finished;
  }
  mutable std::atomic<bool> started{false};
  std::atomic<bool> open{false};
  mutable std::atomic<int> finished{0};
};

// The end of a program: the sweeper has taken a removed object out and is
// still deleting it. The plain call finds nothing left; the waiting one
// returns only once that deletion is over, so nothing of the collection
// runs on the sweeper's thread afterwards.
TEST(PtlibBSafeDictionary, DeleteAndWaitOutlastsADeletionTheSweeperBegan)
{
  SweepInterval fast(10);
  GatedDict dict;
  dict.SetAt(POrdinalKey(1), new SafeItem(1));
  dict.RemoveAt(POrdinalKey(1));
  ASSERT_TRUE(WaitFor([&] { return dict.started.load(); }));
  EXPECT_TRUE(dict.DeleteObjectsToBeRemoved());
  EXPECT_EQ(dict.finished.load(), 0) << "the plain call does not wait for the sweeper";
  std::thread opener([&] {
    PThread::Sleep(100);
    dict.open = true;
  });
  EXPECT_TRUE(dict.DeleteObjectsToBeRemovedAndWait());
  EXPECT_EQ(dict.finished.load(), 1);
  opener.join();
  EXPECT_TRUE(dict.DeleteObjectsToBeRemovedAndWait()) << "nothing left: at once";
}

TEST(PtlibBSafeCollection, OwningAndNonOwningShareAnObject)
{
  int aliveBefore = g_alive.load();
  CountingDict owner;
  PSafeList<SafeItem> view;
  view.DisallowDeleteObjects();
  SafeItem* item = new SafeItem(9);
  owner.SetAt(POrdinalKey(9), item);
  view.Append(item);

  EXPECT_TRUE(view.Remove(item));  // leaving the view neither marks nor deletes it
  EXPECT_FALSE(item->IsSafelyBeingRemoved());
  EXPECT_EQ(view.GetToBeRemovedCount(), 0);
  view.Append(item);

  owner.RemoveAt(POrdinalKey(9));
  EXPECT_TRUE(item->IsSafelyBeingRemoved());
  EXPECT_TRUE(PSafePtr<SafeItem>(view, PSafeReadOnly) == nullptr) << "walkers skip removed objects";
  EXPECT_FALSE(owner.DeleteObjectsToBeRemoved()) << "the view still refers to it";
  EXPECT_EQ(g_alive.load(), aliveBefore + 1);
  view.RemoveAll();
  EXPECT_TRUE(owner.DeleteObjectsToBeRemoved());
  EXPECT_EQ(g_alive.load(), aliveBefore);
}

TEST(PtlibBSafeList, WalkKeepsItsPlaceWhenCurrentIsRemoved)
{
  PSafeList<SafeItem> list;
  for (int i = 0; i < 5; ++i)
    list.Append(new SafeItem(i));
  PSafePtr<SafeItem> p(list, PSafeReadOnly);
  ASSERT_EQ(p->id, 0);
  ++p;
  ASSERT_EQ(p->id, 1);
  list.Remove(p);  // remove the current one
  list.RemoveAt(1);  // and the next (index 1 is now id 2)
  ++p;
  ASSERT_TRUE(p != nullptr);
  EXPECT_EQ(p->id, 3);
  PSafePtr<SafeItem> before = p--;
  EXPECT_EQ(before->id, 3);
  EXPECT_EQ(p->id, 0);
  --p;
  EXPECT_TRUE(p == nullptr);
  ++p;  // past the end stays null
  EXPECT_TRUE(p == nullptr);

  EXPECT_EQ(list.FindWithLock(SafeItem(4), PSafeReference)->id, 4);
  EXPECT_TRUE(list.FindWithLock(SafeItem(2), PSafeReference) == nullptr);
  EXPECT_EQ(list.GetAt(1, PSafeReadOnly)->id, 3);
  EXPECT_TRUE(list.DeleteObjectsToBeRemoved());
}

TEST(PtlibBSafeList, WalkingWhileAnotherThreadRemoves)
{
  SweepInterval fast(1);  // the sweeper joins in as well
  int aliveBefore = g_alive.load();
  {
    PSafeList<SafeItem> list;
    const int kItems = 400;
    for (int i = 0; i < kItems; ++i)
      list.Append(new SafeItem(i));

    std::atomic<bool> done{false};
    std::atomic<int> problems{0};
    std::atomic<int> walks{0};
    auto walker = [&](PSafetyMode mode) {
      while (!done.load()) {
        int last = -1;
        for (PSafePtr<SafeItem> p(list, mode); p != nullptr; ++p) {
          if (!p->Valid() || p->id <= last)
            ++problems;
          last = p->id;
          if (mode == PSafeReadWrite)
            ++p->value;
        }
        ++walks;
      }
    };
    std::thread w1(walker, PSafeReadOnly);
    std::thread w2(walker, PSafeReadWrite);
    std::thread w3(walker, PSafeReference);

    std::mt19937 rng(12345);
    for (int n = 0; n < kItems / 2; ++n) {
      PINDEX size = list.GetSize();
      list.RemoveAt((PINDEX)(rng() % (unsigned)size));
      if (n % 16 == 0)
        list.DeleteObjectsToBeRemoved();
      if (n % 50 == 0)
        std::this_thread::yield();
    }
    while (walks.load() < 6)
      std::this_thread::yield();
    done = true;
    w1.join();
    w2.join();
    w3.join();
    EXPECT_EQ(problems.load(), 0);
    EXPECT_EQ(list.GetSize(), kItems / 2);
    EXPECT_TRUE(list.DeleteObjectsToBeRemoved());
    // The sweeper may still be deleting a batch it took out just before.
    EXPECT_TRUE(WaitFor([&] { return g_alive.load() == aliveBefore + kItems / 2; })) << g_alive.load();
  }
  EXPECT_EQ(g_alive.load(), aliveBefore);  // the list deleted the rest
}

TEST(PtlibBSafeCollection, ObjectOutlivesItsDestroyedCollection)
{
  SweepInterval fast(10);
  int aliveBefore = g_alive.load();
  PSafePtr<SafeItem> survivor;
  {
    PSafeList<SafeItem> list;
    list.Append(new SafeItem(1));
    survivor = list.Append(new SafeItem(2), PSafeReadOnly);
  }
  EXPECT_EQ(g_alive.load(), aliveBefore + 1);
  EXPECT_TRUE(survivor->Valid());
  survivor.SetNULL();
  EXPECT_TRUE(WaitFor([&] { return g_alive.load() == aliveBefore; }));
}

TEST(PtlibBSafePtr, CastLoneObjectsAndScopedLocks)
{
  PSafeList<SafeItem> list;
  list.Append(new SpecialItem(1));
  list.Append(new SafeItem(2));
  PSafePtr<SafeItem> p(list, PSafeReadWrite);
  PSafePtr<SpecialItem> special = PSafePtrCast<SpecialItem>(p);
  ASSERT_TRUE(special != nullptr);
  EXPECT_EQ(special->id, 1);
  EXPECT_EQ(special.GetSafetyMode(), PSafeReadWrite);
  ++p;
  EXPECT_TRUE(PSafePtrCast<SpecialItem>(p) == nullptr);
  EXPECT_EQ(std::string(p.GetClass()), "PSafePtr");

  SafeItem lone(3);
  {
    PSafePtr<SafeItem> q(&lone, PSafeReadOnly);
    EXPECT_EQ(lone.GetSafeReferenceCount(), 1u);
    PSafeLockReadOnly second(lone);  // readers share
    EXPECT_TRUE(second.IsLocked());
  }
  EXPECT_EQ(lone.GetSafeReferenceCount(), 0u);
  {
    PSafeLockReadWrite w(lone);
    EXPECT_TRUE(w.IsLocked());
  }
  lone.SafeRemove();
  PSafeLockReadWrite refused(lone);
  EXPECT_FALSE(refused.IsLocked());
  EXPECT_FALSE(lone.SafeReference());
  EXPECT_TRUE(PSafePtr<SafeItem>(&lone) == nullptr);
}

}  // namespace
