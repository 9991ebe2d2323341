// Information elements of IAX2 protocol frames: one type byte, one length
// byte and the value. Every element kind (byte, 16/32-bit numbers, string,
// block, socket address, date, none) is a class that reads, writes and prints
// its value. Each element code has one row in the descriptor table
// (XambIAX2IeDescriptor): its class and name, kind and length rule, whether
// its value is secret, and the field of XambIAX2IeData it fills. Printing,
// storing, the factory and the frame dumps read the row.
#pragma once

#include <message/wireBytes.h>

#include <ptlib/object.h>
#include <ptlib/pstring.h>
#include <ptlib/array.h>
#include <ptlib/lists.h>
#include <ptlib/ptime.h>
#include <ptlib/sockets.h>

#include <cstdint>
#include <string>
#include <type_traits>

class XambIAX2Ie;
class XambIAX2IeData;

/// The value kinds an element can have.
enum class XambIAX2IeKind : uint8_t { none, byte, int16, uint16, int32, uint32, text, block, address, dateTime };

/// Value lengths an element accepts from the wire.
struct XambIAX2IeLengthRule {
  BYTE min = 0;
  BYTE max = 255;
  constexpr bool Accepts(unsigned length) const { return length >= min && length <= max; }
};

/// The length rule of a kind: numbers, the address (16 bytes) and the date
/// (4 bytes) take exactly their size; text and blocks any length; an element
/// without a value ignores its length.
constexpr XambIAX2IeLengthRule XambIAX2IeLengthOf(XambIAX2IeKind kind)
{
  switch (kind) {
    case XambIAX2IeKind::byte:
      return {1, 1};
    case XambIAX2IeKind::int16:
    case XambIAX2IeKind::uint16:
      return {2, 2};
    case XambIAX2IeKind::int32:
    case XambIAX2IeKind::uint32:
    case XambIAX2IeKind::dateTime:
      return {4, 4};
    case XambIAX2IeKind::address:
      return {16, 16};
    default:
      return {0, 255};
  }
}

/// One row per element code.
struct XambIAX2IeDescriptor {
  BYTE code;
  const char* name;  ///< the element's class, as printed
  XambIAX2IeKind kind;
  XambIAX2IeLengthRule length;
  bool secret;  ///< the value never appears in a print, a log or a dump
  XambIAX2Ie* (*make)(BYTE length, const BYTE* data);  ///< from received bytes
  void (*store)(const XambIAX2Ie& element, XambIAX2IeData& into);  ///< null: fills nothing

  /// The row of a code; null for codes outside 1 to 53.
  static const XambIAX2IeDescriptor* Find(BYTE code);
  static bool IsSecret(BYTE code)
  {
    const XambIAX2IeDescriptor* row = Find(code);
    return row != nullptr && row->secret;
  }
};

class XambIAX2Ie : public PObject {
  PCLASSINFO(XambIAX2Ie, PObject);

 public:
  XambIAX2Ie() = default;

  virtual bool IsValid() const { return validData; }
  virtual BYTE GetDataLength() const { return 0; }
  virtual BYTE GetTypeCode() const { return 255; }
  /// Writes exactly GetDataLength() bytes; false when they do not fit.
  [[nodiscard]] virtual bool WriteValue(WireWriter& writer) const;
  /// Fills the element's field of the record (its row says which).
  virtual void StoreValueIn(XambIAX2IeData* res) const;

  void PrintOn(std::ostream& strm) const override;

  /// A new element from received bytes (length bytes at data); codes outside
  /// 1 to 53 give an XambIAX2IeInvalidElement, a length outside the code's
  /// rule an element without a valid value. Never null.
  static XambIAX2Ie* CreateFromWire(BYTE typeCode, BYTE length, const BYTE* data);

  /// Writes type, length and value; false when they do not fit, which fails
  /// the writer as any other write does.
  [[nodiscard]] bool WriteElement(WireWriter& writer) const;

  /// The element's row; null for the base and the kind classes.
  const XambIAX2IeDescriptor* GetDescriptor() const { return XambIAX2IeDescriptor::Find(GetTypeCode()); }
  /// Name printed for the element: its row's, else its class name.
  const char* GetElementName() const;

 protected:
  virtual void PrintValue(std::ostream& strm) const;
  friend class XambIAX2IeList;

  bool validData = false;
};

// ---------------------------------------------------------------- value kinds

class XambIAX2IeInvalidElement : public XambIAX2Ie {
  PCLASSINFO(XambIAX2IeInvalidElement, XambIAX2Ie);

