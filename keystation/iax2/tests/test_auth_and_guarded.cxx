// Call-string keys, call-number ranges and the guarded containers.
#include <iax2/iax2AuthData.h>
#include <iax2/iax2SafeStrings.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {
// Mixed-case hex digits, so that a change of case between parsing and GetMediaKey would show when
// the first test compares the two texts.
const std::string kKey = "0123456789abcdef0123456789ABCDEF";
// The media key is the last token, so a case can append ":encryption=..." as one more token. kKey
// must stay declared above this line because it is read during initialisation.
const std::string kUser = "username=client_ivr.x:userid=42:srccallid=7:mediakey=" + kKey;
}  // namespace

TEST(Iax2AuthData, ExtractsTheKeysOfAnOutgoingCall)
{
  // On refusal the user name may stay filled while both numbers read 0. The row without a media
  // key has userid=1 and srccallid=2 in its text, yet id and call are expected to be 0.
  struct Case {
    std::string userPart;
    bool ok;
    const char* user;
    uint32_t id;
    int call;
    // Encryption is on unless the token says exactly "off": "OFF" leaves it on, and so does
    // leaving the token out.
    bool encryption;
  };
  // Two rows need arithmetic. 4294967297 is 2^32 + 1, so it wraps to user id 1. In "usernameX=abc"
  // the match is on "username" alone, but nine characters are dropped, the length of "username=",
  // which leaves "=abc".
  const Case cases[] = {
      {kUser, true, "client_ivr.x", 42, 7, true},
      {kUser + ":encryption=off", true, "client_ivr.x", 42, 7, false},
      {kUser + ":encryption=on", true, "client_ivr.x", 42, 7, true},
      {kUser + ":encryption=OFF", true, "client_ivr.x", 42, 7, true},
      {"username=client_ivr:userid=1:srccallid=16383:mediakey=" + kKey, true, "client_ivr", 1, 16383, true},
      {"username=a:username=b:userid=1:srccallid=2:mediakey=k", true, "a", 1, 2, true},  // first token wins
      {"usernameX=abc:username=b:userid=1:srccallid=2:mediakey=k", true, "=abc", 1, 2, true},  // prefix matches
      {"username=a:userid=4294967297:srccallid=2:mediakey=k", true, "a", 1, 2, true},  // 32-bit user id
      {"username=a:userid=1:srccallid=2", false, "a", 0, 0, true},  // no media key
      {"userid=1:srccallid=2:mediakey=k", false, "", 0, 0, true},
      {"username=a:userid=1:mediakey=k", false, "a", 0, 0, true},
      {"username=a:srccallid=2:mediakey=k", false, "a", 0, 0, true},
      {"username=a::userid=1:srccallid=2:mediakey=k", true, "a", 1, 2, true},  // empty token
  };
  for (const Case& c : cases) {
    AuthenticationData data;
    EXPECT_EQ(data.ExtractAuthDataForOutgoingCall(PString(c.userPart)), c.ok) << c.userPart;
    EXPECT_EQ(data.GetUsername(), PString(c.user)) << c.userPart;
    EXPECT_EQ(data.GetUserId(), c.id) << c.userPart;
    EXPECT_EQ(data.GetSrcCallNbr(), c.call) << c.userPart;
    EXPECT_EQ(data.IsEncryptionEnabled(), c.encryption) << c.userPart;
    if (!c.ok) {
      // Several refused rows do carry "mediakey=k", so this shows that a refusal hands out no key
      // even when the text had one.
      EXPECT_TRUE(data.GetMediaKey().IsEmpty());
    }
  }
  AuthenticationData data;
  ASSERT_TRUE(data.ExtractAuthDataForOutgoingCall(PString(kUser)));
  EXPECT_EQ(data.GetMediaKey(), PString(kKey));
  std::ostringstream printed;
  printed << data;
  // A record may be streamed into a log, so its printed form must not contain the key text.
  EXPECT_EQ(printed.str().find(kKey), std::string::npos);
}

