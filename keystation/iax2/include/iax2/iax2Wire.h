// Byte-level building blocks of the IAX2 variant: header layout, subclass
// compression, name tables, codec bits, the date element.
// Everything here works on plain bytes and standard types, so the frame
// classes, the fuzz targets and the benchmarks share one implementation.
#pragma once

#include <message/frameWire.h>
#include <message/ivpData.h>
#include <message/wireBytes.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace iax2wire {

constexpr size_t kBufferCapacity = framewire::kMaxDatagram;  ///< pool buffer size, largest datagram
constexpr size_t kFullHeaderSize = framewire::kFullHeaderSize;
static_assert(kFullHeaderSize == size_t(IVPData::FullFrameHeaderSize));
constexpr size_t kAudioMiniHeaderSize = 7;
constexpr size_t kVideoMiniHeaderSize = 9;
constexpr int kUnknownCallNumber = 0x7FFF;

/// Frame types (byte 12 of a full frame).
enum FrameType : unsigned {
  undefType = 0,
  dtmfType = 1,
  voiceType = 2,
  videoType = 3,
  controlType = 4,
  nullType = 5,
  iax2ProtocolType = 6,
  textType = 7,
  imageType = 8,
  htmlType = 9,
  cngType = 10,
  numFrameTypes = 11
};

/// Protocol subclasses (type 6).
enum ProtocolSubclass : int {
  cmdNew = 1,
  cmdPing,
  cmdPong,
  cmdAck,
  cmdHangup,
  cmdReject,
  cmdAccept,
  cmdAuthReq,
  cmdAuthRep,
  cmdInval,
  cmdLagRq,
  cmdLagRp,
  cmdRegReq,
  cmdRegAuth,
  cmdRegAck,
  cmdRegRej,
  cmdRegRel,
  cmdVnak,
  cmdDpReq,
  cmdDpRep,
  cmdDial,
  cmdTxreq,
  cmdTxcnt,
  cmdTxacc,
  cmdTxready,
  cmdTxrel,
  cmdTxrej,
  cmdQuelch,
  cmdUnquelch,
  cmdPoke,
  cmdPage,
  cmdMwi,
  cmdUnsupport,
  cmdTransfer,
  cmdProvision,
  cmdFwDownl,
  cmdFwData
};

/// Session-control subclasses (type 4).
enum ControlSubclass : int {
  ctlHangup = 1,
  ctlRing,
  ctlRinging,
  ctlAnswer,
  ctlBusy,
  ctlTkoffhk,
  ctlOffhook,
  ctlCongestion,
  ctlFlashhook,
  ctlWink,
  ctlOption,
  ctlKeyRadio,
  ctlUnkeyRadio,
  ctlCallProgress,
  ctlCallProceeding,
  ctlPauseMedia = 16,
  ctlResumeMedia = 17,
  ctlStopSounds = 255
};

/// Text frames (type 7): subclass 0 is plain text, 1 carries panel data.
constexpr int textSubclassText = 0;
constexpr int textSubclassData = 1;

// ---- subclass compression (byte 13) -------------------------------------
uint8_t CompressSubClass(int32_t subclass);
int32_t UncompressSubClass(uint8_t byte);

// ---- names -----------------------------------------------------------------
/// The two names of a protocol command (type 6): the frame printer's
/// ("regreq") and the one the call processors' traces use ("cmdRegReq").
struct ProtocolCommandName {
  const char* wire;
  const char* trace;
};
/// The names of a protocol command; null for a code outside cmdNew..cmdFwData.
const ProtocolCommandName* FindProtocolCommandName(int subclass);

std::string FrameTypeName(unsigned type);  ///< padded to ten characters
std::string ProtocolSubclassName(int subclass);
std::string ControlSubclassName(int subclass);
std::string DtmfSubclassName(int subclass);
std::string VideoSubclassName(int subclass);
/// Subclass name of a full frame of the given type, as the frame classes print it.
std::string SubClassName(unsigned type, int subclass);

// ---- codec bits -------------------------------------------------------------
std::string GetCodecName(uint32_t bit);
std::string GetOpalNameOfCodec(uint32_t bit);
/// Bit of a media-format name (first matching substring wins; case-sensitive);
/// 0 when the name contains none of them.
uint32_t GetCodecBitValue(const std::string& formatName);

// ---- full-frame header ------------------------------------------------------
struct FullHeader {
  uint16_t sourceCall = 0;  ///< 15 bits
  uint16_t destCall = 0;  ///< 15 bits
  bool retransmitted = false;  ///< R bit
  uint32_t timestamp = 0;
  uint8_t outSeqNo = 0;
  uint8_t inSeqNo = 0;
  uint8_t frameType = 0;
  int32_t subclass = 0;
};

enum class HeaderResult { ok, tooShort, sourceMismatch, badFrameType };

/// Writes the 14-byte header; false when the writer has no room.
bool WriteFullHeader(WireWriter& w, const FullHeader& h);
/// Reads and checks a 14-byte header (F bit, bytes 4-5 repeating bytes 0-1,
/// frame type 1 to 10). Every field is filled once the 14 bytes are there,
/// also when the check fails.
[[nodiscard]] HeaderResult ReadFullHeader(WireReader& r, FullHeader& h);

// ---- audio framing (elements 41 and 29) -------------------------------------
/// Element 41 carries the clock rate low byte first (its value, read high
/// byte first, is the rate with its bytes swapped). Element 29 carries three
/// 16-bit numbers low byte first; bytes after them are ignored.
struct Framing {
  uint16_t maxFrameSize = 0;
  uint16_t frameTime = 0;
  uint16_t framesPerPacket = 0;
};
constexpr size_t kFramingSize = 6;
[[nodiscard]] bool ReadFraming(WireReader& r, Framing& f);
[[nodiscard]] bool WriteFraming(WireWriter& w, const Framing& f);

// ---- date and time element (code 31) ----------------------------------------
/// Packs local-time fields: bits 0-4 seconds/2, 5-10 minutes, 11-15 hours,
/// 16-20 day, 21-24 month (1-12), 25-31 years since 2000 (modulo 128).
uint32_t PackDateTime(int year, int month, int day, int hour, int minute, int second);
struct DateTimeFields {
  int year, month, day, hour, minute, second;
};
DateTimeFields UnpackDateTime(uint32_t value);

// ---- helpers ----------------------------------------------------------------
/// Hex dump "xx xx ..." of at most maxBytes bytes.
std::string HexDump(const uint8_t* data, size_t size, size_t maxBytes = 64);

}  // namespace iax2wire