 public:
  XambIAX2IeInvalidElement() = default;
  void PrintOn(std::ostream& strm) const override;
};

class XambIAX2IeNone : public XambIAX2Ie {
  PCLASSINFO(XambIAX2IeNone, XambIAX2Ie);

 public:
  static constexpr XambIAX2IeKind kind = XambIAX2IeKind::none;
  XambIAX2IeNone() { validData = true; }
  XambIAX2IeNone(BYTE /*length*/, const BYTE* /*data*/) { validData = true; }
  void PrintOn(std::ostream& strm) const override;
};

/// A big-endian integer value of sizeof(T) bytes: the byte, 16-bit and
/// 32-bit kinds below.
template <class T>
class XambIAX2IeNumber : public XambIAX2Ie {
  PCLASSINFO(XambIAX2IeNumber, XambIAX2Ie);

 public:
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
  static constexpr XambIAX2IeKind kind = sizeof(T) == 1 ? XambIAX2IeKind::byte
      : sizeof(T) == 2 ? (std::is_signed_v<T> ? XambIAX2IeKind::int16 : XambIAX2IeKind::uint16)
                       : (std::is_signed_v<T> ? XambIAX2IeKind::int32 : XambIAX2IeKind::uint32);

  explicit XambIAX2IeNumber(T newValue) : dataValue(newValue) { validData = true; }
  XambIAX2IeNumber(BYTE length, const BYTE* data)
  {
    WireReader r(data, length);
    uint32_t v = 0;
    if (XambIAX2IeLengthOf(kind).Accepts(length) && ReadWord(r, v) && r.remaining() == 0) {
      dataValue = static_cast<T>(static_cast<std::make_unsigned_t<T>>(v));
      validData = true;
    }
  }
  BYTE GetDataLength() const override { return sizeof(T); }
  [[nodiscard]] bool WriteValue(WireWriter& writer) const override
  {
    const uint32_t v = static_cast<std::make_unsigned_t<T>>(dataValue);
    if constexpr (sizeof(T) == 1)
      return writer.WriteU8(static_cast<uint8_t>(v));
    else if constexpr (sizeof(T) == 2)
      return writer.WriteU16(static_cast<uint16_t>(v));
    else
      return writer.WriteU32(v);
  }
  T ReadData() const { return dataValue; }

 protected:
  void PrintValue(std::ostream& strm) const override { strm << +dataValue; }
  static bool ReadWord(WireReader& r, uint32_t& v)
  {
    if constexpr (sizeof(T) == 1) {
      uint8_t b = 0;
      const bool ok = r.ReadU8(b);
      v = b;
      return ok;
    } else if constexpr (sizeof(T) == 2) {
      uint16_t w = 0;
      const bool ok = r.ReadU16(w);
      v = w;
      return ok;
    } else {
      return r.ReadU32(v);
    }
  }
  T dataValue = 0;
};

class XambIAX2IeByte : public XambIAX2IeNumber<BYTE> {
  PCLASSINFO(XambIAX2IeByte, XambIAX2IeNumber<BYTE>);

 public:
  using XambIAX2IeNumber<BYTE>::XambIAX2IeNumber;
};

class XambIAX2IeShort : public XambIAX2IeNumber<int16_t> {
  PCLASSINFO(XambIAX2IeShort, XambIAX2IeNumber<int16_t>);

 public:
  using XambIAX2IeNumber<int16_t>::XambIAX2IeNumber;
};

class XambIAX2IeUShort : public XambIAX2IeNumber<uint16_t> {
  PCLASSINFO(XambIAX2IeUShort, XambIAX2IeNumber<uint16_t>);

 public:
  using XambIAX2IeNumber<uint16_t>::XambIAX2IeNumber;

 protected:
  void PrintValue(std::ostream& strm) const override { strm << dataValue << "UShort"; }
};

class XambIAX2IeInt : public XambIAX2IeNumber<int32_t> {
  PCLASSINFO(XambIAX2IeInt, XambIAX2IeNumber<int32_t>);

 public:
  using XambIAX2IeNumber<int32_t>::XambIAX2IeNumber;
};

class XambIAX2IeUInt : public XambIAX2IeNumber<uint32_t> {
  PCLASSINFO(XambIAX2IeUInt, XambIAX2IeNumber<uint32_t>);

 public:
  using XambIAX2IeNumber<uint32_t>::XambIAX2IeNumber;
};

