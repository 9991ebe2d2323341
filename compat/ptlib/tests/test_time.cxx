// Time values of the compact PTLib layer.
#include <ptlib/ptime.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Checks PTimeInterval and PTime against fixed values, so that only the last test depends on the
// clock. A table shows how constructor parts add up to milliseconds; arithmetic, comparison and
// text output build on that. The PTime tests then take a known moment apart, shift it by an
// interval and print it in local time or UTC.
TEST(PtlibBTimeInterval, PartsArithmeticAndComparison)
{
  struct Case {
    PTimeInterval value;
    PInt64 ms;
  } cases[] = {
      {PTimeInterval(), 0},
      {PTimeInterval(1500), 1500},
      {PTimeInterval(500, 2), 2500},
      {PTimeInterval(0, 0, 1), 60000},
      {PTimeInterval(0, 0, 0, 1), 3600000},
      {PTimeInterval(0, 0, 0, 0, 1), 86400000},
      {PTimeInterval(1, 1, 1, 1, 1), 86400000 + 3600000 + 60000 + 1000 + 1},
      {PTimeInterval(-250), -250},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.value.GetMilliSeconds(), c.ms);

  PTimeInterval a(1500), b(0, 1);
  EXPECT_EQ((a + b).GetMilliSeconds(), 2500);
  EXPECT_EQ((a - b).GetMilliSeconds(), 500);
  EXPECT_EQ((a * 3).GetMilliSeconds(), 4500);
  EXPECT_EQ((a / 2).GetMilliSeconds(), 750);
  EXPECT_EQ((a / 0).GetMilliSeconds(), 0);
  // Whole seconds are cut off, not rounded: 1500 ms gives 1.
  EXPECT_EQ(a.GetSeconds(), 1);
  EXPECT_TRUE(b < a);
  EXPECT_TRUE(a > 1000);
  EXPECT_TRUE(a == 1500);
  EXPECT_EQ(a.Compare(b), PObject::GreaterThan);
  // The unsigned 32-bit result is clamped at both ends. -5 gives 0, and 2^40 gives the maximum,
  // where plain truncation would give 0.
  EXPECT_EQ(PTimeInterval(-5).GetInterval(), 0u);
  EXPECT_EQ(PTimeInterval((PInt64)1 << 40).GetInterval(), 0xFFFFFFFFu);
  PTimeInterval c = a;
  c += b;
  c -= PTimeInterval(100);
  EXPECT_EQ(c.GetMilliSeconds(), 2400);

  std::ostringstream os;
  os << PTimeInterval(2500) << ' ' << PTimeInterval(-40);
  // -40 ms has zero whole seconds, so the sign cannot come from the seconds part.
  EXPECT_EQ(os.str(), "2.500 -0.040");
}

TEST(PtlibBTime, FieldsArithmeticAndFormat)
{
  PTime t(7, 8, 9, 10, 11, 2026);  // 2026-11-10 09:08:07 local
  EXPECT_EQ(t.GetYear(), 2026);
  EXPECT_EQ(t.GetMonth(), 11);
  EXPECT_EQ(t.GetDay(), 10);
  EXPECT_EQ(t.GetHour(), 9);
  EXPECT_EQ(t.GetMinute(), 8);
  EXPECT_EQ(t.GetSecond(), 7);
  EXPECT_EQ(t.GetMicrosecond(), 0);
  EXPECT_EQ(PString(t.AsString()), PString("2026/11/10 09:08:07"));

  PTime later = t + PTimeInterval(1250);
  // 1250 ms carries one second into the seconds field and leaves 250 ms, which is 250000
  // microseconds.
  EXPECT_EQ(later.GetMicrosecond(), 250000);
  EXPECT_EQ((later - t).GetMilliSeconds(), 1250);
  EXPECT_TRUE(t < later);
  EXPECT_EQ(later.Compare(t), PObject::GreaterThan);
  EXPECT_EQ(later.AsString("hh:mm:ss.uuu"), PString("09:08:08.250"));

  PTime utc(0, 0, 0, 1, 1, 2000, PTime::UTC);
  // 10957 days of 86400 seconds lie between the epoch and this date.
  EXPECT_EQ(utc.GetTimeInSeconds(), 946684800);
  EXPECT_EQ(utc.AsString("yyyy-MM-dd hh:mm:ss z www MMM", PTime::UTC), PString("2000-01-01 00:00:00 +0000 Sat Jan"));

  PTime micro((time_t)100, 123456);
  EXPECT_EQ(micro.GetTimeInSeconds(), 100);
  EXPECT_EQ(micro.GetMicrosecond(), 123456);
  PTime before((time_t)0, -1);  // one microsecond before the epoch
  // The microseconds stay in 0 to 999999, so -1 borrows a second: -1 s plus 999999 us.
  EXPECT_EQ(before.GetTimeInSeconds(), -1);
  EXPECT_EQ(before.GetMicrosecond(), 999999);
}

TEST(PtlibBTime, NowIsCurrent)
{
  PTime now;
  EXPECT_TRUE(now.IsValid());
  EXPECT_GT(now.GetYear(), 2020);
  PTime zero((time_t)0);
  EXPECT_FALSE(zero.IsValid());
}

}  // namespace
