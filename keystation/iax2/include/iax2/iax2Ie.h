// Information elements of IAX2 protocol frames: one type byte, one length
// byte and the value. Every element kind (byte, 16/32-bit numbers, string,
// block, socket address, date, none) is a class that reads, writes and prints
// its value; each concrete element is a row of the descriptor table in
// iax2Ie.cxx (code, class, field of XambIAX2IeData it fills).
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

class XambIAX2IeData;

class XambIAX2Ie : public PObject {
  PCLASSINFO(XambIAX2Ie, PObject);

 public:
  XambIAX2Ie() = default;

  virtual bool IsValid() const { return validData; }
  virtual BYTE GetDataLength() const { return 0; }
  virtual BYTE GetTypeCode() const { return 255; }
  /// Writes exactly GetDataLength() bytes.
  virtual void WriteValue(BYTE* data) const;
  virtual void StoreValueIn(XambIAX2IeData* res) const;

  void PrintOn(std::ostream& strm) const override;

  /// A new element from received bytes (length bytes at data); codes outside
  /// 1 to 53 give an XambIAX2IeInvalidElement. Never null.
  static XambIAX2Ie* CreateFromWire(BYTE typeCode, BYTE length, const BYTE* data);

  /// Writes type, length and value at writeIndex of a buffer the caller
  /// sized beforehand (GetDataLength() + 2 bytes free), and advances the index.
  void WriteElement(BYTE* buffer, PINDEX& writeIndex) const;
  /// Bounds-checked form: false (and nothing written) when it does not fit.
  bool WriteElement(WireWriter& writer) const;

  /// Name printed for the element (class name, or that of its kind for 48).
  virtual const char* GetElementName() const { return GetClass(); }

 protected:
  /// True for elements whose value must never appear in a log or dump.
  virtual bool IsSecret() const { return false; }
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
  explicit XambIAX2IeNumber(T newValue) : dataValue(newValue) { validData = true; }
  XambIAX2IeNumber(BYTE length, const BYTE* data)
  {
    if (length == sizeof(T) && data != nullptr) {
      uint32_t v = 0;
      for (size_t i = 0; i < sizeof(T); ++i)
        v = (v << 8) | data[i];
      dataValue = static_cast<T>(v);
      validData = true;
    }
  }
  BYTE GetDataLength() const override { return sizeof(T); }
  void WriteValue(BYTE* data) const override
  {
    const uint32_t v = static_cast<std::make_unsigned_t<T>>(dataValue);
    for (size_t i = 0; i < sizeof(T); ++i)
      data[i] = static_cast<BYTE>(v >> (8 * (sizeof(T) - 1 - i)));
  }
  T ReadData() const { return dataValue; }

 protected:
  void PrintValue(std::ostream& strm) const override { strm << +dataValue; }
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
  explicit XambIAX2IeString(const PString& newValue) : dataValue(newValue) { validData = true; }
  explicit XambIAX2IeString(const char* newValue) : dataValue(newValue != nullptr ? newValue : "") { validData = true; }
  XambIAX2IeString(BYTE length, const BYTE* data);
  /// Byte count of the text modulo 256.
  BYTE GetDataLength() const override;
  void WriteValue(BYTE* data) const override;
  PString ReadData() const { return dataValue; }

 protected:
  void PrintValue(std::ostream& strm) const override;
  PString dataValue;
};

class XambIAX2IeBlockOfData : public XambIAX2Ie {
  PCLASSINFO(XambIAX2IeBlockOfData, XambIAX2Ie);

 public:
  explicit XambIAX2IeBlockOfData(const PBYTEArray& newData) : dataValue(newData) { validData = true; }
  XambIAX2IeBlockOfData(BYTE length, const BYTE* data);
  /// Byte count of the block; blocks longer than 255 bytes are not valid.
  BYTE GetDataLength() const override;
  void WriteValue(BYTE* data) const override;
  const PBYTEArray& ReadData() const { return dataValue; }

 protected:
  void PrintValue(std::ostream& strm) const override;
  PBYTEArray dataValue;
};