class XambIAX2IeString : public XambIAX2Ie {
  PCLASSINFO(XambIAX2IeString, XambIAX2Ie);

 public:
  static constexpr XambIAX2IeKind kind = XambIAX2IeKind::text;
  explicit XambIAX2IeString(const PString& newValue) : dataValue(newValue) { validData = true; }
  explicit XambIAX2IeString(const char* newValue) : dataValue(newValue != nullptr ? newValue : "") { validData = true; }
  XambIAX2IeString(BYTE length, const BYTE* data);
  /// Byte count of the text modulo 256.
  BYTE GetDataLength() const override;
  [[nodiscard]] bool WriteValue(WireWriter& writer) const override;
  PString ReadData() const { return dataValue; }

 protected:
  void PrintValue(std::ostream& strm) const override;
  PString dataValue;
};

class XambIAX2IeBlockOfData : public XambIAX2Ie {
  PCLASSINFO(XambIAX2IeBlockOfData, XambIAX2Ie);

 public:
  static constexpr XambIAX2IeKind kind = XambIAX2IeKind::block;
  explicit XambIAX2IeBlockOfData(const PBYTEArray& newData) : dataValue(newData) { validData = true; }
  XambIAX2IeBlockOfData(BYTE length, const BYTE* data);
  /// Byte count of the block; blocks longer than 255 bytes are not valid.
  BYTE GetDataLength() const override;
  [[nodiscard]] bool WriteValue(WireWriter& writer) const override;
  const PBYTEArray& ReadData() const { return dataValue; }

 protected:
  void PrintValue(std::ostream& strm) const override;
  PBYTEArray dataValue;
};

class XambIAX2IeSockaddrIn : public XambIAX2Ie {
  PCLASSINFO(XambIAX2IeSockaddrIn, XambIAX2Ie);

 public:
  static constexpr XambIAX2IeKind kind = XambIAX2IeKind::address;
  XambIAX2IeSockaddrIn(const PIPSocket::Address& addr, WORD port) : dataValue(addr), portNumber(port)
  {
    validData = true;
  }
  XambIAX2IeSockaddrIn(BYTE length, const BYTE* data);
  BYTE GetDataLength() const override { return 16; }
  /// Family 0, port low byte first, the address, eight zero bytes.
  [[nodiscard]] bool WriteValue(WireWriter& writer) const override;
  PIPSocket::Address ReadData() const { return dataValue; }
  WORD ReadPort() const { return portNumber; }

 protected:
  void PrintValue(std::ostream& strm) const override;
  PIPSocket::Address dataValue;
  WORD portNumber = 0;
};

class XambIAX2IeDateAndTime : public XambIAX2Ie {
  PCLASSINFO(XambIAX2IeDateAndTime, XambIAX2Ie);

 public:
  static constexpr XambIAX2IeKind kind = XambIAX2IeKind::dateTime;
  explicit XambIAX2IeDateAndTime(const PTime& newValue) : dataValue(newValue) { validData = true; }
  XambIAX2IeDateAndTime(BYTE length, const BYTE* data);
  BYTE GetDataLength() const override { return 4; }
  [[nodiscard]] bool WriteValue(WireWriter& writer) const override;
  PTime ReadData() const { return dataValue; }

 protected:
  void PrintValue(std::ostream& strm) const override;
  PTime dataValue;
};

// ----------------------------------------------------------- concrete elements

// A concrete element: its class, value kind and code; the rest of its
// rules is its row in the descriptor table.
#define XAMB_IAX2_IE_CLASS(cls, valueKind, code)           \
  class cls : public valueKind {                           \
    PCLASSINFO(cls, valueKind);                            \
                                                           \
   public:                                                 \
    static constexpr BYTE typeCode = code;                 \
    using valueKind::valueKind;                            \
    BYTE GetTypeCode() const override { return typeCode; } \
  };

