// Lists: ownership, sorted order with equal keys, queue and arrays.
#include <ptlib/array.h>
#include <ptlib/lists.h>
#include <ptlib/pstring.h>

#include <gtest/gtest.h>

namespace {

// Counts live instances so that leaks and double deletes show.
class Item : public PObject {
  PCLASSINFO(Item, PObject)
 public:
  explicit Item(int k, int t = 0) : key(k), tag(t) { ++live; }
  // The destructor counts down for copies too, so a copy that did not count up would leave live
  // too low.
  Item(const Item& o) : PObject(o), key(o.key), tag(o.tag) { ++live; }
  ~Item() override { --live; }
  Comparison Compare(const PObject& obj) const override
  {
    // The reference cast throws std::bad_cast for an object that is not an Item. The tag takes no
    // part in the order, so items with the same key but different tags are equal.
    const Item& o = dynamic_cast<const Item&>(obj);
    return key < o.key ? LessThan : key > o.key ? GreaterThan : EqualTo;
  }
  int key;
  int tag;
  static int live;
};
int Item::live = 0;

}  // namespace

TEST(PtlibLists, OwningAndNonOwningSwitchAtRunTime)
{
  // The counter is shared by the tests of this file, so each one that checks it starts from zero.
  Item::live = 0;
  {
    PList<Item> owning;
    owning.Append(new Item(1));
    Item* second = new Item(2);
    owning.Append(second);
    owning.InsertAt(0, new Item(0));
    // The insertion at 0 moved the others up: the keys are now 0, 1, 2.
    EXPECT_EQ(owning.GetObjectsIndex(second), 2);
    EXPECT_EQ(owning.RemoveAt(0), nullptr);  // deleted
    EXPECT_EQ(Item::live, 2);
    EXPECT_TRUE(owning.Remove(second));
    EXPECT_FALSE(owning.Remove(second));
    EXPECT_EQ(Item::live, 1);

    // With deletion off, RemoveAt hands the object back alive and the caller has to delete it.
    owning.AllowDeleteObjects(false);
    Item* kept = owning.RemoveAt(0);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(Item::live, 1);
    delete kept;
    // Ownership must be on again before the block ends, or the new item would outlive the list and
    // the count below would be 1.
    owning.AllowDeleteObjects(true);
    owning.Append(new Item(5));
  }
  EXPECT_EQ(Item::live, 0);

  Item a(1), b(2);
  {
    PList<Item> refs;
    // a and b live on the stack, so a list that owned them would delete memory that never came
    // from new.
    refs.DisallowDeleteObjects();
    refs.Append(&a);
    refs.Append(&b);
    PList<Item> refCopy(refs);  // copies references, stays non-owning
    EXPECT_EQ(&refCopy[1], &b);
    refs.RemoveAll();
  }
  EXPECT_EQ(Item::live, 2);  // a and b untouched

  {
    PList<Item> owning;
    owning.Append(new Item(7));
    PList<Item> deep(owning);  // owning copy duplicates the objects
    EXPECT_NE(&deep[0], &owning[0]);
    EXPECT_EQ(deep[0].key, 7);
    // Four are alive: a, b, the item with key 7 and its duplicate.
    EXPECT_EQ(Item::live, 4);
    // The same bad index gives null from GetAt but an exception from the subscript operator.
    EXPECT_EQ(owning.GetAt(5), nullptr);
    EXPECT_THROW(owning[5], std::out_of_range);
  }
  EXPECT_EQ(Item::live, 2);
}

