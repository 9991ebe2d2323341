/*
 * Reads, writes, prints and stores IAX2 information elements, each a code, a length and a value.
 * The table kRows drives the reading: a received code selects a row, the row's factory builds the
 * element, and the row's store function later copies the value into a XambIAX2IeData record. The
 * value-kind classes decode the bytes and set validData only once the whole value has been read.
 * Sending goes through WriteElement, which takes length and value from the element and fails the
 * writer if they disagree. Rows marked secret print only their name.
 */
#include <iax2/iax2Ie.h>
#include <iax2/iax2Wire.h>
#include <message/frameWire.h>

#include <basekit/fcDigest.h>

#include "iax2Log.h"
#include "iax2Strings.h"

#include <iomanip>

// ------------------------------------------------------------------ base

bool XambIAX2Ie::WriteValue(WireWriter& /*writer*/) const
{
  // Writes nothing and still succeeds. That suits an element whose data length is 0, which goes
  // out as code and length alone. With any other length the check for leftover space in
  // WriteElement fails.
  IAX2_LOG(64, "UNIMPLEMENTED FUNCTION");
  return true;
}

void XambIAX2Ie::StoreValueIn(XambIAX2IeData* res) const
{
  const XambIAX2IeDescriptor* row = GetDescriptor();
  // An element without a table row has no field to go to, so the record stays as it was.
  if (row == nullptr) {
    IAX2_LOG(64, "UNIMPLEMENTED FUNCTION");
    return;
  }
  // A row may have no store function, as with the two provisioning elements, and the record is
  // then left unchanged.
  if (res != nullptr && row->store != nullptr)
    row->store(*this, *res);
}

const char* XambIAX2Ie::GetElementName() const
{
  const XambIAX2IeDescriptor* row = GetDescriptor();
  // Without a row the class name stands in, so a log line still tells which element it was.
  return row != nullptr ? row->name : GetClass();
}

void XambIAX2Ie::PrintValue(std::ostream& strm) const
{
  strm << (validData ? " information element " : " information element-invalid data ");
}

void XambIAX2Ie::PrintOn(std::ostream& strm) const
{
  strm << std::setw(17) << GetElementName() << std::setw(0);
  // The secret test comes before the validity test, so a secret element prints the same text
  // whether or not it holds a value.
  const XambIAX2IeDescriptor* row = GetDescriptor();
  if (row != nullptr && row->secret)
    return;  // the name only
  strm << " ";
  if (!validData) {
    // the base, the value-kind classes (type code 255) and concrete elements word it differently
    if (IsClass(XambIAX2Ie::Class()))
      strm << " information element-invalid data ";
    else
      strm << (GetTypeCode() == 255 ? " does not hold valid data" : " does not contain valid data");
    return;
  }
  PrintValue(strm);
}

bool XambIAX2Ie::WriteElement(WireWriter& writer) const
{
  // The value goes into a writer of exactly its length, so it can neither
  // fall short nor spill over; the shared element encoder puts it behind the
  // code and length. A failure fails the writer as any other write does.
  BYTE value[framewire::kMaxIeValue];
  // The length is asked for once and then used for both the value writer and the length byte, so
  // the two cannot differ. A value of 3 bytes gets a writer of 3, and the element takes 5 bytes in
  // the frame with its code and length.
  const BYTE length = GetDataLength();
  WireWriter valueWriter(value, length);
  if (WriteValue(valueWriter) && valueWriter.remaining() == 0 &&
      framewire::WriteIe(writer, GetTypeCode(), value, length))
    return true;
  writer.fail();
  return false;
}

void XambIAX2IeInvalidElement::PrintOn(std::ostream& strm) const
{
  strm << "Invlalid Information Element" << std::endl;
}

void XambIAX2IeNone::PrintOn(std::ostream& strm) const
{
  // The cast makes the code print as a number; a BYTE would be written to the stream as a
  // character.
  strm << std::setw(17) << GetElementName() << std::setw(0) << "   key(" << unsigned(GetTypeCode()) << ")";
}

