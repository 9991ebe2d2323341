// Dictionaries and sets: hashing through HashFunction, ownership, ordering.
#include <ptlib/dict.h>

#include <gtest/gtest.h>

namespace {

// Every key hashes to the same bucket, so lookups rely on Compare.
class Collider : public PObject {
  PCLASSINFO(Collider, PObject)
 public:
  Collider(int v = 0) : value(v) {}
  Comparison Compare(const PObject& obj) const override
  {
    int o = dynamic_cast<const Collider&>(obj).value;
    return value < o ? LessThan : value > o ? GreaterThan : EqualTo;
  }
  PINDEX HashFunction() const override { return 7; }
  int value;
};

// Copies are counted as well as fresh objects, so live shows how many values exist at once,
// including those a dictionary duplicates.
class Counted : public PObject {
  PCLASSINFO(Counted, PObject)
 public:
  Counted() { ++live; }
  Counted(const Counted& o) : PObject(o) { ++live; }
  ~Counted() override { --live; }
  static int live;
};
int Counted::live = 0;

}  // namespace

TEST(PtlibDict, OwningDictionaryReplacesRemovesAndDeletes)
{
  Counted::live = 0;
  {
    // The inner scope destroys both dictionaries before the final check that live is back to 0.
    PDictionary<Collider, Counted> d;
    for (int i = 0; i < 50; ++i)
      d.SetAt(Collider(i), new Counted);
    EXPECT_EQ(d.GetSize(), 50);
    EXPECT_EQ(Counted::live, 50);
    d.SetAt(Collider(3), new Counted);  // replaces and deletes the old one
    EXPECT_EQ(Counted::live, 50);
    EXPECT_EQ(d.GetSize(), 50);
    EXPECT_TRUE(d.Contains(Collider(49)));
    EXPECT_FALSE(d.Contains(Collider(50)));
    // An owning dictionary deletes the value and returns null, the same result as for an absent
    // key. The live count of 49 shows that only the first call deleted something.
    EXPECT_EQ(d.RemoveAt(Collider(10)), nullptr);
    EXPECT_EQ(d.RemoveAt(Collider(10)), nullptr);
    EXPECT_EQ(Counted::live, 49);
    // Removing key 10 moves key 11 down to index 10. This also needs the replaced key 3 to have
    // kept its place; at the end, it would leave 12 here.
    EXPECT_EQ(d.GetKeyAt(10).value, 11);  // insertion order
    EXPECT_THROW(d.GetKeyAt(49), std::out_of_range);
    EXPECT_THROW(d[Collider(99)], std::out_of_range);
    d.SetAt(Collider(0), nullptr);  // null removes
    EXPECT_FALSE(d.Contains(Collider(0)));

    PDictionary<Collider, Counted> copy(d);  // owning copy duplicates
    // Removing keys 10 and 0 leaves 48 entries, and the copy holds 48 more.
    EXPECT_EQ(Counted::live, 96);
    // With deletion off, RemoveAt hands the object to the caller, who must delete it. Deletion
    // goes back on so that the remaining 47 are freed with d.
    d.DisallowDeleteObjects();
    Counted* kept = d.RemoveAt(Collider(1));
    ASSERT_NE(kept, nullptr);
    delete kept;
    d.AllowDeleteObjects();
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST(PtlibDict, StringDictionariesAndSets)
{
  PStringToString map;
  map.SetAt("key", "value");
  map.SetAt(PString("other"), PString("x"));
  EXPECT_EQ(map("key"), "value");
  EXPECT_EQ(map("missing", "dflt"), "dflt");
  EXPECT_EQ(map["other"], "x");
  // Reverse lookup, from value to a pointer to its key.
  EXPECT_EQ(*map.GetKeyOf("x"), "other");
  EXPECT_STREQ(map.GetClass(), "PStringToString");
  EXPECT_STREQ(map.GetClass(1), "PStringDictionary");

  PDictionary<PCaselessString, PString> caseless;
  caseless.SetAt(PCaselessString("Name"), new PString("a"));
  EXPECT_TRUE(caseless.Contains(PCaselessString("NAME")));

  PStringToOrdinal ord;
  ord.SetAt("three", 3);
  EXPECT_EQ(ord("three"), 3);
  EXPECT_EQ(ord("four", -1), -1);

  POrdinalToString byNumber;
  byNumber.SetAt(POrdinalKey(5), "five");
  EXPECT_EQ(byNumber(5), "five");

  PStringSet set;
  EXPECT_TRUE(set.Include("a"));
  EXPECT_FALSE(set.Include("a"));
  set += PString("b");
  EXPECT_EQ(set.GetSize(), 2);
  EXPECT_TRUE(set.Contains("b"));
  EXPECT_TRUE(set.Exclude("a"));
  // Excluding "a" shifts "b" from index 1 to 0.
  EXPECT_EQ(set.GetKeyAt(0), "b");
}
