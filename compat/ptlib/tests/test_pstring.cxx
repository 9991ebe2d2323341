// PString edge cases.
#include <ptlib/pstring.h>

#include <gtest/gtest.h>

#include <climits>
#include <sstream>

// Pins down how strings behave at their edges: number parsing, splitting, clipping, searching,
// formatting and containers. The first three tests run tables of inputs and expected results, so a
// new edge case is usually one more row. Bad input is expected to give a plain value such as zero,
// an empty string or P_MAX_INDEX, and not an exception.
TEST(PtlibString, NumbersReadLeadingDigitsElseZero)
{
  // Values out of range clamp to the nearest limit of the result type. 4294967296 is one more than
  // a DWORD holds, so asUnsigned stops at 4294967295 while the 64-bit columns keep it; negative
  // text gives 0 in both unsigned columns. The asInt column expects a long of 64 bits.
  struct {
    const char* text;
    long asInt;
    DWORD asUnsigned;
    PInt64 asInt64;
    PUInt64 asU64;
  } cases[] = {
      {"", 0, 0, 0, 0},
      {"junk", 0, 0, 0, 0},
      {"12abc", 12, 12, 12, 12},
      {"  42", 42, 42, 42, 42},
      {"-7", -7, 0, -7, 0},
      {"+9", 9, 9, 9, 9},
      {"-", 0, 0, 0, 0},
      {"4294967296", 4294967296L, 4294967295u, 4294967296LL, 4294967296ULL},
      {"99999999999999999999999", LONG_MAX, 4294967295u, INT64_MAX, UINT64_MAX},
      {"-99999999999999999999999", LONG_MIN, 0, INT64_MIN, 0},
      {"18446744073709551615", LONG_MAX, 4294967295u, INT64_MAX, 18446744073709551615ULL},
      {"3.9", 3, 3, 3, 3},
  };
  for (auto& c : cases) {
    PString s(c.text);
    EXPECT_EQ(s.AsInteger(), c.asInt) << c.text;
    EXPECT_EQ(s.AsUnsigned(), c.asUnsigned) << c.text;
    EXPECT_EQ(s.AsInt64(), c.asInt64) << c.text;
    EXPECT_EQ(s.AsUnsigned64(), c.asU64) << c.text;
  }
  EXPECT_EQ(PString("ff").AsUnsigned(16), 255u);
  EXPECT_EQ(PString("0x1F").AsInteger(16), 31);
  // A prefix with no digits after it counts as no number.
  EXPECT_EQ(PString("0x").AsInteger(16), 0);
  EXPECT_EQ(PString("12").AsInteger(1), 0);  // invalid base
  EXPECT_EQ(PString("12").AsInteger(99), 0);
  EXPECT_DOUBLE_EQ(PString("2.5xyz").AsReal(), 2.5);
  EXPECT_DOUBLE_EQ(PString("x2.5").AsReal(), 0.0);
}

TEST(PtlibString, TokeniseWithAndWithoutEmptyPieces)
{
  // With onePer each separator ends a piece, so n separators give n + 1 pieces: "a, b;c" has three
  // and yields four, one of them empty. Without it, runs of separators merge and empty pieces
  // vanish. Empty text gives no pieces either way.
  struct {
    const char* text;
    const char* seps;
    bool onePer;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", ",", true, {}},
      {"", ",", false, {}},
      {"a", ",", true, {"a"}},
      {"a,b", ",", true, {"a", "b"}},
      {"a,,b", ",", true, {"a", "", "b"}},
      {"a,,b", ",", false, {"a", "b"}},
      {",a,", ",", true, {"", "a", ""}},
      {",a,", ",", false, {"a"}},
      {"a, b;c", ", ;", false, {"a", "b", "c"}},
      {"a, b;c", ", ;", true, {"a", "", "b", "c"}},
      {",,,", ",", false, {}},
      {",", ",", true, {"", ""}},
      {"abc", "", true, {"abc"}},
  };
  for (auto& c : cases) {
    PStringArray parts = PString(c.text).Tokenise(c.seps, c.onePer);
    EXPECT_EQ(parts.ToStdVector(), c.pieces) << '"' << c.text << "\" onePer=" << c.onePer;
  }
}

