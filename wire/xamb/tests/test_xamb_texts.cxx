// The server protocol's text readers, number readers, status-code table and
// credential masking, without a connection.
#include <xamb/xambProtocol.h>
#include <xamb/xambTexts.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace xambtext;

TEST(XambTexts, NumbersReadAsTheCLibraryReadsThem)
{
  struct Case {
    const char* text;
    uint32_t u32;
    int32_t s32;
    uint64_t u64;
  };
  // Out-of-range input clamps, while a minus sign wraps the unsigned readers. For "4294967296"
  // (2^32) the 32-bit readers stop at their maximum, where cutting a 64-bit result down would give
  // 0. For "-2147483649" the magnitude still fits 32 unsigned bits, so it is negated to 2^32 -
  // 2147483649 = 2147483647, but the signed reader stops at its minimum.
  const Case cases[] = {
      {"42", 42, 42, 42},
      {"12abc", 12, 12, 12},
      {"", 0, 0, 0},
      {"abc", 0, 0, 0},
      {"  7", 7, 7, 7},
      {"+9", 9, 9, 9},
      {"-1", 0xFFFFFFFFu, -1, 0xFFFFFFFFFFFFFFFFull},
      {"4294967296", 0xFFFFFFFFu, 2147483647, 4294967296ull},
      {"-2147483649", 2147483647u, -2147483647 - 1, 0ull - 2147483649ull},  // negated modulo 2^32
      {"99999999999999999999999", 0xFFFFFFFFu, 2147483647, 0xFFFFFFFFFFFFFFFFull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUnsigned32(c.text), c.u32) << c.text;
    EXPECT_EQ(ToSigned32(c.text), c.s32) << c.text;
    EXPECT_EQ(ToUnsigned64(c.text), c.u64) << c.text;
  }
  // Four hexadecimal groups of 16 bits, highest first: 7fff lands in bits 48 to 63 and ffff in
  // bits 32 to 47. Text with only three groups reads as 0.
  EXPECT_EQ(ToAddress("7fff:ffff:0:0"), 0x7FFFFFFF00000000ull);
  EXPECT_EQ(ToAddress("1:2:3"), 0u);
}

TEST(XambTexts, KeyValueTextsSplitAtSemicolonsAndTakeTheLastValue)
{
  const KeyValueText t("reason=a;;reason=switch_location;codec;x=1=2;;");
  // The empty piece between the two semicolons is passed over, and the later "reason" replaces the
  // earlier one.
  EXPECT_EQ(t.Text("reason"), "switch_location");
  EXPECT_TRUE(t.Find("codec").has_value());  // a piece without '=' is all name
  EXPECT_EQ(t.Text("codec"), "");
  EXPECT_EQ(t.Text("x"), "1=2");  // the value runs from the first '='
  EXPECT_FALSE(t.Find("Reason").has_value());  // names are case-sensitive
  EXPECT_EQ(KeyValueText("cid=7").Address("cadd"), 1u);  // an address defaults to 0:0:0:1
  EXPECT_EQ(KeyValueText("status=x").Unsigned("status", 1), 0u);  // present without digits: 0
  // The default stands in only for an absent name, not for a value that cannot be read.
  EXPECT_EQ(KeyValueText("").Unsigned("status", 1), 1u);
}