// ------------------------------------------------------------------ kinds

XambIAX2IeString::XambIAX2IeString(BYTE length, const BYTE* data)
{
  // The length rule is tested before the bytes are viewed. This matters because CreateFromWire
  // passes a null pointer for a length the rule refuses, and the element then stays without a
  // value.
  WireReader r(data, length);
  std::span<const uint8_t> text;
  if (XambIAX2IeLengthOf(kind).Accepts(length) && r.View(text, length)) {
    dataValue = iax2str::FromBytes(text.data(), static_cast<PINDEX>(text.size()));
    validData = true;
  }
}

BYTE XambIAX2IeString::GetDataLength() const
{
  return static_cast<BYTE>(iax2str::Length(dataValue) & 0xFF);
}

bool XambIAX2IeString::WriteValue(WireWriter& writer) const
{
  // Uses the same length as WriteElement asked for, so the value writer ends up exactly full.
  return writer.WriteBytes(iax2str::Bytes(dataValue), GetDataLength());
}

void XambIAX2IeString::PrintValue(std::ostream& strm) const
{
  strm << dataValue;
}

XambIAX2IeBlockOfData::XambIAX2IeBlockOfData(BYTE length, const BYTE* data)
{
  WireReader r(data, length);
  std::span<const uint8_t> block;
  // Same order as for strings: the rule first, then the view, and validData last.
  if (XambIAX2IeLengthOf(kind).Accepts(length) && r.View(block, length)) {
    dataValue = PBYTEArray(block.data(), static_cast<PINDEX>(block.size()));
    validData = true;
  }
}

BYTE XambIAX2IeBlockOfData::GetDataLength() const
{
  const PINDEX n = dataValue.GetSize();
  // The length byte cannot hold more than 255. A block of 300 bytes therefore reports 255, and
  // WriteValue sends its first 255 bytes.
  return static_cast<BYTE>(n > 255 ? 255 : n);
}

bool XambIAX2IeBlockOfData::WriteValue(WireWriter& writer) const
{
  return writer.WriteBytes(static_cast<const BYTE*>(dataValue), GetDataLength());
}

void XambIAX2IeBlockOfData::PrintValue(std::ostream& strm) const
{
  strm << iax2wire::HexDump(static_cast<const BYTE*>(dataValue), static_cast<size_t>(dataValue.GetSize()));
}

// Family (2 bytes, ignored), port low byte first, IPv4 address, 8 zero bytes.
XambIAX2IeSockaddrIn::XambIAX2IeSockaddrIn(BYTE length, const BYTE* data)
{
  // The layout adds up to 2 + 2 + 4 + 8 = 16 bytes. The reader checks each step, so a value that
  // ends early stops the chain.
  WireReader r(data, length);
  uint16_t port = 0;
  uint8_t a[4] = {};
  if (XambIAX2IeLengthOf(kind).Accepts(length) && r.Skip(2) && r.ReadU16LE(port) && r.ReadBytes(a, sizeof(a)) &&
      r.Skip(8)) {
    // The members are assigned only after every read has succeeded, so a failed parse cannot leave
    // a port without its address.
    portNumber = port;
    dataValue = PIPSocket::Address(a[0], a[1], a[2], a[3]);
    validData = true;
  }
}

bool XambIAX2IeSockaddrIn::WriteValue(WireWriter& writer) const
{
  // The family goes out as 0, matching the reader, which skips it. The port is the one field sent
  // low byte first: 4569 is 0x11D9 and is written as D9 11.
  return writer.WriteU16(0) && writer.WriteU16LE(portNumber) && writer.WriteU8(dataValue[0]) &&
      writer.WriteU8(dataValue[1]) && writer.WriteU8(dataValue[2]) && writer.WriteU8(dataValue[3]) &&
      writer.WriteZeros(8);
}

void XambIAX2IeSockaddrIn::PrintValue(std::ostream& strm) const
{
  strm << dataValue.AsString() << ":" << portNumber;
}