TEST(Iax2AuthData, CallNumberRanges)
{
  // The two directions use ranges that do not overlap: 1 to 16383 for outgoing calls and 16384 to
  // 32767 for incoming ones. The rows sit on both sides of each border.
  struct Case {
    bool incoming;
    int number;
    bool ok;
  };
  const Case cases[] = {{false, 0, false},     {false, 1, true},    {false, 16383, true},
                        {false, 16384, false}, {false, -1, false},  {true, 16383, false},
                        {true, 16384, true},   {true, 32767, true}, {true, 32768, false}};
  for (const Case& c : cases) {
    AuthenticationData data;
    EXPECT_EQ(data.SetSrcCallNbr(c.incoming, c.number), c.ok) << c.number;
    // A refused number is not stored, so the getter still gives the initial 0.
    EXPECT_EQ(data.GetSrcCallNbr(), c.ok ? c.number : 0);
  }
  // 16384 is a valid number for an incoming call, but this parser handles outgoing calls and must
  // refuse it.
  for (const char* bad : {"0", "16384", "-1", "abc"}) {
    AuthenticationData data;
    EXPECT_FALSE(data.ExtractAuthDataForOutgoingCall(
        PString("username=a:userid=1:srccallid=" + std::string(bad) + ":mediakey=k")))
        << bad;
    EXPECT_EQ(data.GetUsername(), PString("a"));  // the user name may stay filled
  }
}

TEST(Iax2Guarded, SafeStringsAndSoundList)
{
  SafeString s;
  EXPECT_TRUE(s.GetAndDelete().IsEmpty());
  s.SetValue(PString("12"));
  s.Append(PString("3#"));
  EXPECT_EQ(s.GetValue(), PString("123#"));
  // Reading and clearing happen in one call, so text appended by another thread cannot be lost
  // between the two.
  EXPECT_EQ(s.GetAndDelete(), PString("123#"));
  EXPECT_TRUE(s.IsEmpty());

  SafeStrings list;
  EXPECT_TRUE(list.GetFirstDeleteAll().IsEmpty());
  for (const char* t : {"a", "b", "c"})
    list.AppendString(PString(t));
  // "b" and "c" are thrown away together with the returned "a"; use GetAllDeleteAll where they
  // matter.
  EXPECT_EQ(list.GetFirstDeleteAll(), PString("a"));
  EXPECT_TRUE(list.IsEmpty());
  list.AppendString(PString("x"));
  list.AppendString(PString("y"));
  PStringArray all;
  all.AppendString(PString("w"));
  // The strings are added behind what the array already holds: "w" stays at index 0, then come "x"
  // and "y" at 1 and 2.
  list.GetAllDeleteAll(all);
  ASSERT_EQ(all.GetSize(), 3);
  EXPECT_EQ(all[2], PString("y"));
  EXPECT_TRUE(list.IsEmpty());

  IAX2SoundList sounds;
  sounds.AddNewEntry(new PBYTEArray(reinterpret_cast<const BYTE*>("x"), 1));
  sounds.AddNewEntry(new PBYTEArray(reinterpret_cast<const BYTE*>("y"), 1));
  // Entries come out oldest first in spite of the method's name: "x" was added before "y". The
  // caller owns what it gets and must delete it.
  std::unique_ptr<PBYTEArray> first(sounds.GetLastEntry());
  std::unique_ptr<PBYTEArray> second(sounds.GetLastEntry());
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)[0], 'x');
  EXPECT_EQ((*second)[0], 'y');
  EXPECT_EQ(sounds.GetLastEntry(), nullptr);
  sounds.AddNewEntry(new PBYTEArray(4));  // still queued at destruction: deleted with the list
}

TEST(Iax2Guarded, ConcurrentProducersAndConsumer)
{
  IAX2SoundList sounds;
  SafeStrings texts;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        sounds.AddNewEntry(new PBYTEArray(8));
        texts.AppendString(PString("t"));
      }
    });
  int taken = 0;
  PStringArray got;
  // The loop counts sounds alone, 4 producers times 500. A producer adds its sound before its
  // text, so the last texts may still be on their way when the count reaches 2000.
  while (taken < 2000) {
    std::unique_ptr<PBYTEArray> e(sounds.GetLastEntry());
    if (e)
      ++taken;
    texts.GetAllDeleteAll(got);
  }
  for (auto& p : producers)
    p.join();
  // After the joins no producer is running, so this last call collects the texts that the loop
  // could not yet see.
  texts.GetAllDeleteAll(got);
  EXPECT_EQ(got.GetSize(), 2000);
  EXPECT_EQ(sounds.GetLastEntry(), nullptr);
}