XAMB_IAX2_IE_CLASS(XambIAX2IeCalledNumber, XambIAX2IeString, 1)
XAMB_IAX2_IE_CLASS(XambIAX2IeCallingNumber, XambIAX2IeString, 2)
XAMB_IAX2_IE_CLASS(XambIAX2IeCallingAni, XambIAX2IeString, 3)
XAMB_IAX2_IE_CLASS(XambIAX2IeCallingName, XambIAX2IeString, 4)
XAMB_IAX2_IE_CLASS(XambIAX2IeCalledContext, XambIAX2IeString, 5)
XAMB_IAX2_IE_CLASS(XambIAX2IeUserName, XambIAX2IeString, 6)
XAMB_IAX2_IE_CLASS(XambIAX2IeCapability, XambIAX2IeUInt, 8)
XAMB_IAX2_IE_CLASS(XambIAX2IeFormat, XambIAX2IeUInt, 9)
XAMB_IAX2_IE_CLASS(XambIAX2IeLanguage, XambIAX2IeString, 10)
XAMB_IAX2_IE_CLASS(XambIAX2IeAdsicpe, XambIAX2IeShort, 12)
XAMB_IAX2_IE_CLASS(XambIAX2IeDnid, XambIAX2IeString, 13)
XAMB_IAX2_IE_CLASS(XambIAX2IeAuthMethods, XambIAX2IeShort, 14)
XAMB_IAX2_IE_CLASS(XambIAX2IeChallenge, XambIAX2IeString, 15)
XAMB_IAX2_IE_CLASS(XambIAX2IeRsaResult, XambIAX2IeString, 17)
XAMB_IAX2_IE_CLASS(XambIAX2IeApparentAddr, XambIAX2IeSockaddrIn, 18)
XAMB_IAX2_IE_CLASS(XambIAX2IeRefresh, XambIAX2IeShort, 19)
XAMB_IAX2_IE_CLASS(XambIAX2IeDpStatus, XambIAX2IeShort, 20)
XAMB_IAX2_IE_CLASS(XambIAX2IeCallNo, XambIAX2IeShort, 21)
XAMB_IAX2_IE_CLASS(XambIAX2IeCause, XambIAX2IeString, 22)
XAMB_IAX2_IE_CLASS(XambIAX2IeIaxUnknown, XambIAX2IeByte, 23)
XAMB_IAX2_IE_CLASS(XambIAX2IeMsgCount, XambIAX2IeShort, 24)
XAMB_IAX2_IE_CLASS(XambIAX2IeAutoAnswer, XambIAX2IeNone, 25)
XAMB_IAX2_IE_CLASS(XambIAX2IeMusicOnHold, XambIAX2IeNone, 26)
XAMB_IAX2_IE_CLASS(XambIAX2IeTransferId, XambIAX2IeInt, 27)
XAMB_IAX2_IE_CLASS(XambIAX2IeRdnis, XambIAX2IeString, 28)
XAMB_IAX2_IE_CLASS(XambIAX2IeProvisioning, XambIAX2IeBlockOfData, 29)
XAMB_IAX2_IE_CLASS(XambIAX2IeAesProvisioning, XambIAX2IeNone, 30)
XAMB_IAX2_IE_CLASS(XambIAX2IeDateTime, XambIAX2IeDateAndTime, 31)
XAMB_IAX2_IE_CLASS(XambIAX2IeDeviceType, XambIAX2IeString, 32)
XAMB_IAX2_IE_CLASS(XambIAX2IeServiceIdent, XambIAX2IeString, 33)
XAMB_IAX2_IE_CLASS(XambIAX2IeFirmwareVer, XambIAX2IeShort, 34)
XAMB_IAX2_IE_CLASS(XambIAX2IeFwBlockDesc, XambIAX2IeUInt, 35)
XAMB_IAX2_IE_CLASS(XambIAX2IeFwBlockData, XambIAX2IeBlockOfData, 36)
XAMB_IAX2_IE_CLASS(XambIAX2IeProvVer, XambIAX2IeUInt, 37)
XAMB_IAX2_IE_CLASS(XambIAX2IeCallingPres, XambIAX2IeByte, 38)
XAMB_IAX2_IE_CLASS(XambIAX2IeCallingTon, XambIAX2IeByte, 39)
XAMB_IAX2_IE_CLASS(XambIAX2IeCallingTns, XambIAX2IeUShort, 40)
XAMB_IAX2_IE_CLASS(XambIAX2IeSamplingRate, XambIAX2IeUShort, 41)
XAMB_IAX2_IE_CLASS(XambIAX2IeCauseCode, XambIAX2IeByte, 42)
XAMB_IAX2_IE_CLASS(XambIAX2IeEncryption, XambIAX2IeUShort, 43)
XAMB_IAX2_IE_CLASS(XambIAX2IeCodecPrefs, XambIAX2IeByte, 45)
XAMB_IAX2_IE_CLASS(XambIAX2IeReceivedJitter, XambIAX2IeUInt, 46)
XAMB_IAX2_IE_CLASS(XambIAX2IeReceivedLoss, XambIAX2IeUInt, 47)
XAMB_IAX2_IE_CLASS(XambIAX2IeReceivedDelay, XambIAX2IeUShort, 49)
XAMB_IAX2_IE_CLASS(XambIAX2IeDroppedFrames, XambIAX2IeUInt, 50)
XAMB_IAX2_IE_CLASS(XambIAX2IeReceivedOoo, XambIAX2IeUInt, 51)
XAMB_IAX2_IE_CLASS(XambIAX2IeProtectionLevel, XambIAX2IeByte, 52)
XAMB_IAX2_IE_CLASS(XambIAX2IeUserId, XambIAX2IeUInt, 53)

