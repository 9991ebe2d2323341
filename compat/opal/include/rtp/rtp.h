// RTP data frames: the unit in which media moves through media streams,
// patches and transcoders. A frame is a 12-byte (or longer) RTP header
// followed by the payload, held in one byte array.
#pragma once

#include <ptlib/array.h>
#include <ptlib/lists.h>

class RTP_DataFrame : public PBYTEArray {
  PCLASSINFO(RTP_DataFrame, PBYTEArray)

 public:
  enum PayloadTypes {
    PCMU = 0,
    FS1016 = 1,
    G721 = 2,
    GSM = 3,
    G7231 = 4,
    DVI4_8k = 5,
    DVI4_16k = 6,
    LPC = 7,
    PCMA = 8,
    G722 = 9,
    L16_Stereo = 10,
    L16_Mono = 11,
    G723 = 12,
    CN = 13,
    MPA = 14,
    G728 = 15,
    DVI4_11k = 16,
    DVI4_22k = 17,
    G729 = 18,
    CiscoCN = 19,
    LastKnownPayloadType,
    DynamicBase = 96,
    MaxPayloadType = 127,
    IllegalPayloadType
  };

  enum { ProtocolVersion = 2, MinHeaderSize = 12 };

  // A frame with room for payloadSize bytes of payload; the payload size is
  // set to that value.
  explicit RTP_DataFrame(PINDEX payloadSize = 2048);

  unsigned GetVersion() const { return (GetByte(0) >> 6) & 3; }
  bool GetExtension() const { return (GetByte(0) & 0x10) != 0; }
  bool GetMarker() const { return (GetByte(1) & 0x80) != 0; }
  void SetMarker(bool m);
  PayloadTypes GetPayloadType() const { return static_cast<PayloadTypes>(GetByte(1) & 0x7f); }
  void SetPayloadType(PayloadTypes t);
  WORD GetSequenceNumber() const;
  void SetSequenceNumber(WORD n);
  DWORD GetTimestamp() const;
  void SetTimestamp(DWORD t);
  DWORD GetSyncSource() const;
  void SetSyncSource(DWORD s);
  PINDEX GetContribSrcCount() const { return GetByte(0) & 0x0f; }

  PINDEX GetHeaderSize() const { return MinHeaderSize + 4 * GetContribSrcCount(); }
  PINDEX GetPayloadSize() const { return m_payloadSize; }
  // Sets the payload size; growing keeps the bytes already there.
  bool SetPayloadSize(PINDEX sz);
  BYTE* GetPayloadPtr() { return GetPointer(GetHeaderSize() + m_payloadSize) + GetHeaderSize(); }
  const BYTE* GetPayloadPtr() const { return static_cast<const BYTE*>(*this) + GetHeaderSize(); }

  PObject* Clone() const override { return new RTP_DataFrame(*this); }
  void PrintOn(std::ostream& strm) const override;

 private:
  BYTE GetByte(PINDEX i) const { return static_cast<const BYTE*>(*this)[i]; }

  PINDEX m_payloadSize;
};

// An owning list of frames (a transcoder's output may be several frames).
class RTP_DataFrameList : public PList<RTP_DataFrame> {
  PCLASSINFO(RTP_DataFrameList, PList<RTP_DataFrame>)
};