// The epoch is set explicitly because a default PTime holds the current time, which would make an
// element without a value look like a real date.
XambIAX2IeDateAndTime::XambIAX2IeDateAndTime(BYTE length, const BYTE* data) : dataValue(time_t(0))
{
  WireReader r(data, length);
  uint32_t v = 0;
  if (XambIAX2IeLengthOf(kind).Accepts(length) && r.ReadU32(v)) {
    // The whole date and time sits in one 32-bit word. The unpacked fields go to PTime with the
    // second first and the year last.
    const iax2wire::DateTimeFields f = iax2wire::UnpackDateTime(v);
    dataValue = PTime(f.second, f.minute, f.hour, f.day, f.month, f.year);
    validData = true;
  }
}

bool XambIAX2IeDateAndTime::WriteValue(WireWriter& writer) const
{
  // Here the order is year first and second last, the reverse of the PTime constructor used for
  // reading. Mixing up the two would still compile, since the arguments are all numbers.
  return writer.WriteU32(iax2wire::PackDateTime(dataValue.GetYear(), dataValue.GetMonth(), dataValue.GetDay(),
                                                dataValue.GetHour(), dataValue.GetMinute(), dataValue.GetSecond()));
}

void XambIAX2IeDateAndTime::PrintValue(std::ostream& strm) const
{
  strm << dataValue;
}

// ------------------------------------------------------------------ MD5

XambIAX2IeMd5Result::XambIAX2IeMd5Result(const PString& challenge, const PString& password)
    : XambIAX2IeString(PString())
{
  // Receives the 16 raw digest bytes, while the returned text holds the same digest in
  // hexadecimal. The element keeps both, the text in dataValue and the bytes in dataBlock.
  std::array<uint8_t, 16> digest;
  // The challenge comes before the password, the order in which IAX2 hashes them. Swapping them
  // would give a digest the peer does not accept.
  std::optional<std::string> text = FCMd5Hex(iax2str::ToStd(challenge), iax2str::ToStd(password), &digest);
  // The response is a password equivalent together with the challenge: log
  // the challenge only.
  IAX2_LOG(64, "XambIAX2IeMd5Result\tChallenge is " << challenge);
  if (!text) {
    // Not valid: no value, never a digest of zeros.
    validData = false;
    IAX2_LOG(2, "XambIAX2IeMd5Result\tthe MD5 digest cannot be computed");
    return;
  }
  // The element takes its own copy first; only then are the local text and, below, the local
  // digest overwritten. Clearing them earlier would store zeros.
  dataValue = iax2str::FromStd(*text);
  std::fill(text->begin(), text->end(), '\0');
  dataBlock = PBYTEArray(digest.data(), 16);
  digest.fill(0);
  validData = true;
  IAX2_LOG(64,
           "XambIAX2IeMd5Result\tresult    is "
               << "***");
}

// ------------------------------------------------------------ descriptor table

