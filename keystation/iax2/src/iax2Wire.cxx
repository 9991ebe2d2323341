/*
 * Converts IAX2 headers, framing and date fields between their in-memory and wire forms, and turns
 * numeric codes into readable names. Writing a header masks the call numbers, squeezes the
 * subclass into one byte and passes the raw fields to framewire; reading reverses those steps,
 * then validates the result. The name functions index a table by code or scan it by codec bit, and
 * answer an unknown code with descriptive text. No mutable state is kept between calls.
 */
#include <iax2/iax2Wire.h>

#include <message/frameWire.h>

#include <cstdio>
#include <iterator>

namespace iax2wire {

uint8_t CompressSubClass(int32_t subclass)
{
  // Minus one travels as 0xFF. The power-of-two form below reaches at most 0x9E (bit 30), so the
  // two cannot collide.
  if (subclass < 0)
    return 0xFF;
  if (subclass < 128)
    return static_cast<uint8_t>(subclass);
  // From 128 upward only the index of the lowest set bit is sent, with the top bit as a marker:
  // 0x20000 is bit 17, giving 0x91. A value with several bits set loses the rest, so 384 becomes
  // 0x87 and reads back as 128.
  uint32_t v = static_cast<uint32_t>(subclass);
  uint8_t bit = 0;
  while ((v & 1u) == 0) {  // v is non-zero here, so this ends by bit 30
    v >>= 1;
    ++bit;
  }
  return static_cast<uint8_t>(0x80 | bit);
}

int32_t UncompressSubClass(uint8_t byte)
{
  if ((byte & 0x80) == 0)
    return byte;
  if (byte == 0xFF)
    return -1;
  // The mask keeps the shift below 32 whatever byte arrives. For example, 0x91 gives 1 << 17,
  // which is 0x20000.
  return static_cast<int32_t>(1u << (byte & 0x1F));
}

namespace {

// Indexed by frame type and padded to ten characters each, so that names line up in columns. Index
// 0 holds a placeholder.
const char* const kFrameTypeNames[] = {"(0?)      ", "Dtmf      ", "Voice     ", "Video     ",
                                       "Session   ", "Null      ", "Protocol  ", "Text      ",
                                       "Image     ", "Html      ", "Cng       ", "# F types "};

// One row per protocol command, in code order from cmdNew.
constexpr ProtocolCommandName kProtocolCommands[] = {
    {"new", "cmdNew"},
    {"ping", "cmdPing"},
    {"pong", "cmdPong"},
    {"ack", "cmdAck"},
    {"hangup", "cmdHangup"},
    {"reject", "cmdReject"},
    {"accept", "cmdAccept"},
    {"authreq", "cmdAuthReq"},
    {"authrep", "cmdAuthRep"},
    {"inval", "cmdInval"},
    {"lagrq", "cmdLagRq"},
    {"lagrp", "cmdLagRp"},
    {"regreq", "cmdRegReq"},
    {"regauth", "cmdRegAuth"},
    {"regack", "cmdRegAck"},
    {"regrej", "cmdRegRej"},
    {"regrel", "cmdRegRel"},
    {"vnak", "cmdVnak"},
    {"dpreq", "cmdDpReq"},
    {"dprep", "cmdDpRep"},
    {"dial", "cmdDial"},
    {"txreq", "cmdTxreq"},
    {"txcnt", "cmdTxcnt"},
    {"txacc", "cmdTxacc"},
    {"txready", "cmdTxready"},
    {"txrel", "cmdTxrel"},
    {"txrej", "cmdTxrej"},
    {"quelch", "cmdQuelch"},
    {"unquelch", "cmdUnquelch"},
    {"poke", "cmdPoke"},
    {"page", "cmdPage"},
    {"mwi", "cmdMwi"},
    {"unsupport", "cmdUnsupport"},
    {"transfer", "cmdTransfer"},
    {"provision", "cmdProvision"},
    {"fwDownl", "cmdFwDownl"},
    {"fwData", "cmdFwData"},
};
// Only the row count is checked; two swapped rows would still compile and give wrong names, so
// keep the order of the command codes.
static_assert(std::size(kProtocolCommands) == size_t(cmdFwData), "one row per protocol command, cmdNew to cmdFwData");

// Indexed directly by control subclass. The empty entry fills index 0, which ControlSubclassName
// never looks up.
const char* const kControlNames[] = {"",         "hangup",     "ring",         "ringing",       "answer", "busy",
                                     "tkoffhk",  "offhook",    "congestion",   "flashhook",     "wink",   "option",
                                     "keyRadio", "unkeyRadio", "callProgress", "callProceeding"};

struct CodecRow {
  uint32_t bit;
  const char* display;
  const char* opal;
};
// One bit per codec. The two name columns differ for 64, 128 and 1024, so display and opal are not
// interchangeable.
const CodecRow kCodecs[] = {
    {1, "G.723.1", "G.723.1"},
    {2, "GSM-06.10", "GSM-06.10"},
    {4, "G.711-uLaw-64k", "G.711-uLaw-64k"},
    {8, "G.711-ALaw-64k", "G.711-ALaw-64k"},
    {16, "mp3", "mp3"},
    {32, "adpcm", "adpcm"},
    {64, "pcm", "Linear-16-Mono-8kHz"},
    {128, "LPC-10", "LPC10"},
    {256, "G.729", "G.729"},
    {512, "speex", "speex"},
    {1024, "iLBC-13k3", "ilbc"},
};

std::string UnknownCodec(uint32_t bit)
{
  // The longest result, with eight hex digits, is 55 characters plus the terminator, so it fits.
  char text[64];
  std::snprintf(text, sizeof(text), "The value 0x%x could not be identified as a codec", bit);
  return text;
}

}  // namespace

std::string FrameTypeName(unsigned type)
{
  if (type < sizeof(kFrameTypeNames) / sizeof(kFrameTypeNames[0]))
    return kFrameTypeNames[type];
  return "Frame name is undefined for value of " + std::to_string(type);
}

// Returns a pointer into the static table, which the caller must not free, or null when the code
// is outside cmdNew to cmdFwData.
const ProtocolCommandName* FindProtocolCommandName(int subclass)
{
  if (subclass < cmdNew || subclass > cmdFwData)
    return nullptr;
  return &kProtocolCommands[subclass - cmdNew];
}

std::string ProtocolSubclassName(int subclass)
{
  if (const ProtocolCommandName* names = FindProtocolCommandName(subclass))
    return names->wire;
  return "Undefined FullFRameProtocol subclass value of " + std::to_string(subclass);
}

std::string ControlSubclassName(int subclass)
{
  if (subclass >= 1 && subclass <= ctlCallProceeding)
    return kControlNames[subclass];
  return "Undefined XambIAX2FullFrameSessionControl subclass value of " + std::to_string(subclass);
}

std::string DtmfSubclassName(int subclass)
{
  // The subclass is the character code itself, so '5' yields "5"; lower-case letters are not
  // accepted.
  if ((subclass >= '0' && subclass <= '9') || subclass == '*' || subclass == '#' ||
      (subclass >= 'A' && subclass <= 'D'))
    return std::string(1, static_cast<char>(subclass));
  return "Undefined dtmf subclass value of " + std::to_string(subclass);
}

std::string VideoSubclassName(int subclass)
{
  switch (subclass) {
    case 0x10000:
      return "jpeg";
    case 0x20000:
      return "png";
    case 0x40000:
      return "H.261";
    case 0x80000:
      return "H.263";
    default:
      return "Undefined XambIAX2FullFrameVideo subclass value of " + std::to_string(subclass);
  }
}

// Picks the naming function by frame type, since the same subclass number means different things
// in different types. Types without a case, and text subclasses other than the two known ones, end
// at the generic number text.
std::string SubClassName(unsigned type, int subclass)
{
  switch (type) {
    case dtmfType:
      return DtmfSubclassName(subclass);
    case videoType:
      return VideoSubclassName(subclass);
    case controlType:
      return ControlSubclassName(subclass);
    case nullType:
      return "";
    case iax2ProtocolType:
      return ProtocolSubclassName(subclass);
    case textType:
      if (subclass == textSubclassText)
        return "XambIAX2FullFrameText never has a valid sub class";
      if (subclass == textSubclassData)
        return "Data";
      break;
    case cngType:
      return "XambIAX2FullFrameCng has a sub class of " + std::to_string(subclass);
    default:
      break;
  }
  return " subclass=" + std::to_string(subclass);
}

std::string GetCodecName(uint32_t bit)
{
  // The match is on the exact value, so a mask combining codecs, such as 12, is reported as
  // unidentified.
  for (const CodecRow& row : kCodecs)
    if (row.bit == bit)
      return row.display;
  return UnknownCodec(bit);
}

std::string GetOpalNameOfCodec(uint32_t bit)
{
  for (const CodecRow& row : kCodecs)
    if (row.bit == bit)
      return row.opal;
  return UnknownCodec(bit);
}

uint32_t GetCodecBitValue(const std::string& formatName)
{
  static const std::pair<const char*, uint32_t> kOrder[] = {
      {"uLaw", 4}, {"ALaw", 8}, {"GSM-06.10", 2}, {"iLBC-13k3", 1024}, {"linear", 64}, {"G.722", 32}, {"Speex", 512},
  };
  // Case-sensitive substring search where the first row found wins: "G.711-ALaw-64k" contains
  // "ALaw" and gives 8. Zero means no row matched.
  for (const auto& [needle, bit] : kOrder)
    if (formatName.find(needle) != std::string::npos)
      return bit;
  return 0;
}

bool WriteFullHeader(WireWriter& w, const FullHeader& h)
{
  framewire::RawFullHeader raw;
  raw.source = static_cast<uint16_t>((h.sourceCall & framewire::kCallNumberMask) | framewire::kFullFrameFlag);
  // The bit that marks a full frame in the source word means "retransmitted" in the destination
  // word, which is why one constant serves both.
  raw.destination = static_cast<uint16_t>((h.destCall & framewire::kCallNumberMask) |
                                          (h.retransmitted ? framewire::kFullFrameFlag : 0));
  raw.sourceCopy = raw.source;
  raw.timestamp = h.timestamp;
  raw.outSeqNo = h.outSeqNo;
  raw.inSeqNo = h.inSeqNo;
  raw.frameType = h.frameType;
  raw.subclass = CompressSubClass(h.subclass);
  return framewire::WriteRawFullHeader(w, raw);
}

HeaderResult ReadFullHeader(WireReader& r, FullHeader& h)
{
  framewire::RawFullHeader raw;
  // On a short read h is left untouched; with the later errors its fields are already filled in.
  if (!framewire::ReadRawFullHeader(r, raw))
    return HeaderResult::tooShort;
  h.sourceCall = raw.source & framewire::kCallNumberMask;
  h.destCall = raw.destination & framewire::kCallNumberMask;
  h.retransmitted = (raw.destination & framewire::kFullFrameFlag) != 0;
  h.timestamp = raw.timestamp;
  h.outSeqNo = raw.outSeqNo;
  h.inSeqNo = raw.inSeqNo;
  h.frameType = raw.frameType;
  h.subclass = UncompressSubClass(raw.subclass);
  // The source word must carry the full-frame flag, and its second copy must repeat both flag and
  // call number.
  if ((raw.source & framewire::kFullFrameFlag) == 0 || raw.sourceCopy != (h.sourceCall | framewire::kFullFrameFlag))
    return HeaderResult::sourceMismatch;
  if (raw.frameType == 0 || raw.frameType > cngType)
    return HeaderResult::badFrameType;
  return HeaderResult::ok;
}

bool ReadFraming(WireReader& r, Framing& f)
{
  // Reading stops at the first failure, so earlier fields may already be set. The field order must
  // stay the same as in WriteFraming.
  return r.ReadU16LE(f.maxFrameSize) && r.ReadU16LE(f.frameTime) && r.ReadU16LE(f.framesPerPacket);
}

bool WriteFraming(WireWriter& w, const Framing& f)
{
  return w.WriteU16LE(f.maxFrameSize) && w.WriteU16LE(f.frameTime) && w.WriteU16LE(f.framesPerPacket);
}

uint32_t PackDateTime(int year, int month, int day, int hour, int minute, int second)
{
  // The year is kept in seven bits counted from 2000. Adding 128 before the second remainder keeps
  // earlier years non-negative: 1999 gives 127, which unpacks as 2127.
  const uint32_t years = static_cast<uint32_t>(((year - 2000) % 128 + 128) % 128);
  // Seconds are halved to fit five bits, so 13:45:31 stores 15 and unpacks as 13:45:30. The masks
  // stop an oversized field from spilling into its neighbour.
  return (years << 25) | ((static_cast<uint32_t>(month) & 0x0F) << 21) | ((static_cast<uint32_t>(day) & 0x1F) << 16) |
      ((static_cast<uint32_t>(hour) & 0x1F) << 11) | ((static_cast<uint32_t>(minute) & 0x3F) << 5) |
      ((static_cast<uint32_t>(second) / 2) & 0x1F);
}

// Fields are extracted without range checks, so a zero value gives month 0 and day 0, and seconds
// can reach 62.
DateTimeFields UnpackDateTime(uint32_t value)
{
  DateTimeFields f;
  f.second = static_cast<int>(value & 0x1F) * 2;
  f.minute = static_cast<int>((value >> 5) & 0x3F);
  f.hour = static_cast<int>((value >> 11) & 0x1F);
  f.day = static_cast<int>((value >> 16) & 0x1F);
  f.month = static_cast<int>((value >> 21) & 0x0F);
  f.year = 2000 + static_cast<int>((value >> 25) & 0x7F);
  return f;
}

std::string HexDump(const uint8_t* data, size_t size, size_t maxBytes)
{
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  const size_t n = size < maxBytes ? size : maxBytes;
  // Three characters per byte cover two digits and a separator, with spare room for the ellipsis.
  text.reserve(n * 3 + 8);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0)
      text.push_back(' ');
    text.push_back(kHex[data[i] >> 4]);
    text.push_back(kHex[data[i] & 0x0F]);
  }
  // The ellipsis shows that bytes were left out: 0a ff 01 with a limit of 2 prints "0a ff ...".
  if (n < size)
    text += " ...";
  return text;
}

}  // namespace iax2wire