TEST(PtlibLists, SortedRemoveTakesThatVeryObjectAmongEqualKeys)
{
  Item::live = 0;
  PSortedList<Item> list;
  list.DisallowDeleteObjects();
  Item e1(5, 1), e2(5, 2), e3(5, 3), low(1), high(9);
  list.Append(&e1);
  list.Append(&high);
  list.Append(&e2);
  list.Append(&low);
  list.Append(&e3);
  ASSERT_EQ(list.GetSize(), 5);
  EXPECT_EQ(&list[0], &low);
  EXPECT_EQ(&list[4], &high);
  // Equal keys keep insertion order.
  EXPECT_EQ(list[1].tag, 1);
  EXPECT_EQ(list[2].tag, 2);
  EXPECT_EQ(list[3].tag, 3);

  EXPECT_TRUE(list.Remove(&e2));
  ASSERT_EQ(list.GetSize(), 4);
  // The list is now low, e1, e3, high, so e3 has moved down from 3 to 2.
  EXPECT_EQ(list.GetObjectsIndex(&e2), P_MAX_INDEX);
  EXPECT_EQ(list.GetObjectsIndex(&e1), 1);
  EXPECT_EQ(list.GetObjectsIndex(&e3), 2);
  EXPECT_FALSE(list.Remove(&e2));
  // This search goes by Compare and not by address: a temporary with key 5 finds the first equal
  // item, e1 at index 1.
  EXPECT_EQ(list.GetValuesIndex(Item(5)), 1);
  EXPECT_EQ(list.GetValuesIndex(Item(6)), P_MAX_INDEX);

  // An object whose key changed while listed is still found and removed.
  e3.key = 100;
  // e3 still stands before high (key 9) while its key says 100. A search that trusted the order
  // alone would look behind high and miss it.
  EXPECT_TRUE(list.Remove(&e3));
  EXPECT_EQ(list.GetSize(), 3);

  PSortedList<Item> owning;
  owning.Append(new Item(3));
  owning.Append(new Item(3));
  Item* mid = new Item(3);
  owning.Append(mid);
  EXPECT_TRUE(owning.Remove(mid));
  EXPECT_EQ(owning.GetSize(), 2);
  owning.RemoveAll();
  EXPECT_EQ(Item::live, 5);  // only the stack items remain
}

TEST(PtlibLists, QueueStackAndByteArray)
{
  PQueue<PString> q;
  q.Enqueue(new PString("a"));
  q.Enqueue(new PString("b"));
  PString* first = q.Dequeue();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, "a");
  // Dequeue passes ownership to the caller, as Pop does below.
  delete first;
  EXPECT_STREQ(q.GetClass(), "PQueue");
  EXPECT_STREQ(q.GetClass(1), "PList");

  PStack<PString> st;
  st.Push(new PString("1"));
  st.Push(new PString("2"));
  EXPECT_EQ(st.Top(), "2");
  delete st.Pop();
  EXPECT_EQ(st.GetSize(), 1);

  PBYTEArray bytes;
  EXPECT_EQ(bytes.GetSize(), 0);
  // Asking for 3 elements grows the empty array, which makes the three writes below valid.
  BYTE* p = bytes.GetPointer(3);
  p[0] = 1;
  p[1] = 2;
  p[2] = 3;
  EXPECT_TRUE(bytes.SetSize(6));  // growing keeps contents, new bytes are zero
  EXPECT_EQ(bytes[2], 3);
  EXPECT_EQ(bytes[5], 0);
  const PBYTEArray& constBytes = bytes;
  EXPECT_EQ(constBytes[99], 0);  // const read out of range: zero, no growth
  EXPECT_EQ(bytes.GetSize(), 6);
  bytes.SetAt(7, 9);
  // Writing index 7 of a 6-byte array extends it just far enough, to 8; the two bytes appended
  // next make 10.
  EXPECT_EQ(bytes.GetSize(), 8);
  PBYTEArray other(reinterpret_cast<const BYTE*>("\x0a\x0b"), 2);
  bytes.Concatenate(other);
  EXPECT_EQ(bytes.GetSize(), 10);
  EXPECT_EQ(bytes[9], 0x0b);
  PBYTEArray copy(bytes);
  copy[0] = 42;
  EXPECT_EQ(bytes[0], 1);  // independent copies
  // The first byte decides: 42 against 1.
  EXPECT_EQ(copy.Compare(bytes), PObject::GreaterThan);
  EXPECT_TRUE(bytes.SetSize(2));
  EXPECT_EQ(bytes.GetSize(), 2);
  EXPECT_STREQ(bytes.GetClass(), "PBYTEArray");
}