namespace {

using Row = XambIAX2IeDescriptor;
using StoreFunction = void (*)(const XambIAX2Ie&, XambIAX2IeData&);

// Gives every element class a factory with the same signature, so that a row can hold it as a
// plain function pointer. The caller owns the new element.
template <class T>
XambIAX2Ie* Make(BYTE length, const BYTE* data)
{
  return new T(length, data);
}

// Copies the element's value into a field of the record.
template <class Cls, auto Field>
void Store(const XambIAX2Ie& element, XambIAX2IeData& into)
{
  // The cast is unchecked, so the row must belong to the element's real class. The field is a
  // template argument, which makes each instance an ordinary function that fits the store pointer.
  into.*Field = static_cast<const Cls&>(element).ReadData();
}

// Elements without a value: their presence sets a flag.
template <auto Flag>
void StorePresence(const XambIAX2Ie&, XambIAX2IeData& into)
{
  into.*Flag = true;
}

// The codec preference byte is kept as its decimal text.
void StoreCodecPrefs(const XambIAX2Ie& element, XambIAX2IeData& into)
{
  // A byte of 5 is stored as the text "5". The cast to unsigned picks the numeric conversion.
  into.codecPrefs =
      iax2str::FromStd(std::to_string(unsigned(static_cast<const XambIAX2IeCodecPrefs&>(element).ReadData())));
}

// Named values keep the table readable where a bare true would say little. Rows are plain unless
// they say otherwise.
enum Secrecy : bool { plain = false, secret = true };

// Code, kind and length rule come from the class itself, so a row cannot contradict its class. The
// code can be overridden for a row that borrows another code's class, as 48 does.
template <class Cls>
constexpr Row Element(StoreFunction store, Secrecy secrecy = plain, BYTE code = Cls::typeCode)
{
  return {code, Cls::Class(), Cls::kind, XambIAX2IeLengthOf(Cls::kind), secrecy, &Make<Cls>, store};
}

// Shorthand for the usual row, whose value is copied into one field without conversion.
template <class Cls, auto Field>
constexpr Row Element(Secrecy secrecy = plain)
{
  return Element<Cls>(&Store<Cls, Field>, secrecy);
}

using D = XambIAX2IeData;

// One row per element code, in code order.
constexpr Row kRows[] = {
    Element<XambIAX2IeCalledNumber, &D::calledNumber>(),
    Element<XambIAX2IeCallingNumber, &D::callingNumber>(),
    Element<XambIAX2IeCallingAni, &D::callingAni>(),
    Element<XambIAX2IeCallingName, &D::callingName>(),
    Element<XambIAX2IeCalledContext, &D::calledContext>(),
    Element<XambIAX2IeUserName, &D::userName>(),
    Element<XambIAX2IePassword, &D::password>(secret),
    Element<XambIAX2IeCapability, &D::capability>(),
    Element<XambIAX2IeFormat, &D::format>(),
    Element<XambIAX2IeLanguage, &D::language>(),
    Element<XambIAX2IeVersion, &D::version>(),
    Element<XambIAX2IeAdsicpe, &D::cpeAdsi>(),
    Element<XambIAX2IeDnid, &D::dnid>(),
    Element<XambIAX2IeAuthMethods, &D::authMethods>(),
    Element<XambIAX2IeChallenge, &D::challenge>(),
    Element<XambIAX2IeMd5Result, &D::md5Result>(secret),
    Element<XambIAX2IeRsaResult, &D::rsaResult>(),
    Element<XambIAX2IeApparentAddr, &D::apparentAddr>(),
    Element<XambIAX2IeRefresh, &D::refresh>(),
    Element<XambIAX2IeDpStatus, &D::dpStatus>(),
    Element<XambIAX2IeCallNo, &D::callNo>(),
    Element<XambIAX2IeCause, &D::cause>(),
    Element<XambIAX2IeIaxUnknown, &D::iaxUnknown>(),
    Element<XambIAX2IeMsgCount, &D::msgCount>(),
    Element<XambIAX2IeAutoAnswer>(&StorePresence<&D::autoAnswer>),
    Element<XambIAX2IeMusicOnHold>(&StorePresence<&D::musicOnHold>),
    Element<XambIAX2IeTransferId, &D::transferId>(),
    Element<XambIAX2IeRdnis, &D::rdnis>(),
    Element<XambIAX2IeProvisioning>(nullptr),
    Element<XambIAX2IeAesProvisioning>(nullptr),
    Element<XambIAX2IeDateTime, &D::dateTime>(),
    Element<XambIAX2IeDeviceType, &D::deviceType>(),
    Element<XambIAX2IeServiceIdent, &D::serviceIdent>(),
    Element<XambIAX2IeFirmwareVer, &D::firmwareVer>(),
    Element<XambIAX2IeFwBlockDesc, &D::fwBlockDesc>(),
    Element<XambIAX2IeFwBlockData, &D::fwBlockData>(),
    Element<XambIAX2IeProvVer, &D::provVer>(),
    Element<XambIAX2IeCallingPres, &D::callingPres>(),
    Element<XambIAX2IeCallingTon, &D::callingTon>(),
    Element<XambIAX2IeCallingTns, &D::callingTns>(),
    Element<XambIAX2IeSamplingRate, &D::samplingRate>(),
    Element<XambIAX2IeCauseCode, &D::causeCode>(),
    Element<XambIAX2IeEncryption, &D::encryptionMethods>(),
    Element<XambIAX2IeEncKey, &D::encKey>(secret),
    Element<XambIAX2IeCodecPrefs>(&StoreCodecPrefs),
    Element<XambIAX2IeReceivedJitter, &D::receivedJitter>(),
    Element<XambIAX2IeReceivedLoss, &D::receivedLoss>(),
    // 48 has no class of its own: it is read as dropped frames (code 50).
    Element<XambIAX2IeDroppedFrames>(&Store<XambIAX2IeDroppedFrames, &D::droppedFrames>, plain, 48),
    Element<XambIAX2IeReceivedDelay, &D::receivedDelay>(),
    Element<XambIAX2IeDroppedFrames, &D::droppedFrames>(),
    Element<XambIAX2IeReceivedOoo, &D::receivedOoo>(),
    Element<XambIAX2IeProtectionLevel, &D::protectionLevel>(),
    Element<XambIAX2IeUserId, &D::userId>(),
};

// Find indexes the table by code, so a row out of place would silently decode one element as
// another. This check runs at compile time and stops the build instead.
constexpr bool RowsInCodeOrder()
{
  for (size_t i = 0; i < std::size(kRows); ++i)
    if (kRows[i].code != i + 1)
      return false;
  return true;
}
// Adding a row means changing the count here as well, and the new row must carry the next code.
static_assert(std::size(kRows) == 53 && RowsInCodeOrder(), "one row per element code, 1 to 53");

}  // namespace

