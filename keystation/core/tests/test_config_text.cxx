/*
 * Checks the text helpers that split ranges and server addresses and that decide which sections,
 * keys and values may go into the ini file, calling them directly so that no config or file is
 * needed.
 */
#include "../src/configtext.h"

#include <gtest/gtest.h>

namespace {

// An empty piece keeps its position: 60--800 splits into 60, nothing and 800, so the second number
// reads 0. Text that is no number also gives 0, and a number too large stops at 4294967295.
TEST(ConfigTextTest, RangesSplitAtEverySeparator)
{
  const struct {
    const char* text;
    unsigned first, second;
  } cases[] = {
      {"60-800", 60, 800}, {"60", 60, 0}, {"60--800", 60, 0},
      {"60,,800", 60, 0},  {"", 0, 0},    {"5000-5050", 5000, 5050},
      {" 7 - 9", 7, 9},    {"x-1", 0, 1}, {"99999999999-1", 4294967295u, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigText::RangeNumber(c.text, 0), c.first) << c.text;
    EXPECT_EQ(ConfigText::RangeNumber(c.text, 1), c.second) << c.text;
  }
  // The smaller number comes first, and the larger is cut to the limit passed last.
  EXPECT_EQ(ConfigText::RangeText(900, 100, 2000), "100-900");
  EXPECT_EQ(ConfigText::RangeText(100, 5000, 2000), "100-2000");
  EXPECT_EQ(ConfigText::RangeText(100, 5000, 1000), "100-1000");
}

TEST(ConfigTextTest, AddressesAndIniSafety)
{
  EXPECT_EQ(ConfigText::HostPart(" host : 6001 "), " host ");
  EXPECT_EQ(ConfigText::PortPart(" host : 6001 "), " 6001 ");
  EXPECT_EQ(ConfigText::HostPart("host"), "host");
  EXPECT_EQ(ConfigText::PortPart("host"), "");
  EXPECT_EQ(ConfigText::Split("a;b;", ";"), (std::vector<std::string>{"a", "b", ""}));
  // A value runs to the end of its line, so line breaks are refused while brackets and equals
  // signs may stay.
  EXPECT_TRUE(ConfigText::IsSafeValue("any ] = [ text;"));
  EXPECT_FALSE(ConfigText::IsSafeValue("two\nlines"));
  EXPECT_FALSE(ConfigText::IsSafeValue("cr\r"));
  EXPECT_TRUE(ConfigText::IsSafeSection("anna"));
  EXPECT_FALSE(ConfigText::IsSafeSection("anna]\n[Settings"));
  EXPECT_FALSE(ConfigText::IsSafeSection("x]y"));
  EXPECT_FALSE(ConfigText::IsSafeSection(""));
  EXPECT_TRUE(ConfigText::IsSafeKey("noiseSuppressDb "));
  EXPECT_FALSE(ConfigText::IsSafeKey("a=b"));
  // A key line the reader would take for a section header or a comment.
  for (const char* key : {"[Settings]", " [Settings]", "\t[x", ";k", "  ;k", "#k", " ", ""})
    EXPECT_FALSE(ConfigText::IsSafeKey(key)) << "'" << key << "'";
  EXPECT_TRUE(ConfigText::IsSecretKey("passwordFileKey"));
  EXPECT_TRUE(ConfigText::IsSecretKey("mediakeyIncoming"));
  EXPECT_FALSE(ConfigText::IsSecretKey("jitter"));
}

}  // namespace
