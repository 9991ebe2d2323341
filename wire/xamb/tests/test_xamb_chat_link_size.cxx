// The bytes a chat request takes on the data link once stuffed, and the
// longest text that fits a link write: texts with and without the bytes
// that stuffing doubles, multi-byte characters, a destination address that
// holds them, and the lengths at which the message's own length field holds
// them.
#include <xamb/xambRequests.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using xamb::ChatRequestLinkSize;
using xamb::LongestChatText;

constexpr size_t kLinkWrite = 1462;  // what one write of the panel's data link carries
constexpr uint64_t kPlainDestination = 0x0001000200030005ull;
constexpr uint64_t kStuffedDestination = 0x7E7D7E7D00000000ull;  // four bytes the link doubles

std::string Times(size_t n, const std::string& piece)
{
  std::string text;
  for (size_t i = 0; i < n; ++i)
    text += piece;
  return text;
}

}  // namespace

// From id 5 as "bob" the frame is 16 address bytes, the 4-byte header, the
// 4-byte length, "cid=5;uname=bob;TxtMessage=" (27), the text and its zero
// byte; the link adds at most 11 around it: 63 + the text, plus one for each
// byte it doubles.
TEST(XambChatLinkSize, TheStuffedFrameOfTheRequestAtWorst)
{
  const struct {
    const char* what;
    std::string userName;
    std::string text;
    uint64_t destination;
    std::optional<size_t> size;
  } cases[] = {
      {"empty text", "bob", "", kPlainDestination, 63},
      {"plain text", "bob", "hello", kPlainDestination, 68},
      {"'~' and '}' count twice", "bob", "a~b}c", kPlainDestination, 70},
      {"in the name too", "b~b", "", kPlainDestination, 64},
      {"a two-byte character", "bob", "\xC3\xA9", kPlainDestination, 65},
      {"a destination holding 0x7E and 0x7D", "bob", "", kStuffedDestination, 67},
      {"the last plain text at the limit", "bob", std::string(1399, 'x'), kPlainDestination, kLinkWrite},
      {"one byte more", "bob", std::string(1400, 'x'), kPlainDestination, kLinkWrite + 1},
      {"the same length holding '~'", "bob", std::string(1398, 'x') + "~", kPlainDestination, kLinkWrite + 1},
      {"two-byte characters to the limit", "bob", "x" + Times(699, "\xC3\xA9"), kPlainDestination, kLinkWrite},
      {"one two-byte character more", "bob", Times(700, "\xC3\xA9"), kPlainDestination, kLinkWrite + 1},
      {"a three-byte character across the limit", "bob", std::string(1397, 'x') + "\xE2\x82\xAC", kPlainDestination,
       kLinkWrite + 1},
      // The length field holds the text's message length and its zero byte:
      // 125 (0x7D) at 97 text bytes, 126 (0x7E) at 98.
      {"length field 0x7C", "bob", std::string(96, 'x'), kPlainDestination, 159},
      {"length field 0x7D", "bob", std::string(97, 'x'), kPlainDestination, 161},
      {"length field 0x7E", "bob", std::string(98, 'x'), kPlainDestination, 162},
      {"length field 0x7F", "bob", std::string(99, 'x'), kPlainDestination, 162},
      {"a name that would add a field", "bo;b", "hi", kPlainDestination, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ChatRequestLinkSize(5, PString(c.userName), PString(c.text), c.destination), c.size);
  }
}

TEST(XambChatLinkSize, TheLongestPlainTextThatFits)
{
  const struct {
    const char* what;
    uint64_t contactId;
    std::string userName;
    uint64_t destination;
    size_t limit;
    std::optional<size_t> longest;
  } cases[] = {
      {"a link write", 5, "bob", kPlainDestination, kLinkWrite, 1399},
      {"a destination holding 0x7E and 0x7D", 5, "bob", kStuffedDestination, kLinkWrite, 1395},
      {"a name holding '}'", 5, "b}b", kPlainDestination, kLinkWrite, 1398},
      {"a panel and a contact of the demo", 0x0001000200030004ull, "Demo Operator", kPlainDestination, kLinkWrite,
       1375},
      // Around the lengths at which the length field is stuffed, the limit
      // less the empty text's size is not always the answer.
      {"the limit below the stuffed length field", 5, "bob", kPlainDestination, 160, 96},
      {"the limit at length 0x7D", 5, "bob", kPlainDestination, 161, 97},
      {"the limit at lengths 0x7E and 0x7F", 5, "bob", kPlainDestination, 162, 99},
      {"only the empty text", 5, "bob", kPlainDestination, 63, 0},
      {"not even the empty text", 5, "bob", kPlainDestination, 62, std::nullopt},
      {"a name that would add a field", 5, "bo;b", kPlainDestination, kLinkWrite, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<size_t> longest = LongestChatText(c.contactId, PString(c.userName), c.destination, c.limit);
    ASSERT_EQ(longest, c.longest);
    if (!longest)
      continue;
    // It fits, and one plain byte more does not.
    const PString name(c.userName);
    EXPECT_LE(*ChatRequestLinkSize(c.contactId, name, PString(std::string(*longest, 'x')), c.destination), c.limit);
    EXPECT_GT(*ChatRequestLinkSize(c.contactId, name, PString(std::string(*longest + 1, 'x')), c.destination), c.limit);
  }
}
