// Media formats: registry, payload types, copies, wildcard lists.
#include <opal/mediafmt.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The function-local static is built on the first call and kept for the whole run, so the format
// registers once, when a test first needs it. Whichever of this and Linear512 is called first gets
// to claim type 96.
const OpalAudioFormat& Linear256()
{
  static const OpalAudioFormat f("test-linear-256", static_cast<RTP_DataFrame::PayloadTypes>(96), "test-linear-256", 32,
                                 16, 1, 1, 256, 16000);
  return f;
}

// Asks for the same payload type as Linear256 under another name, which sets up the clash that the
// uniqueness test needs.
const OpalAudioFormat& Linear512()
{
  static const OpalAudioFormat f("test-linear-512", static_cast<RTP_DataFrame::PayloadTypes>(96), "test-linear-512", 64,
                                 32, 1, 1, 256, 32000);
  return f;
}

// Frame time counts clock units: 4 units at 16000 Hz make 4000 frames a second. The 120 and 15
// that follow are the receive and transmit frames per packet, in that order.
const OpalAudioFormat& Wide127()
{
  static const OpalAudioFormat f("TEST16KHZ", RTP_DataFrame::MaxPayloadType, "", 16, 4, 120, 15, 256, 16000);
  return f;
}

}  // namespace

TEST(OpalMediaFormat, PredefinedFormatsAreRegisteredWithTheirValues)
{
  OpalMediaFormat pcm("pcm-16");  // names ignore case
  ASSERT_TRUE(pcm.IsValid());
  EXPECT_EQ(pcm.GetName(), PString("PCM-16"));
  EXPECT_EQ(pcm.GetPayloadType(), RTP_DataFrame::MaxPayloadType);
  EXPECT_EQ(pcm.GetFrameSize(), 16);
  EXPECT_EQ(pcm.GetFrameTime(), 8u);
  EXPECT_EQ(pcm.GetClockRate(), 8000u);
  // The clock rate can also be read as a named option, and both views must agree.
  EXPECT_EQ(pcm.GetOptionInteger("Clock Rate"), 8000);
  EXPECT_EQ(pcm.GetDefaultSessionID(), unsigned(OpalMediaFormat::DefaultAudioSessionID));

  OpalMediaFormatList all = OpalMediaFormat::GetAllRegisteredMediaFormats();
  EXPECT_TRUE(all.HasFormat(OPAL_PCM16));
  EXPECT_TRUE(all.HasFormat(OPAL_G711_ULAW_64K));
  EXPECT_TRUE(all.HasFormat(OPAL_G711_ALAW_64K));
  EXPECT_EQ(OpalMediaFormat(OPAL_G711_ULAW_64K).GetPayloadType(), RTP_DataFrame::PCMU);
  EXPECT_EQ(OpalMediaFormat(OPAL_G711_ALAW_64K).GetPayloadType(), RTP_DataFrame::PCMA);
}

TEST(OpalMediaFormat, UnknownNameGivesInvalidFormatAndAppendsNothing)
{
  OpalMediaFormat unknown("no-such-format");
  EXPECT_FALSE(unknown.IsValid());
  EXPECT_TRUE(unknown.GetName().IsEmpty());
  EXPECT_EQ(unknown.GetClockRate(), 8000u);  // defaults are answered, not garbage

  OpalMediaFormatList list;
  // Adding by name goes through the registry, so a failed lookup leaves the list as it was instead
  // of storing an invalid entry.
  list += "no-such-format";
  list += OpalMediaFormat();
  EXPECT_TRUE(list.IsEmpty());
  // P_MAX_INDEX is the not-found answer; 0 would be a valid position.
  EXPECT_EQ(list.FindFormat("no-such-format"), P_MAX_INDEX);
}

TEST(OpalMediaFormat, DynamicPayloadTypesAreMadeUniqueFixedOnesAreKept)
{
  // Both ask for 96: the second gets another dynamic type, so the two can be
  // told apart by payload type.
  RTP_DataFrame::PayloadTypes a = Linear256().GetPayloadType();
  RTP_DataFrame::PayloadTypes b = Linear512().GetPayloadType();
  EXPECT_NE(a, b);
  EXPECT_GE(a, RTP_DataFrame::DynamicBase);
  EXPECT_GE(b, RTP_DataFrame::DynamicBase);
  // The upper bound is strict because 127 is the shared value and cannot tell two formats apart.
  EXPECT_LT(b, RTP_DataFrame::MaxPayloadType);
  // A lookup by name must return the type that was assigned, not the 96 that was requested.
  EXPECT_EQ(OpalMediaFormat("test-linear-512").GetPayloadType(), b);

  // 127 is shared, never moved.
  EXPECT_EQ(Wide127().GetPayloadType(), RTP_DataFrame::MaxPayloadType);
  EXPECT_EQ(OpalMediaFormat(OPAL_PCM16).GetPayloadType(), RTP_DataFrame::MaxPayloadType);

  // Registering the same name again adopts the registered format.
  OpalAudioFormat again("test-linear-512", static_cast<RTP_DataFrame::PayloadTypes>(96), "x", 1, 1, 1, 1, 1, 8000);
  // The 96, the 8000 Hz and the other arguments passed above are ignored in favour of the
  // registered values.
  EXPECT_EQ(again.GetPayloadType(), b);
  EXPECT_EQ(again.GetClockRate(), 32000u);
}