const XambIAX2IeDescriptor* XambIAX2IeDescriptor::Find(BYTE code)
{
  // Code 1 gives row 0 and code 53 gives row 52. Codes 0 and 54 upwards give null; without the
  // lower test, 0 would index in front of the table.
  return code >= 1 && code <= std::size(kRows) ? &kRows[code - 1] : nullptr;
}

XambIAX2Ie* XambIAX2Ie::CreateFromWire(BYTE typeCode, BYTE length, const BYTE* data)
{
  // An unknown code still yields an object, so the caller gets an element to own in either case
  // and can go on with the next one.
  const XambIAX2IeDescriptor* row = XambIAX2IeDescriptor::Find(typeCode);
  if (row == nullptr) {
    // The stream is set back to decimal after the hexadecimal code, so later numbers on the same
    // line would print normally.
    IAX2_LOG(2, "Ie\t Invalid IE type code " << std::hex << unsigned(typeCode) << std::dec);
    return new XambIAX2IeInvalidElement();
  }
  // A length outside the rule leaves the element without a value.
  return row->make(length, row->length.Accepts(length) ? data : nullptr);
}

// ------------------------------------------------------------------ list

XambIAX2Ie* XambIAX2IeList::GetIeAt(PINDEX i) const
{
  // An index outside the list gives null. Otherwise the pointer refers to the listed element
  // itself and not to a copy, so changes made through it show in the list.
  if (i < 0 || i >= GetSize())
    return nullptr;
  return const_cast<XambIAX2Ie*>(&(*this)[i]);
}

PINDEX XambIAX2IeList::GetBinaryDataSize() const
{
  // Each element adds 2 bytes for its code and length. A 5-byte string and an element without a
  // value make (5 + 2) + (0 + 2) = 9. The sum must agree with what WriteElement writes.
  PINDEX total = 0;
  for (PINDEX i = 0; i < GetSize(); ++i)
    total += (*this)[i].GetDataLength() + 2;
  return total;
}

// ------------------------------------------------------------------ record

XambIAX2IeData::XambIAX2IeData() : dateTime(time_t(0)) {}