TEST(XambTexts, PairWalkKeepsEmptyValuesAndSkipsOtherPieces)
{
  // Keys in the first list take the piece after them as their value; those in the second list
  // stand alone.
  const PairKeys keys{{"displayName", "direction", "name", "keyname"}, {"remove"}};
  auto walk = [&](const char* text) {
    std::vector<std::string> seen;
    // The two positions are ignored here; joining with '=' makes an empty value show up as a
    // trailing '='.
    WalkPairs(text, keys, [&](std::string_view key, std::string_view value, size_t, size_t) {
      seen.push_back(std::string(key) + "=" + std::string(value));
    });
    return seen;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(walk("displayName=;direction=2"), (V{"displayName=", "direction=2"}));
  EXPECT_EQ(walk("foo;displayName=x"), (V{"displayName=x"}));
  EXPECT_EQ(walk("name=;keyname=K"), (V{"name=", "keyname=K"}));
  // If "remove" took a value, it would swallow "name" and the result would be "remove=name".
  EXPECT_EQ(walk("remove;name=a"), (V{"remove=", "name=a"}));
  EXPECT_EQ(walk("name"), (V{"name="}));  // a key that is the last piece
  // Both '=' and ';' end a piece here, unlike in KeyValueText, where "x=1=2" keeps "1=2" whole.
  EXPECT_EQ(walk("name=a=b;direction=3"), (V{"name=a", "direction=3"}));  // "b" is skipped alone
  EXPECT_EQ(walk(""), V{});
}

TEST(XambTexts, ChatTextsAreReadByPosition)
{
  struct Case {
    const char* text;
    ChatProblem problem;
    uint32_t id;
    const char* user;
    const char* message;
  };
  // The fields must come in the order cid, uname, TxtMessage. The message comes last because it
  // runs to the end of the text, semicolons included. A failed read reports id 0 and empty texts
  // even when a valid cid came first.
  const Case cases[] = {
      {"cid=5;uname=bob;TxtMessage=a;b=c", ChatProblem::None, 5, "bob", "a;b=c"},
      {"cid=5;uname=bob;TxtMessage=", ChatProblem::None, 5, "bob", ""},
      {"uname=bob;cid=5;TxtMessage=x", ChatProblem::NoContactId, 0, "", ""},
      {"cid=5;uname=bob", ChatProblem::NoMessage, 0, "", ""},
      {"cid=5", ChatProblem::NoUserName, 0, "", ""},
      {"cid=5;user=bob;TxtMessage=x", ChatProblem::NoUserName, 0, "", ""},
      {"cid=5;uname=bob;Text=x", ChatProblem::NoMessage, 0, "", ""},
  };
  for (const Case& c : cases) {
    // A fresh object for each case keeps a successful read from leaking into the failures after
    // it.
    ChatFields f;
    EXPECT_EQ(ReadChat(c.text, f), c.problem) << c.text;
    EXPECT_EQ(f.contactId, c.id) << c.text;
    EXPECT_EQ(std::string(f.userName), c.user) << c.text;
    EXPECT_EQ(std::string(f.message), c.message) << c.text;
  }
}

TEST(XambTexts, StatusCodesMapBothWays)
{
  // The index is the panel status and the entry is the code sent. The codes must stay distinct, or
  // the reverse lookup in the loop could not return each index.
  const uint32_t codes[] = {49, 0, 2, 50, 48, 1, 16, 17, 18, 32, 33};
  // Status 11 stays out of the loop because it does not survive the round trip: it shares code 0
  // with status 1.
  for (uint32_t status = 0; status < 11; ++status) {
    EXPECT_EQ(ServerStatusCode(status), codes[status]);
    EXPECT_EQ(PanelStatusFromCode(codes[status]), status);
  }
  EXPECT_EQ(ServerStatusCode(11), 0u);  // On Air goes out as 0, which reads back as Offline
  EXPECT_EQ(PanelStatusFromCode(0), 1u);
  EXPECT_EQ(PanelStatusFromCode(99), 99u);  // a code not in the table passes unchanged
}

TEST(XambTexts, CredentialsAreMaskedForTheLog)
{
  // The mask covers everything up to the next ';', so ':', '@' and a space inside the password do
  // not end it early.
  EXPECT_EQ(ForLog("hostname=h;uname=u;passwd=pa:ss@w rd;x=1"), "hostname=h;uname=u;passwd=***;x=1");
  // The walk's own reading of the password is left out, however the text
  // hides it from the ';' convention.
  const PairKeys keys{{"loginName", "loginPassword"}};
  for (const char* text : {"loginPassword;s3cr3t:x;loginName=a", "x=loginPassword=s3cr3t:x", "loginPassword=s3cr3t:x"})
    EXPECT_EQ(ForLogWithout(text, keys, "loginPassword").find("s3cr3t"), std::string::npos) << text;
  // Only the value is cut; the key, its '=' and the neighbouring pairs stay readable.
  EXPECT_EQ(ForLogWithout("loginName=a;loginPassword=s3cr3t;x=1", keys, "loginPassword"),
            "loginName=a;loginPassword=;x=1");
}

TEST(XambTexts, InvitationCommandsAndIds)
{
  // The ids do not rise with the commands (1 gives 12009, 2 gives 12002), so neither can be
  // computed from the other by an offset.
  const std::pair<int, uint16_t> table[] = {{0, 12000}, {1, 12009}, {2, 12002}, {3, 12005},
                                            {5, 12006}, {6, 12010}, {7, 12011}, {8, 12012}};
  for (const auto& [command, id] : table) {
    EXPECT_EQ(xamb::InvitationIdOfCommand(command), id);
    EXPECT_EQ(xamb::InvitationCommandOfId(id), command);
  }
  // One value below the range, the gap at 4 and one past the end all give id 0.
  for (int command : {-1, 4, 9})
    EXPECT_EQ(xamb::InvitationIdOfCommand(command), 0) << command;
  // An unknown id gives -1 rather than 0, since 0 is a valid command.
  EXPECT_EQ(xamb::InvitationCommandOfId(12001), -1);
  EXPECT_STREQ(xamb::InvitationName(12012), "CMD_CONF_INVITE_FORCED");
}
