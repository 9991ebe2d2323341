// Factories, regular expressions and the channel base.
#include <ptlib/channel.h>
#include <ptlib/pfactory.h>
#include <ptlib/pregex.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Tests a keyed object factory, a regular expression class and a channel that was never opened.
// The namespace-scope workers put their keys into the factory as they are constructed, and the
// lookups by key in the tests rely on them. The worker test adds its own key inside a block and
// lets destruction take it out again, which keeps the exact key list of the other factory test
// true in either run order.
struct Shape {
  virtual ~Shape() = default;
  virtual int Corners() const = 0;
};
struct Triangle : Shape {
  int Corners() const override { return 3; }
};
struct Square : Shape {
  int Corners() const override { return 4; }
};

typedef PFactory<Shape, std::string> ShapeFactory;

// Registered before main, like the transcoders.
ShapeFactory::Worker<Triangle> triangleWorker("triangle");
ShapeFactory::Worker<Square> squareWorker("square", true);  // one shared object

}  // namespace

TEST(PFactory, StaticWorkersRegisterBeforeMainAndKeysAreListed)
{
  ShapeFactory::KeyList_T keys = ShapeFactory::GetKeyList();
  // Square comes first although the triangle worker is constructed first, so the list follows key
  // order and not registration order.
  EXPECT_EQ(keys, (ShapeFactory::KeyList_T{"square", "triangle"}));
  EXPECT_TRUE(ShapeFactory::IsRegistered("triangle"));
  EXPECT_FALSE(ShapeFactory::IsRegistered("circle"));
  EXPECT_EQ(ShapeFactory::CreateInstance("circle"), nullptr);

  std::unique_ptr<Shape> t1(ShapeFactory::CreateInstance("triangle"));
  std::unique_ptr<Shape> t2(ShapeFactory::CreateInstance("triangle"));
  ASSERT_TRUE(t1 && t2);
  EXPECT_NE(t1.get(), t2.get());  // a new object each time
  EXPECT_EQ(t1->Corners(), 3);

  // Raw pointers, since the worker owns the shared square; a unique_ptr here would delete an
  // object that is not the caller's.
  Shape* s1 = ShapeFactory::CreateInstance("square");
  Shape* s2 = ShapeFactory::CreateInstance("square");
  EXPECT_EQ(s1, s2);  // the singleton worker shares one (and owns it)
  EXPECT_TRUE(ShapeFactory::IsSingleton("square"));
  EXPECT_FALSE(ShapeFactory::IsSingleton("triangle"));
}

TEST(PFactory, WorkerLeavesTheFactoryWhenDestroyed)
{
  {
    ShapeFactory::Worker<Square> temporary("temporary");
    EXPECT_TRUE(ShapeFactory::IsRegistered("temporary"));
    // A second worker for a key does not replace the first.
    ShapeFactory::Worker<Triangle> duplicate("temporary");
    std::unique_ptr<Shape> s(ShapeFactory::CreateInstance("temporary"));
    // The duplicate would have made a Triangle with 3 corners, so 4 proves that the first worker
    // still serves the key.
    EXPECT_EQ(s->Corners(), 4);
  }
  EXPECT_FALSE(ShapeFactory::IsRegistered("temporary"));
}

TEST(PRegularExpression, ExecuteFindsMatchesAndReportsBadPatterns)
{
  PRegularExpression re("b+c", PRegularExpression::Extended);
  ASSERT_TRUE(re.IsValid());
  // start goes in as the offset to search from and comes back as the match position, so it is set
  // again before each call.
  PINDEX start = 0, len = 0;
  ASSERT_TRUE(re.Execute("aabbbcd", start, len));
  // The first b of aabbbcd is at index 2, and bbbc is 4 characters long.
  EXPECT_EQ(start, 2);
  EXPECT_EQ(len, 4);
  start = 6;
  EXPECT_FALSE(re.Execute("aabbbcd", start, len));
  start = 100;
  EXPECT_FALSE(re.Execute("aabbbcd", start, len));  // offset past the end: no match, no overrun

  EXPECT_TRUE(PRegularExpression("IAX2:.*").MatchesAll("iax2:host"));  // case ignored by default
  // Flags given here replace the default ones, so Extended alone brings case sensitivity back.
  EXPECT_FALSE(PRegularExpression("iax2:.*", PRegularExpression::Extended).MatchesAll("IAX2:host"));
  EXPECT_FALSE(PRegularExpression("iax2").MatchesAll("iax2:host"));  // the whole text must match

  PRegularExpression bad("a(b");
  EXPECT_FALSE(bad.IsValid());
  EXPECT_EQ(bad.GetErrorCode(), PRegularExpression::BadPattern);
  EXPECT_FALSE(bad.Execute("ab"));

  PString escaped = PRegularExpression::EscapeString("a.b*(c)");
  EXPECT_TRUE(PRegularExpression(escaped).MatchesAll("a.b*(c)"));
  // A live dot would accept the x, and a live star the second b.
  EXPECT_FALSE(PRegularExpression(escaped).MatchesAll("axbb(c)"));
}

TEST(PChannel, BaseChannelIsNotOpenAndSaysWhy)
{
  PChannel channel;
  char buf[4];
  EXPECT_FALSE(channel.IsOpen());
  EXPECT_FALSE(channel.Read(buf, sizeof(buf)));
  EXPECT_EQ(channel.GetLastReadCount(), 0);
  EXPECT_EQ(channel.GetErrorCode(PChannel::LastReadError), PChannel::NotOpen);
  EXPECT_EQ(channel.GetErrorText(PChannel::LastReadError), PString("Channel not open"));
  EXPECT_FALSE(channel.Write(buf, sizeof(buf)));
  // Read and write errors are asked for separately, by the direction of the call.
  EXPECT_EQ(channel.GetErrorCode(PChannel::LastWriteError), PChannel::NotOpen);
  EXPECT_TRUE(channel.Close());
}