TEST(OpalMediaFormat, AudioFormatOptionsAndBitRate)
{
  const OpalMediaFormat& f = Wide127();
  EXPECT_EQ(f.GetOptionInteger("Max Frame Size"), 16);
  EXPECT_EQ(f.GetOptionInteger("Frame Time"), 4);
  EXPECT_EQ(f.GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption()), 15);
  EXPECT_EQ(f.GetOptionInteger(OpalAudioFormat::RxFramesPerPacketOption()), 120);
  // 16 bytes are 128 bits a frame, and 4000 frames a second make 512000 bits per second.
  EXPECT_EQ(f.GetBandwidth(), 16u * 8 * 16000 / 4);
  // The second argument is the answer for an option that does not exist.
  EXPECT_EQ(f.GetOptionInteger("No Such Option", 7), 7);
}

TEST(OpalMediaFormat, ListEntriesAreCopies)
{
  OpalMediaFormatList list;
  list += Wide127();
  list += Wide127();  // no duplicates
  ASSERT_EQ(list.GetSize(), 1);
  // The entry starts with 15; writing 3 here must reach neither the registry nor the static
  // object, which the last two checks read separately.
  list[0].SetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), 3);
  EXPECT_EQ(list[0].GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption()), 3);
  EXPECT_EQ(OpalMediaFormat("TEST16KHZ").GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption()), 15);
  EXPECT_EQ(Wide127().GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption()), 15);
}

TEST(OpalMediaFormat, WildcardMatching)
{
  // Without a star the pattern has to cover the whole name, so "G.711" fails on the longer name.
  // "a*b*b" needs two separate b characters, so "ab" fails while "abb" passes with both stars
  // empty.
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"G.711-uLaw-64k", "G.711*", true},
      {"G.711-uLaw-64k", "*-64K", true},
      {"G.711-uLaw-64k", "*ulaw*", true},
      {"G.711-uLaw-64k", "g.711-ulaw-64k", true},
      {"G.711-uLaw-64k", "G.711", false},
      {"G.711-uLaw-64k", "*", true},
      {"G.711-uLaw-64k", "G*ALaw*", false},
      {"SpeexWide-27.80k", "Speex*k", true},
      {"ab", "a*b*b", false},
      {"abb", "a*b*b", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OpalMediaFormatList::WildcardMatch(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

TEST(OpalMediaFormat, RemoveReorderAndPrint)
{
  OpalMediaFormatList list;
  list += OPAL_PCM16;
  list += OPAL_G711_ULAW_64K;
  list += OPAL_G711_ALAW_64K;
  list += Wide127();

  OpalMediaFormatList reordered = list;
  // Entries matching the first pattern move to the front, then those matching the second; the rest
  // follow in their old relative order, so PCM-16 stays ahead of uLaw.
  reordered.Reorder(PStringArray{"TEST16KHZ", "*ALaw*"});
  std::ostringstream strm;
  strm << reordered;
  EXPECT_EQ(strm.str(), "TEST16KHZ,G.711-ALaw-64k,PCM-16,G.711-uLaw-64k");

  // One wildcard removes both G.711 entries, and the remaining two keep their order.
  list.Remove(PStringArray{"G.711*"});
  std::ostringstream strm2;
  strm2 << list;
  EXPECT_EQ(strm2.str(), "PCM-16,TEST16KHZ");

  list -= OpalMediaFormat(OPAL_PCM16);
  EXPECT_EQ(list.GetSize(), 1);
  list.Remove(PStringArray{"*"});
  EXPECT_TRUE(list.IsEmpty());
}

TEST(RTP_DataFrame, HeaderFieldsAndPayloadGrowthKeepContents)
{
  RTP_DataFrame frame(4);
  EXPECT_EQ(frame.GetVersion(), 2u);
  EXPECT_EQ(frame.GetHeaderSize(), 12);
  EXPECT_EQ(frame.GetPayloadSize(), 4);
  frame.SetPayloadType(RTP_DataFrame::PCMA);
  frame.SetMarker(true);
  // The value has its top bit set and two different bytes, so a sign extension or a lost byte
  // would show.
  frame.SetSequenceNumber(0xABCD);
  frame.SetTimestamp(0x01020304);
  EXPECT_EQ(frame.GetPayloadType(), RTP_DataFrame::PCMA);
  EXPECT_TRUE(frame.GetMarker());
  EXPECT_EQ(frame.GetSequenceNumber(), 0xABCD);
  EXPECT_EQ(frame.GetTimestamp(), 0x01020304u);

  for (int i = 0; i < 4; ++i)
    frame.GetPayloadPtr()[i] = static_cast<BYTE>(i + 1);
  // Growing far beyond the first 4 bytes must carry the old payload along. The pointer is fetched
  // anew after each resize, never kept across one.
  frame.SetPayloadSize(1000);
  EXPECT_EQ(frame.GetPayloadSize(), 1000);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(frame.GetPayloadPtr()[i], i + 1);
  frame.SetPayloadSize(2);
  frame.SetPayloadSize(4);  // shrinking and growing again keeps the bytes too
  // Index 3 lay outside the payload while its size was 2, so this byte shows that shrinking does
  // not clear the tail.
  EXPECT_EQ(frame.GetPayloadPtr()[3], 4);
}
