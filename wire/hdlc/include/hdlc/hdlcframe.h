// One HDLC frame of the panel data link (extended, modulo-128 asynchronous
// balanced mode) and the locked list the link keeps frames in.
//
// On the byte stream a frame is: flag 0x7E, address (1 command, 3
// response), one control byte (U) or two (I and S), the information field
// (I only), the FCS-16 of RFC 1662 least significant byte first, and a
// closing flag. Between the flags every 0x7E is sent as 0x7D 0x5E and every
// 0x7D as 0x7D 0x5D; no other byte is escaped.
//
// This code has no thread and no framer: a frame's retransmission timer
// wakes whatever sent it through HdlcFrameSender, so a threaded link and a
// scheduler-driven one share it.
#pragma once

#include <basekit/fcTimer.h>

#include <ptlib/lists.h>
#include <ptlib/mutex.h>
#include <ptlib/object.h>
#include <ptlib/ptime.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace hdlc {

constexpr uint8_t Flag = 0x7E;
constexpr uint8_t Escape = 0x7D;
constexpr uint8_t EscapeBit = 0x20;
constexpr uint8_t AddressCommand = 1;
constexpr uint8_t AddressResponse = 3;
constexpr uint8_t KindS = 1;
constexpr uint8_t KindI = 2;
constexpr uint8_t KindU = 3;
constexpr uint8_t FunctionRR = 0x00;
constexpr uint8_t FunctionSREJ = 0x04;
constexpr uint8_t FunctionSABME = 0x6F;
constexpr uint8_t FunctionUA = 0x63;
constexpr uint8_t UPollFinal = 0x10;
constexpr unsigned Modulus = 128;
/// Frame lengths with both flags: I-frame 7 + information, S 7, U 6.
constexpr size_t IFrameOverhead = 7;
/// Stuffed I-frame length at worst before its information field: both
/// flags, the address (1 or 3, never escaped), and both control and both
/// FCS bytes counted as escaped.
constexpr size_t IFrameWorstCaseOverhead = 11;
constexpr uint16_t FcsInitial = 0xFFFF;

/// FCS-16 (reflected polynomial 0x8408, initial 0xFFFF, complemented).
uint16_t Fcs16(const uint8_t* data, size_t length);
/// The running CRC without the final complement (for incremental use).
uint16_t Crc16Update(uint16_t crc, const uint8_t* data, size_t length);
/// Bytes the stuffed form of data takes (each 0x7E and 0x7D doubles).
size_t StuffedLength(const uint8_t* data, size_t length);
/// The longest an I-frame carrying this information field can be once
/// stuffed, whatever its control bytes and FCS turn out to be.
size_t IFrameWorstCaseSize(const uint8_t* information, size_t length);

}  // namespace hdlc

class CHdlcFrame;

// What sent a frame: woken when the frame's retransmission timer expires.
// Called on the scheduler's thread; it must only set flags and wake.
class HdlcFrameSender {
 public:
  virtual ~HdlcFrameSender() = default;
  virtual void WakeForResend() = 0;
};

class CHdlcFrame : public PObject {
  PCLASSINFO(CHdlcFrame, PObject);

 public:
  static constexpr unsigned DefaultTimeoutMs = 500;

  /// A received frame: the unstuffed bytes found between two flags.
  CHdlcFrame(const BYTE* bytes, PINDEX length);
  /// An I-frame (control bytes 0) around a copy of the information field.
  CHdlcFrame(BYTE address, const BYTE* information, PINDEX length);
  /// An S-frame (kind 1) or U-frame (kind 3) with the given function code.
  CHdlcFrame(BYTE kind, BYTE address, BYTE function);
  ~CHdlcFrame() override;
  CHdlcFrame(const CHdlcFrame&) = delete;
  CHdlcFrame& operator=(const CHdlcFrame&) = delete;

  /// 1 S, 2 I, 3 U (3 for a frame without bytes).
  BYTE GetFrameType() const;
  BYTE GetAddress() const;
  /// S: control byte & 0x0C; U: control byte without P/F; I: 255.
  BYTE GetFunction() const;
  BYTE GetSendSequence() const;
  BYTE GetAckSequence() const;
  bool GetPollFinal() const;
  const BYTE* GetPayload() const;
  PINDEX GetPayloadSize() const;
  /// A received frame's FCS matches, and the frame is long enough for its
  /// kind (4 bytes between the flags, 5 for I and S). No other accessor but
  /// Print is used on a frame that fails this.
  bool CheckFCS() const;

  void SetSendSequence(BYTE n);
  void SetAckSequence(BYTE n);
  void SetPollFinal(bool on);

  /// Writes the FCS and stuffs the frame; the stuffed bytes stay valid
  /// until the next Encode. The FCS covers every byte between the opening
  /// flag and the FCS, however few. False only for a frame too short to
  /// hold the FCS (fewer than two bytes between the flags).
  bool Encode(const BYTE*& bytes, PINDEX& length);
  PINDEX GetLength() const { return PINDEX(m_plain.size()); }
  /// The plain bytes, both flags included.
  const BYTE* GetBytes() const { return m_plain.data(); }

  /// Records the sender, clears the resend flag and, unless this is an
  /// S-frame, starts the one-shot retransmission timer.
  void StartTimer(HdlcFrameSender* sender, const PTimeInterval& timeout = PTimeInterval(DefaultTimeoutMs));
  /// The retransmission timer's notifier target.
  virtual void OnTransmissionTimeout();
  /// Stops the timer and marks the frame due now.
  void ForceResend();
  bool IsResendNeeded() const { return m_resend.load(); }
  bool IsTimerRunning() const;

  /// Logs the frame's fields (never its information bytes) at log level
  /// 2^level when the trace level is at least level.
  void Print(unsigned level) const;

 private:
  PDECLARE_NOTIFIER(FCTimer, CHdlcFrame, OnTimer);
  bool Has(size_t n) const { return m_plain.size() >= n; }

  std::vector<BYTE> m_plain;  // both flags included
  std::vector<BYTE> m_stuffed;
  mutable PMutex m_printMutex;
  std::unique_ptr<FCTimer> m_timer;  // made on the first StartTimer
  std::atomic<HdlcFrameSender*> m_sender{nullptr};
  std::atomic<bool> m_resend{false};
};

// Frames in order, each operation under the list's own mutex. The list does
// not own its frames while in use; destroying it deletes those still in it.
class CHdlcFrameList : public PList<CHdlcFrame> {
  PCLASSINFO(CHdlcFrameList, PList<CHdlcFrame>);

 public:
  CHdlcFrameList();
  ~CHdlcFrameList() override;

  /// A null frame is ignored.
  void Append(CHdlcFrame* frame);
  void InsertAt(PINDEX index, CHdlcFrame* frame);
  /// The head, or null when the list is empty.
  CHdlcFrame* RemoveFirstFrame();
  PINDEX GetSize() const;
  /// Deletes every frame in the list.
  void DeleteAll();

  /// For element access by index while holding the list.
  void Lock() const TSA_ACQUIRE(m_mutex) { m_mutex.Wait(); }
  void Unlock() const TSA_RELEASE(m_mutex) { m_mutex.Signal(); }

 private:
  mutable PMutex m_mutex;
};