// Plain-text password and media key text: secret rows, never printed.
XAMB_IAX2_IE_CLASS(XambIAX2IePassword, XambIAX2IeString, 7)
XAMB_IAX2_IE_CLASS(XambIAX2IeEncKey, XambIAX2IeString, 44)

#undef XAMB_IAX2_IE_CLASS

/// Protocol version; the default constructor sets 2.
class XambIAX2IeVersion : public XambIAX2IeShort {
  PCLASSINFO(XambIAX2IeVersion, XambIAX2IeShort);

 public:
  static constexpr BYTE typeCode = 11;
  XambIAX2IeVersion() : XambIAX2IeShort(int16_t(2)) {}
  XambIAX2IeVersion(BYTE length, const BYTE* data) : XambIAX2IeShort(length, data) {}
  BYTE GetTypeCode() const override { return typeCode; }
};

/// MD5 result: lowercase hex of MD5(challenge + password). A secret row,
/// since together with the challenge it allows an offline password search.
/// Not valid, with no value, when the digest cannot be computed.
class XambIAX2IeMd5Result : public XambIAX2IeString {
  PCLASSINFO(XambIAX2IeMd5Result, XambIAX2IeString);

 public:
  static constexpr BYTE typeCode = 16;
  XambIAX2IeMd5Result(const PString& challenge, const PString& password);
  XambIAX2IeMd5Result(BYTE length, const BYTE* data) : XambIAX2IeString(length, data) {}
  BYTE GetTypeCode() const override { return typeCode; }
  const PBYTEArray& GetDataBlock() const { return dataBlock; }

 protected:
  PBYTEArray dataBlock;
};

// ------------------------------------------------------------------ list

/// The elements of one protocol frame, in the order appended; owns them.
class XambIAX2IeList : public PList<XambIAX2Ie> {
  PCLASSINFO(XambIAX2IeList, PList<XambIAX2Ie>);

 public:
  XambIAX2IeList() { AllowDeleteObjects(); }
  XambIAX2Ie* GetIeAt(PINDEX i) const;
  /// Sum over the elements of data length + 2.
  PINDEX GetBinaryDataSize() const;
};

// ------------------------------------------------------------------ record

class XambIAX2IeData : public PObject {
  PCLASSINFO(XambIAX2IeData, PObject);

 public:
  XambIAX2IeData();
  void PrintOn(std::ostream& strm) const override;

  PString calledNumber;
  PString callingNumber;
  PString callingAni;
  PString callingName;
  int callingTon = -1;
  int callingTns = -1;
  int callingPres = -1;
  PString calledContext;
  PString userName;
  PString password;
  uint32_t capability = 0;
  uint32_t format = 0;
  PString codecPrefs;
  PString language;
  int version = 0;
  int cpeAdsi = 0;
  PString dnid;
  PString rdnis;
  int16_t authMethods = 0;
  int encryptionMethods = 0;
  PString challenge;
  PString md5Result;
  PString rsaResult;
  PIPSocket::Address apparentAddr;
  int refresh = 0;
  int dpStatus = 0;
  int callNo = 0;
  PString cause;
  BYTE causeCode = 0;
  BYTE iaxUnknown = 0;
  int msgCount = -1;
  bool autoAnswer = false;
  bool musicOnHold = false;
  int transferId = 0;
  PTime dateTime;
  PString deviceType;
  PString serviceIdent;
  int firmwareVer = -1;
  uint32_t fwBlockDesc = 0;
  PBYTEArray fwBlockData;
  PString encKey;
  uint32_t provVer = 0;
  int samplingRate = 0;
  uint32_t receivedJitter = 0;
  uint32_t receivedLoss = 0;
  uint16_t receivedDelay = 0;
  uint32_t droppedFrames = 0;
  uint32_t receivedOoo = 0;
  int protectionLevel = 0;
  uint32_t userId = 0;
};