TEST(PtlibString, SubstringsClipToTheText)
{
  PString s("hello");
  // Mid takes a start and a length, the call operator a first and a last index, both included:
  // s(1, 2) is "el". A negative start still uses up length: Mid(-2, 4) covers positions -2 to 1,
  // which leaves "he". P_MAX_INDEX as length must not overflow when added to the start.
  struct {
    PString got;
    const char* want;
  } cases[] = {
      {s.Mid(1, 3), "ell"},
      {s.Mid(3), "lo"},
      {s.Mid(5), ""},
      {s.Mid(100, 2), ""},
      {s.Mid(2, 0), ""},
      {s.Mid(2, -1), ""},
      {s.Mid(-2, 4), "he"},
      {s.Mid(-10, 3), ""},
      {s.Mid(1, P_MAX_INDEX), "ello"},
      {s.Left(2), "he"},
      {s.Left(0), ""},
      {s.Left(-1), ""},
      {s.Left(99), "hello"},
      {s.Right(3), "llo"},
      {s.Right(99), "hello"},
      {s.Right(0), ""},
      {s(1, 2), "el"},
      {s(3, 100), "lo"},
      {s(3, 1), ""},
      {PString("  a b \t").Trim(), "a b"},
      {PString(" x ").LeftTrim(), "x "},
      {PString(" x ").RightTrim(), " x"},
      {PString("MiXed").ToLower(), "mixed"},
      {PString("MiXed").ToUpper(), "MIXED"},
  };
  for (auto& c : cases)
    EXPECT_EQ(std::string(c.got), c.want);
}

TEST(PtlibString, SearchCompareAndJoin)
{
  PString s("abcabc");
  EXPECT_EQ(s.Find('b'), 1);
  EXPECT_EQ(s.Find("bc", 2), 4);
  EXPECT_EQ(s.Find("zz"), P_MAX_INDEX);
  EXPECT_EQ(s.Find(""), P_MAX_INDEX);
  EXPECT_EQ(s.Find('a', 100), P_MAX_INDEX);
  EXPECT_EQ(s.FindLast('a'), 3);
  // The offset limits where a match may begin, so the one at 3 is out of reach and the one at 0 is
  // found.
  EXPECT_EQ(s.FindLast("abc", 2), 0);
  EXPECT_EQ(s.FindOneOf("xc"), 2);

  // Byte-wise, case-sensitive ordering; high bytes sort after ASCII.
  EXPECT_LT(PString("B"), PString("a"));
  EXPECT_LT(PString("ab"), PString("abc"));
  EXPECT_LT(PString("z"), PString("\xe4"));
  EXPECT_TRUE(PString("abc") == "abc");
  EXPECT_TRUE("abc" == PString("abc"));
  EXPECT_TRUE(PString("abc") != PString("ABC"));
  // This operator compares without regard to case, unlike == above.
  EXPECT_TRUE(PString("abc") *= "ABC");
  EXPECT_EQ(PCaselessString("Hello"), PCaselessString("hELLO"));
  // Strings that compare equal must hash equal, or a hashed lookup would miss them.
  EXPECT_EQ(PCaselessString("Hello").HashFunction(), PCaselessString("HELLO").HashFunction());
  EXPECT_EQ(PCaselessString("Hello").Find("LL"), 2);

  // The operator puts one space between the parts, but none if the left side already ends in one
  // or either side is empty.
  EXPECT_EQ(std::string(PString("a") & "b"), "a b");
  EXPECT_EQ(std::string(PString("a ") & "b"), "a b");
  EXPECT_EQ(std::string(PString("") & "b"), "b");
  EXPECT_EQ(std::string(PString("a") & ""), "a");
  EXPECT_EQ(std::string(PString("a") + "b" + 'c'), "abc");

  PString r("one two two");
  r.Replace("two", "2", true);
  EXPECT_EQ(std::string(r), "one 2 2");
  EXPECT_TRUE(!r);  // PTLib meaning: not empty
  EXPECT_FALSE(!PString());
}

