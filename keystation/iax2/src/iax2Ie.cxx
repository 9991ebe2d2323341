#include <iax2/iax2Ie.h>
#include <iax2/iax2Wire.h>
#include <message/frameWire.h>

#include "iax2Log.h"
#include "iax2Strings.h"

#include <iomanip>

// ------------------------------------------------------------------ base

void XambIAX2Ie::WriteValue(BYTE* /*data*/) const
{
  IAX2_LOG(64, "UNIMPLEMENTED FUNCTION");
}

void XambIAX2Ie::StoreValueIn(XambIAX2IeData* /*res*/) const
{
  IAX2_LOG(64, "UNIMPLEMENTED FUNCTION");
}

void XambIAX2Ie::PrintValue(std::ostream& strm) const
{
  strm << (validData ? " information element " : " information element-invalid data ");
}

void XambIAX2Ie::PrintOn(std::ostream& strm) const
{
  strm << std::setw(17) << GetElementName() << std::setw(0) << " ";
  if (IsSecret()) {
    strm << "***";
    return;
  }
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

void XambIAX2Ie::WriteElement(BYTE* buffer, PINDEX& writeIndex) const
{
  buffer[writeIndex] = GetTypeCode();
  buffer[writeIndex + 1] = GetDataLength();
  writeIndex += 2;
  WriteValue(buffer + writeIndex);
  writeIndex += GetDataLength();
}

bool XambIAX2Ie::WriteElement(WireWriter& writer) const
{
  BYTE value[framewire::kMaxIeValue];
  const BYTE length = GetDataLength();
  if (length > 0)
    WriteValue(value);
  return framewire::WriteIe(writer, GetTypeCode(), value, length);
}

void XambIAX2IeInvalidElement::PrintOn(std::ostream& strm) const
{
  strm << "Invlalid Information Element" << std::endl;
}

void XambIAX2IeNone::PrintOn(std::ostream& strm) const
{
  strm << std::setw(17) << GetElementName() << std::setw(0) << "   key(" << unsigned(GetTypeCode()) << ")";
}

// ------------------------------------------------------------------ kinds

XambIAX2IeString::XambIAX2IeString(BYTE length, const BYTE* data)
{
  if (data != nullptr || length == 0) {
    dataValue = iax2str::FromBytes(data, length);
    validData = true;
  }
}

BYTE XambIAX2IeString::GetDataLength() const
{
  return static_cast<BYTE>(iax2str::Length(dataValue) & 0xFF);
}

void XambIAX2IeString::WriteValue(BYTE* data) const
{
  const BYTE n = GetDataLength();
  if (n > 0)
    std::memcpy(data, iax2str::Bytes(dataValue), n);
}

void XambIAX2IeString::PrintValue(std::ostream& strm) const
{
  strm << dataValue;
}

XambIAX2IeBlockOfData::XambIAX2IeBlockOfData(BYTE length, const BYTE* data)
{
  if (data != nullptr || length == 0) {
    dataValue = PBYTEArray(data, length);
    validData = true;
  }
}

BYTE XambIAX2IeBlockOfData::GetDataLength() const
{
  const PINDEX n = dataValue.GetSize();
  return static_cast<BYTE>(n > 255 ? 255 : n);
}

void XambIAX2IeBlockOfData::WriteValue(BYTE* data) const
{
  const BYTE n = GetDataLength();
  if (n > 0)
    std::memcpy(data, static_cast<const BYTE*>(dataValue), n);
}

void XambIAX2IeBlockOfData::PrintValue(std::ostream& strm) const
{
  strm << iax2wire::HexDump(static_cast<const BYTE*>(dataValue), static_cast<size_t>(dataValue.GetSize()));
}

XambIAX2IeSockaddrIn::XambIAX2IeSockaddrIn(BYTE length, const BYTE* data)
{
  if (length == 16 && data != nullptr) {
    portNumber = static_cast<WORD>(data[2] | (data[3] << 8));  // low byte first
    dataValue = PIPSocket::Address(data[4], data[5], data[6], data[7]);
    validData = true;
  }
}

void XambIAX2IeSockaddrIn::WriteValue(BYTE* data) const
{
  std::memset(data, 0, 16);
  data[2] = static_cast<BYTE>(portNumber);
  data[3] = static_cast<BYTE>(portNumber >> 8);
  for (int i = 0; i < 4; ++i)
    data[4 + i] = dataValue[i];
}

void XambIAX2IeSockaddrIn::PrintValue(std::ostream& strm) const
{
  strm << dataValue.AsString() << ":" << portNumber;
}

XambIAX2IeDateAndTime::XambIAX2IeDateAndTime(BYTE length, const BYTE* data) : dataValue(time_t(0))
{
  if (length == 4 && data != nullptr) {
    WireReader r(data, 4);
    uint32_t v = 0;
    r.ReadU32(v);
    const iax2wire::DateTimeFields f = iax2wire::UnpackDateTime(v);
    dataValue = PTime(f.second, f.minute, f.hour, f.day, f.month, f.year);
    validData = true;
  }
}

void XambIAX2IeDateAndTime::WriteValue(BYTE* data) const
{
  const uint32_t v = iax2wire::PackDateTime(dataValue.GetYear(), dataValue.GetMonth(), dataValue.GetDay(),
                                            dataValue.GetHour(), dataValue.GetMinute(), dataValue.GetSecond());
  WireWriter w(data, 4);
  w.WriteU32(v);
}

void XambIAX2IeDateAndTime::PrintValue(std::ostream& strm) const
{
  strm << dataValue;
}

// ----------------------------------------------------------- secret elements

void XambIAX2IePassword::PrintOn(std::ostream& strm) const
{
  strm << std::setw(17) << GetClass() << std::setw(0);
}

void XambIAX2IeEncKey::PrintOn(std::ostream& strm) const
{
  strm << std::setw(17) << GetClass() << std::setw(0);
}

XambIAX2IeMd5Result::XambIAX2IeMd5Result(const PString& challenge, const PString& password)
    : XambIAX2IeString(PString())
{
  uint8_t digest[16];
  const std::string text = iax2wire::Md5ResultText(iax2str::ToStd(challenge), iax2str::ToStd(password), digest);
  dataValue = iax2str::FromStd(text);
  dataBlock = PBYTEArray(digest, 16);
  validData = true;
  // The response is a password equivalent together with the challenge: log
  // the challenge only.
  IAX2_LOG(64, "XambIAX2IeMd5Result\tChallenge is " << challenge);
  IAX2_LOG(64,
           "XambIAX2IeMd5Result\tresult    is "
               << "***");
}

void XambIAX2IeMd5Result::PrintOn(std::ostream& strm) const
{
  strm << std::setw(17) << GetClass() << std::setw(0) << " ***";
}

bool XambIAX2IeIsSecretType(BYTE typeCode)
{
  return typeCode == 7 || typeCode == 16 || typeCode == 44;
}

// ------------------------------------------------------------- storing

#define XAMB_STORE(cls, stmt)                       \
  void cls::StoreValueIn(XambIAX2IeData* res) const \
  {                                                 \
    if (res != nullptr) {                           \
      stmt;                                         \
    }                                               \
  }

XAMB_STORE(XambIAX2IeCalledNumber, res->calledNumber = dataValue)
XAMB_STORE(XambIAX2IeCallingNumber, res->callingNumber = dataValue)
XAMB_STORE(XambIAX2IeCallingAni, res->callingAni = dataValue)
XAMB_STORE(XambIAX2IeCallingName, res->callingName = dataValue)
XAMB_STORE(XambIAX2IeCalledContext, res->calledContext = dataValue)
XAMB_STORE(XambIAX2IeUserName, res->userName = dataValue)
XAMB_STORE(XambIAX2IePassword, res->password = dataValue)
XAMB_STORE(XambIAX2IeCapability, res->capability = dataValue)
XAMB_STORE(XambIAX2IeFormat, res->format = dataValue)
XAMB_STORE(XambIAX2IeLanguage, res->language = dataValue)
XAMB_STORE(XambIAX2IeVersion, res->version = dataValue)
XAMB_STORE(XambIAX2IeAdsicpe, res->cpeAdsi = dataValue)
XAMB_STORE(XambIAX2IeDnid, res->dnid = dataValue)
XAMB_STORE(XambIAX2IeAuthMethods, res->authMethods = dataValue)
XAMB_STORE(XambIAX2IeChallenge, res->challenge = dataValue)
XAMB_STORE(XambIAX2IeMd5Result, res->md5Result = dataValue)
XAMB_STORE(XambIAX2IeRsaResult, res->rsaResult = dataValue)
XAMB_STORE(XambIAX2IeApparentAddr, res->apparentAddr = dataValue)
XAMB_STORE(XambIAX2IeRefresh, res->refresh = dataValue)
XAMB_STORE(XambIAX2IeDpStatus, res->dpStatus = dataValue)
XAMB_STORE(XambIAX2IeCallNo, res->callNo = dataValue)
XAMB_STORE(XambIAX2IeCause, res->cause = dataValue)
XAMB_STORE(XambIAX2IeIaxUnknown, res->iaxUnknown = dataValue)
XAMB_STORE(XambIAX2IeMsgCount, res->msgCount = dataValue)
XAMB_STORE(XambIAX2IeAutoAnswer, res->autoAnswer = true)
XAMB_STORE(XambIAX2IeMusicOnHold, res->musicOnHold = true)
XAMB_STORE(XambIAX2IeTransferId, res->transferId = dataValue)
XAMB_STORE(XambIAX2IeRdnis, res->rdnis = dataValue)
XAMB_STORE(XambIAX2IeProvisioning, (void)res)
XAMB_STORE(XambIAX2IeAesProvisioning, (void)res)
XAMB_STORE(XambIAX2IeDateTime, res->dateTime = dataValue)
XAMB_STORE(XambIAX2IeDeviceType, res->deviceType = dataValue)
XAMB_STORE(XambIAX2IeServiceIdent, res->serviceIdent = dataValue)
XAMB_STORE(XambIAX2IeFirmwareVer, res->firmwareVer = dataValue)
XAMB_STORE(XambIAX2IeFwBlockDesc, res->fwBlockDesc = dataValue)
XAMB_STORE(XambIAX2IeFwBlockData, res->fwBlockData = dataValue)
XAMB_STORE(XambIAX2IeProvVer, res->provVer = dataValue)
XAMB_STORE(XambIAX2IeCallingPres, res->callingPres = dataValue)
XAMB_STORE(XambIAX2IeCallingTon, res->callingTon = dataValue)
XAMB_STORE(XambIAX2IeCallingTns, res->callingTns = dataValue)
XAMB_STORE(XambIAX2IeSamplingRate, res->samplingRate = dataValue)
XAMB_STORE(XambIAX2IeCauseCode, res->causeCode = dataValue)
XAMB_STORE(XambIAX2IeEncryption, res->encryptionMethods = dataValue)
XAMB_STORE(XambIAX2IeEncKey, res->encKey = dataValue)
XAMB_STORE(XambIAX2IeCodecPrefs, res->codecPrefs = iax2str::FromStd(std::to_string(unsigned(dataValue))))
XAMB_STORE(XambIAX2IeReceivedJitter, res->receivedJitter = dataValue)
XAMB_STORE(XambIAX2IeReceivedLoss, res->receivedLoss = dataValue)
XAMB_STORE(XambIAX2IeReceivedDelay, res->receivedDelay = dataValue)
XAMB_STORE(XambIAX2IeDroppedFrames, res->droppedFrames = dataValue)
XAMB_STORE(XambIAX2IeReceivedOoo, res->receivedOoo = dataValue)
XAMB_STORE(XambIAX2IeProtectionLevel, res->protectionLevel = dataValue)
XAMB_STORE(XambIAX2IeUserId, res->userId = dataValue)

#undef XAMB_STORE

// ------------------------------------------------------------- factory table

namespace {

template <class T>
XambIAX2Ie* Make(BYTE length, const BYTE* data)
{
  return new T(length, data);
}

struct IeDescriptor {
  BYTE code;
  XambIAX2Ie* (*make)(BYTE length, const BYTE* data);
};

// One row per element code, index = code - 1.
const IeDescriptor kIeTable[] = {
    {1, &Make<XambIAX2IeCalledNumber>},   {2, &Make<XambIAX2IeCallingNumber>},
    {3, &Make<XambIAX2IeCallingAni>},     {4, &Make<XambIAX2IeCallingName>},
    {5, &Make<XambIAX2IeCalledContext>},  {6, &Make<XambIAX2IeUserName>},
    {7, &Make<XambIAX2IePassword>},       {8, &Make<XambIAX2IeCapability>},
    {9, &Make<XambIAX2IeFormat>},         {10, &Make<XambIAX2IeLanguage>},
    {11, &Make<XambIAX2IeVersion>},       {12, &Make<XambIAX2IeAdsicpe>},
    {13, &Make<XambIAX2IeDnid>},          {14, &Make<XambIAX2IeAuthMethods>},
    {15, &Make<XambIAX2IeChallenge>},     {16, &Make<XambIAX2IeMd5Result>},
    {17, &Make<XambIAX2IeRsaResult>},     {18, &Make<XambIAX2IeApparentAddr>},
    {19, &Make<XambIAX2IeRefresh>},       {20, &Make<XambIAX2IeDpStatus>},
    {21, &Make<XambIAX2IeCallNo>},        {22, &Make<XambIAX2IeCause>},
    {23, &Make<XambIAX2IeIaxUnknown>},    {24, &Make<XambIAX2IeMsgCount>},
    {25, &Make<XambIAX2IeAutoAnswer>},    {26, &Make<XambIAX2IeMusicOnHold>},
    {27, &Make<XambIAX2IeTransferId>},    {28, &Make<XambIAX2IeRdnis>},
    {29, &Make<XambIAX2IeProvisioning>},  {30, &Make<XambIAX2IeAesProvisioning>},
    {31, &Make<XambIAX2IeDateTime>},      {32, &Make<XambIAX2IeDeviceType>},
    {33, &Make<XambIAX2IeServiceIdent>},  {34, &Make<XambIAX2IeFirmwareVer>},
    {35, &Make<XambIAX2IeFwBlockDesc>},   {36, &Make<XambIAX2IeFwBlockData>},
    {37, &Make<XambIAX2IeProvVer>},       {38, &Make<XambIAX2IeCallingPres>},
    {39, &Make<XambIAX2IeCallingTon>},    {40, &Make<XambIAX2IeCallingTns>},
    {41, &Make<XambIAX2IeSamplingRate>},  {42, &Make<XambIAX2IeCauseCode>},
    {43, &Make<XambIAX2IeEncryption>},    {44, &Make<XambIAX2IeEncKey>},
    {45, &Make<XambIAX2IeCodecPrefs>},    {46, &Make<XambIAX2IeReceivedJitter>},
    {47, &Make<XambIAX2IeReceivedLoss>},  {48, &Make<XambIAX2IeDroppedFrames>},  // no class of its own
    {49, &Make<XambIAX2IeReceivedDelay>}, {50, &Make<XambIAX2IeDroppedFrames>},
    {51, &Make<XambIAX2IeReceivedOoo>},   {52, &Make<XambIAX2IeProtectionLevel>},
    {53, &Make<XambIAX2IeUserId>},
};

static_assert(sizeof(kIeTable) / sizeof(kIeTable[0]) == 53, "one row per element code");

}  // namespace

XambIAX2Ie* XambIAX2Ie::CreateFromWire(BYTE typeCode, BYTE length, const BYTE* data)
{
  if (static_cast<unsigned>(typeCode - 1) > 52u) {
    IAX2_LOG(2, "Ie\t Invalid IE type code " << std::hex << unsigned(typeCode) << std::dec);
    return new XambIAX2IeInvalidElement();
  }
  return kIeTable[typeCode - 1].make(length, data);
}

// ------------------------------------------------------------------ list

XambIAX2Ie* XambIAX2IeList::GetIeAt(PINDEX i) const
{
  if (i < 0 || i >= GetSize())
    return nullptr;
  return const_cast<XambIAX2Ie*>(&(*this)[i]);
}

PINDEX XambIAX2IeList::GetBinaryDataSize() const
{
  PINDEX total = 0;
  for (PINDEX i = 0; i < GetSize(); ++i)
    total += (*this)[i].GetDataLength() + 2;
  return total;
}

// ------------------------------------------------------------------ record

XambIAX2IeData::XambIAX2IeData() : dateTime(time_t(0)) {}

void XambIAX2IeData::PrintOn(std::ostream& strm) const
{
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
