// Class information, comparison and assertions of PObject.
#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Checks run-time class names, comparison, default printing and assertions on a small chain of
// classes: Puppy, Dog, Animal, PObject. The PCLASSINFO line gives each class the name that the
// queries report, even through a reference to the root. Failed assertions only add to a running
// count, so the last test measures against the value it read at its start.
class Animal : public PObject {
  PCLASSINFO(Animal, PObject)
 public:
  explicit Animal(int64_t w = 0) : weight(w) {}
  int64_t weight;  // no padding: the memory comparison sees only defined bytes
};

class Dog : public Animal {
  PCLASSINFO(Dog, Animal)
 public:
  using Animal::Animal;
};

class Puppy : public Dog {
  PCLASSINFO(Puppy, Dog)
 public:
  using Dog::Dog;
};

}  // namespace

TEST(PtlibObject, ClassNamesWalkUpTheAncestryAndStopAtTheRoot)
{
  Puppy p;
  struct {
    unsigned ancestor;
    const char* name;
  } cases[] = {
      {0, "Puppy"}, {1, "Dog"}, {2, "Animal"}, {3, "PObject"}, {4, "PObject"}, {40, "PObject"},
  };
  for (auto& c : cases)
    EXPECT_STREQ(p.GetClass(c.ancestor), c.name) << c.ancestor;
  EXPECT_STREQ(Puppy::Class(), "Puppy");

  const PObject& base = p;
  EXPECT_TRUE(base.IsClass("Puppy"));
  // IsClass accepts the object's own class only, while IsDescendant also accepts its ancestors.
  EXPECT_FALSE(base.IsClass("Dog"));
  EXPECT_TRUE(base.IsDescendant("Dog"));
  EXPECT_TRUE(base.IsDescendant("Animal"));
  EXPECT_TRUE(base.IsDescendant("PObject"));
  EXPECT_FALSE(base.IsDescendant("PString"));
  EXPECT_FALSE(base.IsDescendant(nullptr));
  EXPECT_TRUE(PIsDescendant(&base, Dog));

  PString s("x");
  EXPECT_STREQ(s.GetClass(1), "PObject");
}

TEST(PtlibObject, MemoryComparisonAndDefaultPrint)
{
  Animal a(1), b(1), c(2);
  Dog d(1);
  EXPECT_EQ(a.CompareObjectMemoryDirect(b), PObject::EqualTo);
  EXPECT_NE(a.CompareObjectMemoryDirect(c), PObject::EqualTo);
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a != c);
  // An object of a class that is not an Animal descendant never compares equal.
  PString s;
  EXPECT_NE(a.CompareObjectMemoryDirect(s), PObject::EqualTo);
  (void)d;

  std::ostringstream out;
  out << c;
  // Animal defines no printing of its own, so the inherited output is just the class name, without
  // the weight.
  EXPECT_EQ(out.str(), "Animal");
}

TEST(PtlibObject, AssertLogsAndExecutionContinues)
{
  unsigned before = PAssertFailureCount();
  int* nothing = nullptr;
  bool ok = PAssert(1 + 1 == 3, "arithmetic");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(PAssert(true, "fine"));
  EXPECT_EQ(PAssertNULL(nothing), nullptr);
  PAssertAlways(PUnimplementedFunction);
  // Three calls failed: the false sum, the null pointer and the unconditional one. The true
  // assertion adds nothing.
  EXPECT_EQ(PAssertFailureCount(), before + 3);

  Animal a;
  EXPECT_EQ(a.Clone(), nullptr);  // not cloneable: logged, no crash
}