void XambIAX2IeData::PrintOn(std::ostream& strm) const
{
  // Pads the label to 53 columns on the left, then restores right alignment for the value that the
  // caller appends to the returned stream.
  auto line = [&strm](const char* label) -> std::ostream& {
    strm << std::left << std::setw(53) << label << std::setw(0) << std::right;
    return strm;
  };
  strm << std::endl;
  line("Number/extension being called - string") << calledNumber << std::endl;
  line("Calling number - string") << callingNumber << std::endl;
  line("Calling number ANI for billing  - string") << callingAni << std::endl;
  line("Name of caller - string") << callingName << std::endl;
  line("calling typeofnum") << callingTon << std::endl;
  line("calling transitnet") << callingTns << std::endl;
  line("calling presntn") << callingPres << std::endl;
  line("Context for number - string") << calledContext << std::endl;
  line("Username (peer or user) for authentication - string") << userName << std::endl;
  // The label stands alone on purpose: the password is not printed. The encryption key below is
  // treated the same way.
  line("Password for authentication - string") << std::endl;
  line("Actual codec capability - unsigned int") << capability << std::endl;
  line("Desired codec format - unsigned int") << format << std::endl;
  line("codec_prefs") << codecPrefs << std::endl;
  line("Desired language - string") << language << std::endl;
  line("Protocol version - short") << version << std::endl;
  line("CPE ADSI capability - short") << cpeAdsi << std::endl;
  line("Originally dialed DNID - string") << dnid << std::endl;
  line("Referring DNIS -- string") << rdnis << std::endl;
  line("Authentication method(s) - short") << authMethods << std::endl;
  line("encryption method to us") << encryptionMethods << std::endl;
  line("Challenge data for MD5/RSA - string") << challenge << std::endl;
  // Shows only whether a result is present: nothing when it is empty, otherwise three asterisks.
  line("MD5 challenge result - string") << (md5Result.IsEmpty() ? "" : "***") << std::endl;
  line("RSA challenge result - string") << rsaResult << std::endl;
  line("Apparent address of peer - struct sockaddr_in") << apparentAddr.AsString() << std::endl;
  line("When to refresh registration - short") << refresh << std::endl;
  line("Dialplan status - short") << dpStatus << std::endl;
  line("Call number of peer - short") << callNo << std::endl;
  line("Cause - string") << cause << std::endl;
  line("cause code") << char(causeCode) << std::endl;
  line("never used") << char(iaxUnknown) << std::endl;
  line("How many messages waiting - short") << msgCount << std::endl;
  line("Request auto-answering -- none") << autoAnswer << std::endl;
  line("Request musiconhold with QUELCH -- none or string") << musicOnHold << std::endl;
  line("Transfer Request Identifier -- int") << transferId << std::endl;
  line("Date/Time") << dateTime << std::endl;
  line("device type") << deviceType << std::endl;
  line("service ident") << serviceIdent << std::endl;
  line("firmware ver") << firmwareVer << std::endl;
  line("fw block desc") << fwBlockDesc << std::endl;
  line("fw block data") << iax2wire::HexDump(static_cast<const BYTE*>(fwBlockData),
                                             static_cast<size_t>(fwBlockData.GetSize()))
                        << std::endl;
  line("encryption key") << std::endl;
  line("provisioning ver") << provVer << std::endl;
  line("samplingrate") << samplingRate << std::endl;
  line("received jitter (as in rfc 1889) u32") << receivedJitter << std::endl;
  line("Received loss (high byte loss pckt, low 24 bits loss") << receivedLoss << std::endl;
  line("Max playout delay for received frame (in ms) u16") << receivedDelay << std::endl;
  line("Dropped frames (presumably by jitterbuf) u32") << droppedFrames << std::endl;
  line("Frames received Out of Order u32") << receivedOoo << std::endl;
  line("Protection level to protect media data from loss") << protectionLevel << std::endl;
  line("UserId to uniquely identify caller") << userId << std::endl;
}
