// The UTF-8 check every text passes before either program sends or stores
// it: a table of well-formed texts and of each kind of malformed sequence,
// with where the first bad byte lies.
#include <basekit/fcUtf8.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr size_t kValid = std::string_view::npos;

struct Case {
  const char* what;
  std::string text;
  size_t invalidAt;
};

}  // namespace

TEST(Utf8, WellFormedTextsPassAndTheFirstBadByteIsFound)
{
  const Case cases[] = {
      {"empty", "", kValid},
      {"ASCII with controls", std::string("a\tb\x01\x7F", 5), kValid},
      {"an embedded NUL", std::string("a\0b", 3), kValid},
      {"two, three and four bytes", "J\xC3\xBCrgen\xE2\x80\x94\xC3\xBC\xF0\x9F\x98\x80", kValid},
      {"the lowest of each length", "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", kValid},
      {"the highest of each length", "\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", kValid},
      {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", kValid},
      {"non-characters are characters", "\xEF\xBF\xBE\xEF\xB7\x90", kValid},
      // Latin-1, as an ini saved in another encoding holds it
      {"a Latin-1 letter", "J\xFCrgen", 1},
      {"a lone continuation byte", "a\x80", 1},
      {"a continuation byte after a whole character", "\xC3\xBC\xBC", 2},
      // overlong forms
      {"overlong '/' in two bytes", "a\xC0\xAF", 1},
      {"overlong in two bytes (C1)", "\xC1\xBF", 0},
      {"overlong in three bytes", "\xE0\x80\xAF", 0},
      {"overlong U+07FF in three bytes", "\xE0\x9F\xBF", 0},
      {"overlong in four bytes", "\xF0\x80\x80\xAF", 0},
      {"overlong U+FFFF in four bytes", "\xF0\x8F\xBF\xBF", 0},
      // surrogates, as CESU-8 or an encoded character reference gives them
      {"the first high surrogate", "ab\xED\xA0\x80", 2},
      {"the last low surrogate", "\xED\xBF\xBF", 0},
      {"a surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", 0},
      // above U+10FFFF
      {"U+110000", "\xF4\x90\x80\x80", 0},
      {"a lead byte F5", "\xF5\x80\x80\x80", 0},
      {"a lead byte FF", "ok\xFF", 2},
      {"five bytes", "\xF8\x88\x80\x80\x80", 0},
      // truncated sequences
      {"two bytes cut at the end", "ab\xC3", 2},
      {"three bytes cut at the end", "\xE2\x80", 0},
      {"four bytes cut at the end", "x\xF0\x9F\x98", 1},
      {"a sequence cut by ASCII",
       "\xE2\x80"
       "b",
       0},
      {"a sequence cut by a new lead byte", "\xF0\x9F\xC3\xBC", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FCUtf8InvalidAt(c.text), c.invalidAt);
    EXPECT_EQ(FCIsUtf8(c.text), c.invalidAt == kValid);
  }
}

TEST(Utf8, TheRefusalNamesTheSettingAndThePlaceButNotTheText)
{
  EXPECT_EQ(FCUtf8Refusal("[General] masterUserName", "J\xC3\xBCrgen"), "");
  const std::string refusal = FCUtf8Refusal("[General] masterUserName", "Secr\xE9t");
  EXPECT_EQ(refusal, "[General] masterUserName is not valid UTF-8 (at byte 5)");
  EXPECT_EQ(refusal.find("Secr"), std::string::npos);
}

// Characters no XML text carries are refused like bytes that are not UTF-8:
// the refusal names what held the text, the character and its place, never
// the text.
TEST(Utf8, TheXmlRefusalNamesTheCharacterNoXmlTextCarries)
{
  const struct {
    const char* name;
    std::string text;
    const char* refusal;  // empty: carried
  } cases[] = {
      {"plain", "J\xC3\xBCrgen\xF0\x9F\x98\x80", ""},
      {"tab, line feed, carriage return", "a\tb\nc\rd", ""},
      {"8-bit control U+009B, which XML 1.0 carries", "X\xC2\x9BY", ""},
      {"U+FFFD and U+10FFFF", "\xEF\xBF\xBD\xF4\x8F\xBF\xBF", ""},
      {"escape", "J\x1B[31mX", "the user name holds U+001B, a character it cannot carry (at byte 2)"},
      {"NUL", std::string("ab\0c", 4), "the user name holds U+0000, a character it cannot carry (at byte 3)"},
      {"U+000B", "\x0B", "the user name holds U+000B, a character it cannot carry (at byte 1)"},
      {"U+FFFE", "a\xEF\xBF\xBE", "the user name holds U+FFFE, a character it cannot carry (at byte 2)"},
      {"U+FFFF", "\xC3\xBC\xEF\xBF\xBF", "the user name holds U+FFFF, a character it cannot carry (at byte 3)"},
      {"not UTF-8 comes first", "\x1B\xFF", "the user name is not valid UTF-8 (at byte 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FCXmlTextRefusal("the user name", c.text), c.refusal);
  }
  EXPECT_FALSE(FCXmlCarries(0xD800));
  EXPECT_FALSE(FCXmlCarries(0x110000));
  EXPECT_TRUE(FCXmlCarries(0xE000));
}

// A character written as UTF-8 is the character read back: at each end of
// every length, and the written length is the one foretold.
TEST(Utf8, ACharacterWrittenReadsBackAsItself)
{
  const struct {
    uint32_t character;
    const char* bytes;
  } cases[] = {
      {0x0, ""},  // NUL: one byte, written as 0
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FCCharacterName(c.character));
    const std::string expected = c.character == 0 ? std::string(1, '\0') : std::string(c.bytes);
    std::string written = "a";
    FCAppendUtf8(written, c.character);
    EXPECT_EQ(written.substr(1), expected);
    EXPECT_EQ(FCUtf8Length(c.character), expected.size());
    EXPECT_EQ(FCUtf8CharacterLength(expected), expected.size());
    EXPECT_EQ(FCUtf8Decode(expected), c.character);
  }
  EXPECT_EQ(FCCharacterName(0x1B), "U+001B");
  EXPECT_EQ(FCCharacterName(0x1F600), "U+1F600");
}
