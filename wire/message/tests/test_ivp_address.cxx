/*
 * Checks how an IVPAddress converts between a 64-bit value, colon-separated hex text and
 * big-endian bytes, and how addresses are ordered. Text enters through FromString and leaves
 * through AsString, which pins both the lenient reading and the one printed form. Each test builds
 * its own addresses and shares no state.
 */
#include <message/ivpAddress.h>

#include <gtest/gtest.h>

#include <cstdint>

TEST(IVPAddress, TextFormsReadAndPrint)
{
  struct Case {
    const char* text;
    uint64_t value;
    const char* printed;
  };
  // Empty fields are skipped, and exactly four must remain or the value is 0. A field keeps its
  // low 16 bits (12345 gives 2345) and ends at the first non-hex character (7q gives 7, zz gives
  // 0).
  const Case cases[] = {
      {"7fff:ffff:0:0", 0x7fffffff00000000ull, "7fff:ffff:0:0"},
      {"7FFF:FFFF:0000:0000", 0x7fffffff00000000ull, "7fff:ffff:0:0"},
      {"0:0:0:1", 1, "0:0:0:1"},
      {"1:2:3", 0, "0:0:0:0"},
      {"1:2:3:4:5", 0, "0:0:0:0"},
      {"1::2:3:4", 0x0001000200030004ull, "1:2:3:4"},
      {":1:2:3:4:", 0x0001000200030004ull, "1:2:3:4"},
      {"12345:0:0:0", 0x2345000000000000ull, "2345:0:0:0"},
      {" 0x1a:zz:7q:ffff", 0x001a000000070000ull + 0xffff, "1a:0:7:ffff"},
      {"", 0, "0:0:0:0"},
  };
  for (const Case& c : cases) {
    IVPAddress a;
    EXPECT_EQ(a.FromString(c.text).GetValue(), c.value) << c.text;
    EXPECT_EQ(std::string(a.AsString().View()), c.printed) << c.text;
  }
}

TEST(IVPAddress, EveryPrintedValueReadsBack)
{
  for (uint64_t v : {0ull, 1ull, 0xffffffffffffffffull, 0x0123456789abcdefull, 0x8000000000000001ull}) {
    IVPAddress a(v), b;
    EXPECT_EQ(b.FromString(a.AsString()).GetValue(), v);
  }
}

TEST(IVPAddress, FromBytesBigEndianShortInputsFillTheHighBytes)
{
  const BYTE eight[] = {0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 1, 0xaa};
  EXPECT_EQ(IVPAddress(9, eight).GetValue(), 0x7fffffff00000001ull);
  const BYTE three[] = {1, 2, 3};
  // Bytes 01 02 03 fill from the top and the rest stay zero: 0x0102030000000000.
  EXPECT_EQ(std::string(IVPAddress(3, three).AsString().View()), "102:300:0:0");
  EXPECT_EQ(IVPAddress(0, nullptr).GetValue(), 0u);
}

TEST(IVPAddress, ComparesUnsigned)
{
  // As a signed number all ones would be -1 and sort below 1.
  const IVPAddress all(~0ull), one(1);
  EXPECT_EQ(all.Compare(one), PObject::GreaterThan);
  EXPECT_EQ(one.Compare(all), PObject::LessThan);
  EXPECT_EQ(one.Compare(IVPAddress(1)), PObject::EqualTo);
  PString notAnAddress("x");
  EXPECT_EQ(one.Compare(notAnAddress), PObject::GreaterThan);
}