class XambIAX2IeSockaddrIn : public XambIAX2Ie {
  PCLASSINFO(XambIAX2IeSockaddrIn, XambIAX2Ie);

 public:
  XambIAX2IeSockaddrIn(const PIPSocket::Address& addr, WORD port) : dataValue(addr), portNumber(port)
  {
    validData = true;
  }
  XambIAX2IeSockaddrIn(BYTE length, const BYTE* data);
  BYTE GetDataLength() const override { return 16; }
  /// Family 0, port low byte first, the address, eight zero bytes.
  void WriteValue(BYTE* data) const override;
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
  explicit XambIAX2IeDateAndTime(const PTime& newValue) : dataValue(newValue) { validData = true; }
  XambIAX2IeDateAndTime(BYTE length, const BYTE* data);
  BYTE GetDataLength() const override { return 4; }
  void WriteValue(BYTE* data) const override;
  PTime ReadData() const { return dataValue; }

 protected:
  void PrintValue(std::ostream& strm) const override;
  PTime dataValue;
};

// ----------------------------------------------------------- concrete elements

#define XAMB_IAX2_IE_CLASS(cls, kind, code)                \
  class cls : public kind {                                \
    PCLASSINFO(cls, kind);                                 \
                                                           \
   public:                                                 \
    using kind::kind;                                      \
    BYTE GetTypeCode() const override { return code; }     \
    void StoreValueIn(XambIAX2IeData* res) const override; \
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

#undef XAMB_IAX2_IE_CLASS

/// Protocol version; the default constructor sets 2.
class XambIAX2IeVersion : public XambIAX2IeShort {
  PCLASSINFO(XambIAX2IeVersion, XambIAX2IeShort);

 public:
  XambIAX2IeVersion() : XambIAX2IeShort(int16_t(2)) {}
  XambIAX2IeVersion(BYTE length, const BYTE* data) : XambIAX2IeShort(length, data) {}
  BYTE GetTypeCode() const override { return 11; }
  void StoreValueIn(XambIAX2IeData* res) const override;
};

/// Plain-text password: never printed.
class XambIAX2IePassword : public XambIAX2IeString {
  PCLASSINFO(XambIAX2IePassword, XambIAX2IeString);

 public:
  using XambIAX2IeString::XambIAX2IeString;
  BYTE GetTypeCode() const override { return 7; }
  void StoreValueIn(XambIAX2IeData* res) const override;
  void PrintOn(std::ostream& strm) const override;

 protected:
  bool IsSecret() const override { return true; }
};

/// Media key text of the call string: never printed.
class XambIAX2IeEncKey : public XambIAX2IeString {
  PCLASSINFO(XambIAX2IeEncKey, XambIAX2IeString);

 public:
  using XambIAX2IeString::XambIAX2IeString;
  BYTE GetTypeCode() const override { return 44; }
  void StoreValueIn(XambIAX2IeData* res) const override;
  void PrintOn(std::ostream& strm) const override;

 protected:
  bool IsSecret() const override { return true; }
};

/// MD5 result: lowercase hex of MD5(challenge + password). Printed redacted,
/// since together with the challenge it allows an offline password search.
class XambIAX2IeMd5Result : public XambIAX2IeString {
  PCLASSINFO(XambIAX2IeMd5Result, XambIAX2IeString);

 public:
  XambIAX2IeMd5Result(const PString& challenge, const PString& password);
  XambIAX2IeMd5Result(BYTE length, const BYTE* data) : XambIAX2IeString(length, data) {}
  BYTE GetTypeCode() const override { return 16; }
  void StoreValueIn(XambIAX2IeData* res) const override;
  void PrintOn(std::ostream& strm) const override;
  const PBYTEArray& GetDataBlock() const { return dataBlock; }

 protected:
  bool IsSecret() const override { return true; }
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

/// Whether an element of this type code carries a credential (password,
/// MD5 result, media key): their bytes never appear in a dump.
bool XambIAX2IeIsSecretType(BYTE typeCode);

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