TEST(PtlibString, FormattingBuffersAndStreams)
{
  PString s("x=");
  // Formatting appends to the text already there and does not replace it.
  s.sprintf("%d/%s", 5, "y");
  EXPECT_EQ(std::string(s), "x=5/y");
  EXPECT_EQ(std::string(psprintf("%04x", 255)), "00ff");
  EXPECT_EQ(std::string(PString(PString::Unsigned, 255u, 16)), "FF");
  EXPECT_EQ(std::string(PString(PString::Signed, -12)), "-12");
  EXPECT_EQ(std::string(PString(PString::Decimal, 2.345, 2)), "2.35");
  EXPECT_EQ(std::string(PString(42)), "42");

  PString buf;
  std::strcpy(buf.GetPointer(16), "abc");
  // The length has to follow the terminator written through the raw pointer, 3 and not 16, or the
  // append below would land in the wrong place.
  EXPECT_EQ(buf.GetLength(), 3);
  EXPECT_EQ(std::string(buf), "abc");
  buf += "d";
  EXPECT_EQ(std::string(buf), "abcd");
  EXPECT_EQ(buf.GetLength(), 4);

  std::string fromStd("std");
  PString p = fromStd;
  EXPECT_EQ(p, "std");
  EXPECT_STREQ(static_cast<const char*>(p), "std");

  PStringStream strm;
  strm << "n=" << 7 << ' ' << PString("ok") << std::ends;
  EXPECT_EQ(std::string(strm), "n=7 ok");
  PString copy = strm;
  EXPECT_EQ(copy, "n=7 ok");
  // std::ends writes a null character, which must not count as text: "n=7 ok" has 6 characters.
  EXPECT_EQ(copy.GetLength(), 6);
  strm = "reset";
  // Output after an assignment must continue behind the new text, not at the old write position.
  strm << '!';
  EXPECT_EQ(std::string(strm), "reset!");
  PStringStream in("12 word");
  int n = 0;
  std::string w;
  in >> n >> w;
  EXPECT_EQ(n, 12);
  EXPECT_EQ(w, "word");

  std::istringstream lines("first\r\nsecond\n");
  PString line;
  // Extraction takes a whole line, not a word, and drops the line ending, carriage return
  // included.
  lines >> line;
  EXPECT_EQ(line, "first");
  std::ostringstream out;
  out << PString("out");
  EXPECT_EQ(out.str(), "out");
}

TEST(PtlibString, ArraysAndLists)
{
  PStringArray a{"x", "y"};
  a[3] = "w";  // grows
  EXPECT_EQ(a.GetSize(), 4);
  EXPECT_EQ(a[2], "");
  // The const reference selects the subscript that only reads; the other one would grow the array.
  const PStringArray& ca = a;
  EXPECT_EQ(ca[99], "");  // read past the end: empty, no growth
  EXPECT_EQ(a.GetSize(), 4);
  EXPECT_EQ(a.GetStringsIndex("w"), 3);
  EXPECT_EQ(a.GetStringsIndex("nope"), P_MAX_INDEX);

  PStringList l(a);
  EXPECT_EQ(l.GetSize(), 4);
  // The new string goes in front of "y", which moves from index 1 to 2.
  l.InsertString("y", "x2");
  EXPECT_EQ(l[1], "x2");
  PStringList copy(l);
  copy[0] = "changed";
  EXPECT_EQ(l[0], "x");
  PStringArray back(copy);
  EXPECT_EQ(back[0], "changed");
}
