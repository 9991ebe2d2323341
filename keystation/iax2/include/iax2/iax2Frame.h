// IAX2 frames: the frame object of every datagram, the full frame with its
// 14-byte header and retransmission state, and the typed full frames.
//
// A frame owns one pooled 1500-byte buffer (IVPData). Every read from the
// buffer is bounds-checked against the length in use; every write against the
// 1500-byte storage, so no frame ever writes past its buffer.
#pragma once

#include <iax2/iax2Ie.h>
#include <iax2/iax2Remote.h>
#include <iax2/iax2Wire.h>

#include <message/ivpData.h>

#include <basekit/fcTimer.h>

#include <ptlib/mutex.h>
#include <ptlib/ptime.h>
#include <ptlib/sockets.h>

#include <atomic>
#include <cstdint>

class EncryptionInfo;
class XambIAX2Frame;
class XambIAX2FullFrame;

/// What a frame needs from the endpoint that owns the socket and the calls.
/// The IAX2 endpoint implements it; tests use a small double.
class XambIAX2FrameEndpoint {
 public:
  virtual ~XambIAX2FrameEndpoint() = default;
  /// True while a connection exists for the frame's call.
  virtual bool ConnectionForFrameIsAlive(const XambIAX2Frame& frame) = 0;
  /// Wakes the transmitter so that it processes its lists. Called from a
  /// frame's retransmission timer callback: it must only signal, never
  /// take a lock that a thread stopping a timer may hold.
  virtual void WakeTransmitter() = 0;
  /// A full frame ran out of retries: clear its call with EndedByOffline
  /// unless the call already has an end reason. The transmitter calls it
  /// on its own thread, holding none of its list locks.
  virtual void ClearCallOfExpiredFrame(PUInt64 ordinalToken, const PString& connectionToken) = 0;
};

/// What frame constructors take from the processor that builds them.
class XambIAX2FrameProcessor {
 public:
  virtual ~XambIAX2FrameProcessor() = default;
  virtual XambIAX2FrameEndpoint* GetFrameEndpoint() = 0;
  /// The call's remote record (local call number as source).
  virtual XambIAX2Remote GetRemoteInfo() const = 0;
  virtual PString GetCallToken() const = 0;
  /// True for a call processor: frame timestamps count from the call's
  /// start tick (GetCallStartTick); other processors use tick 0.
  virtual bool IsCallProcessor() const = 0;
  virtual PTimeInterval GetCallStartTick() const = 0;
  /// The 8-bit audio and video frame counters: the value is used, then incremented.
  virtual BYTE NextAudioFrameCounter() = 0;
  virtual BYTE NextVideoFrameCounter() = 0;
};

class XambIAX2Frame : public PObject {
  PCLASSINFO(XambIAX2Frame, PObject);

 public:
  /// An empty frame for one datagram to be read.
  explicit XambIAX2Frame(XambIAX2FrameEndpoint* endpoint);
  /// Takes over another frame, including its buffer (the other is left without one).
  explicit XambIAX2Frame(XambIAX2Frame* srcFrame);
  ~XambIAX2Frame() override;

  void PrintOn(std::ostream& strm) const override;

  // ---- virtual operations
  virtual bool ProcessNetworkPacket();
  virtual bool IsFullFrame() const { return isFullFrame; }
  virtual bool WriteHeader() { return false; }
  virtual bool TransmitPacket(PUDPSocket& socket);
  virtual DWORD SetFrameTimeStamp(const PTimeInterval& callStartTick);
  virtual bool NeedsLiveCall() const { return true; }
  virtual void PrepareHeader(XambIAX2FrameProcessor* /*processor*/) {}
  virtual PINDEX GetClearPrefixLength() const;

  // ---- datagram in and out
  bool ReadNetworkPacket(PUDPSocket& socket);
  /// Fills the frame with a datagram read elsewhere (at most 1500 bytes kept).
  bool SetNetworkPacket(const BYTE* bytes, PINDEX size, const PIPSocket::Address& addr, WORD port);
  /// A new full or mini frame that took over this frame and parsed its
  /// header, or null; this frame is left without a buffer either way.
  XambIAX2Frame* BuildAppropriateFrameType();

  // ---- tokens and time
  PString GetConnectionToken();
  void StoreOrdinalToken();
  PUInt64 GetOrdinalToken() const { return ordinalToken; }
  DWORD CalcTimeStamp(const PTimeInterval& startTick);
  void SetTimeStampHighWord(DWORD value);
  DWORD GetTimeStamp() const { return timeStamp; }
  void SetPresetTimeStamp(int ts) { presetTimeStamp = ts; }
  const PTime& GetCreationTime() const { return creationTime; }
  void SetCreationTime(const PTime& t) { creationTime = t; }
  /// Marks a frame whose call was found live by the processor that built
  /// it, just before: TransmitPacket then sends it without asking the
  /// endpoint whether the call is still live.
  void SetCallCheckedLive() { callCheckedLive = true; }

  // ---- accessors
  int GetFrameId() const { return frameId; }
  unsigned GetFrameType() const { return frameType; }
  bool IsVideo() const { return isVideo; }
  bool IsAudio() const { return isAudio; }
  bool CanRetransmitFrame() const { return canRetransmit; }
  XambIAX2FrameEndpoint* GetEndpoint() const { return endpoint; }
  const XambIAX2Remote& GetRemoteInfo() const { return remote; }
  XambIAX2Remote& GetRemoteInfo() { return remote; }
  PIPSocket::Address GetRemoteAddress() const { return remote.RemoteAddress(); }
  /// Length in use of the buffer (0 without a buffer).
  PINDEX GetSize() const;
  /// The bytes in use (null without a buffer).
  const BYTE* GetDataPointer() const;
  bool HasBuffer() const { return data != nullptr; }
  IVPData* GetBuffer() { return data; }

  // ---- encryption
  bool EncryptContents(const EncryptionInfo* info);
  bool DecryptInPlace(const EncryptionInfo* info);
  XambIAX2Frame* DecryptAndBuildFrame(const EncryptionInfo* info);
  bool IsEncryptedFullFrame() const;
  /// The first candidate key text that decrypts this received full frame,
  /// as a new EncryptionInfo the caller owns; null when none does.
  EncryptionInfo* FindMatchingEncryptionKey(const PStringArray& candidates) const;
  bool EncryptInto(const EncryptionInfo* info, IVPData* buffer) const;
  bool DecryptInto(const EncryptionInfo* info, IVPData* buffer) const;

  /// Received datagrams dropped as malformed (short header, bad repeated
  /// call number or frame type, failed decryption, damaged element list),
  /// process-wide since start.
  static uint64_t GetMalformedCount();

  /// False when a constructor could not build the frame (its body does not
  /// fit a frame buffer). Such a frame is refused by TransmitPacket.
  bool IsBuildOk() const { return buildOk; }

  /// Printable dump of the frame's bytes that never shows credentials:
  /// the values of the password, MD5 result and media key elements are
  /// masked, and the body of a text/data frame is not shown.
  PString SafeHexDump() const;

 protected:
  friend class XambIAX2MiniFrame;
  /// Next value of the process-wide frame-id counter.
  static int NextFrameId();
  /// Counts a received datagram dropped as malformed.
  static void CountMalformed();

  /// A reader over the bytes in use (nothing without a buffer).
  WireReader Reader() const;
  /// A writer over the buffer from `position`, never past `limit` bytes
  /// (the whole buffer by default). Commit makes the frame's bytes end where
  /// the writer stopped; false (frame unchanged) when a write failed.
  WireWriter Writer(size_t position, size_t limit = IVPData::Capacity);
  bool Commit(const WireWriter& writer);
  /// Logs at level 64 each byte a reader took since position `from`.
  void LogBytesRead(const WireReader& reader, size_t from) const;
  /// The encrypted or decrypted form of the frame's bytes, written to out
  /// (capacity bytes); outSize gets its size. False when there is no key or
  /// buffer, the form does not fit, or (decrypting) the bytes are no frame.
  bool EncryptBytes(const EncryptionInfo* info, uint8_t* out, size_t capacity, size_t& outSize) const;
  bool DecryptBytes(const EncryptionInfo* info, uint8_t* out, size_t capacity, size_t& outSize) const;
  /// Replaces the frame's bytes by their encrypted or decrypted form, in the
  /// same buffer; false (bytes kept) when there are none or the transform
  /// fails. bufferLock is held.
  typedef bool (XambIAX2Frame::*Transform)(const EncryptionInfo* info, uint8_t* out, size_t capacity,
                                           size_t& outSize) const;
  bool TransformContentsLocked(const EncryptionInfo* info, Transform transform);

  XambIAX2FrameEndpoint* endpoint;
  IVPData* data;
  mutable PMutex bufferLock;
  XambIAX2Remote remote;
  unsigned frameType = 0;
  bool isFullFrame = false;
  bool isVideo = false;
  bool isAudio = false;
  DWORD timeStamp = 0;
  int frameId;
  bool canRetransmit = false;
  PString connectionToken;
  PUInt64 ordinalToken = 0;
  int presetTimeStamp = 0;
  PTime creationTime;
  bool buildOk = true;
  bool callCheckedLive = false;
};

/// What a retransmission timeout led to (see XambIAX2FullFrame::ProcessTimeout).
enum class XambIAX2TimeoutResult { none, resend, expired };

class XambIAX2FullFrame : public XambIAX2Frame {
  PCLASSINFO(XambIAX2FullFrame, XambIAX2Frame);

 public:
  /// An empty full frame to be sent.
  explicit XambIAX2FullFrame(XambIAX2FrameEndpoint* endpoint);
  /// A full frame from a received generic frame (takes it over).
  explicit XambIAX2FullFrame(XambIAX2Frame* srcFrame);
  /// Used by the typed classes: takes over a received full frame with its
  /// subclass, sequence numbers, retry state and flags.
  explicit XambIAX2FullFrame(XambIAX2FullFrame* srcFrame);
  ~XambIAX2FullFrame() override;

  void PrintOn(std::ostream& strm) const override;

  bool ProcessNetworkPacket() override;
  bool WriteHeader() override;
  bool TransmitPacket(PUDPSocket& socket) override;
  bool NeedsLiveCall() const override { return callMustBeActive; }
  void PrepareHeader(XambIAX2FrameProcessor* processor) override;
  PINDEX GetClearPrefixLength() const override { return 4; }

  virtual PString GetSubClassName() const;
  virtual PINDEX GetMediaDataSize() const;
  virtual const BYTE* GetMediaDataPointer() const;
  virtual bool HasInformationElements() const { return false; }
  virtual unsigned GetFullFrameType() const { return 0; }
  /// Notifier of the retransmission timer: runs on the scheduler's thread
  /// and only marks the frame as timed out and wakes the transmitter.
  virtual void OnTransmissionTimeout(FCTimer& timer, INT value);

  // ---- header fields and sequence numbers
  int GetSubClass() const { return subClass; }
  void SetSubClass(int s) { subClass = s; }
  XambIAX2SequenceNumbers& GetSequenceInfo() { return sequence; }
  const XambIAX2SequenceNumbers& GetSequenceInfo() const { return sequence; }
  void ModifyFrameHeaderSequenceNumbers(int inSeqNo, int outSeqNo);
  void ModifyFrameTimeStamp(DWORD newTimeStamp);

  // ---- state
  void MarkDeleteNow();
  void MarkAsResent();
  void MarkVnakSendNow() { sendFrameNow = true; }
  bool IsAckFrame() const { return isAckFrame; }
  bool DeleteFrameNow() const { return deleteFrameNow; }
  bool SendFrameNow() const { return sendFrameNow; }
  bool IsPacketResent() const { return packetResent; }
  bool InTimeoutHandler() const { return inTimeoutHandler.load(); }
  int GetRetriesLeft() const { return retries; }
  PTimeInterval GetRetryDelay() const { return retryDelay; }
  bool IsTimerRunning() const { return transmissionTimer.IsRunning(); }
  /// True while a timeout is recorded and not yet processed.
  bool HasTimedOut() const { return timedOut.load(); }

  /// Applies a recorded timeout (called by the frame list under its lock,
  /// on the transmitter's thread): longer delay, R bit for the next send,
  /// one try used (never for a LAGRQ); marks the frame for resending, or
  /// dead when its tries are spent (expired: its call must be cleared).
  XambIAX2TimeoutResult ProcessTimeout();
  /// True when the frame died because its tries ran out and its call has
  /// not been cleared for it yet.
  bool NeedsCallClearing() const { return callClearPending; }
  /// Clears the call of a frame whose tries ran out, through the endpoint.
  /// Call without holding any frame-list lock.
  void ClearCallAfterExpiry();

  PString GetFrameTypeName() const;
  bool IsNewFrame() const { return IsProtocol(iax2wire::cmdNew); }
  bool IsPingFrame() const { return IsProtocol(iax2wire::cmdPing); }
  bool IsPongFrame() const { return IsProtocol(iax2wire::cmdPong); }
  bool IsLagRqFrame() const { return IsProtocol(iax2wire::cmdLagRq); }
  bool IsLagRpFrame() const { return IsProtocol(iax2wire::cmdLagRp); }

  // ---- process-wide retry settings
  /// Retry budget: the network time-out in seconds × 1000 / 2000, at least 1.
  static void SetNetworkTimeout(int seconds);
  static void SetRetryBudget(int tries) { retryBudget = tries; }
  static int GetRetryBudget() { return retryBudget; }
  /// First and largest retry delay (500 ms and 2000 ms by default).
  static void SetRetryDelays(const PTimeInterval& minimum, const PTimeInterval& maximum);
  /// Largest plain frame whose encrypted form still fits a frame buffer.
  static constexpr PINDEX MaxPlainFrameSize = IVPData::MaxPlainFullFrameSize;

 protected:
  bool IsProtocol(int sub) const { return frameType == iax2wire::iax2ProtocolType && subClass == sub; }
  void InitialiseFullFrame();
  /// Appends body bytes after the header; false (nothing added) when the
  /// frame would exceed MaxPlainFrameSize.
  bool AppendBody(const BYTE* bytes, PINDEX n);

  int subClass = 0;
  FCTimer transmissionTimer;
  PTimeInterval retryDelay;
  int retries = 0;
  XambIAX2SequenceNumbers sequence;
  bool sendFrameNow = false;
  bool deleteFrameNow = false;
  bool packetResent = false;
  bool callMustBeActive = true;
  bool isAckFrame = false;
  std::atomic<bool> inTimeoutHandler{false};
  std::atomic<bool> timedOut{false};
  bool callClearPending = false;

  static std::atomic<int> retryBudget;
  static std::atomic<PInt64> minRetryDelayMs;
  static std::atomic<PInt64> maxRetryDelayMs;
};

class XambIAX2FullFrameDtmf : public XambIAX2FullFrame {
  PCLASSINFO(XambIAX2FullFrameDtmf, XambIAX2FullFrame);

 public:
  explicit XambIAX2FullFrameDtmf(XambIAX2FullFrame* srcFrame) : XambIAX2FullFrame(srcFrame) {}
  XambIAX2FullFrameDtmf(XambIAX2FrameProcessor* processor, char digit);
  unsigned GetFullFrameType() const override { return iax2wire::dtmfType; }
};

class XambIAX2FullFrameVideo : public XambIAX2FullFrame {
  PCLASSINFO(XambIAX2FullFrameVideo, XambIAX2FullFrame);

 public:
  explicit XambIAX2FullFrameVideo(XambIAX2FullFrame* srcFrame) : XambIAX2FullFrame(srcFrame) {}
  unsigned GetFullFrameType() const override { return iax2wire::videoType; }
};

class XambIAX2FullFrameSessionControl : public XambIAX2FullFrame {
  PCLASSINFO(XambIAX2FullFrameSessionControl, XambIAX2FullFrame);

 public:
  explicit XambIAX2FullFrameSessionControl(XambIAX2FullFrame* srcFrame) : XambIAX2FullFrame(srcFrame) {}
  XambIAX2FullFrameSessionControl(XambIAX2FrameProcessor* processor, int subclass);
  unsigned GetFullFrameType() const override { return iax2wire::controlType; }
};

class XambIAX2FullFrameNull : public XambIAX2FullFrame {
  PCLASSINFO(XambIAX2FullFrameNull, XambIAX2FullFrame);

 public:
  explicit XambIAX2FullFrameNull(XambIAX2FullFrame* srcFrame) : XambIAX2FullFrame(srcFrame) {}
  unsigned GetFullFrameType() const override { return iax2wire::nullType; }
};

class XambIAX2FullFrameProtocol : public XambIAX2FullFrame {
  PCLASSINFO(XambIAX2FullFrameProtocol, XambIAX2FullFrame);

 public:
  /// From a received full frame: reads its element list.
  explicit XambIAX2FullFrameProtocol(XambIAX2FullFrame* srcFrame);
  XambIAX2FullFrameProtocol(XambIAX2FrameProcessor* processor, int subclass, bool connectionNotRequired = false);
  /// A reply: takes the timestamp of the frame replied to; an ack echoes
  /// its in sequence number as its own out number.
  XambIAX2FullFrameProtocol(XambIAX2FrameProcessor* processor, int subclass, XambIAX2FullFrame* repliedFrame,
                            bool connectionNotRequired = false);

  unsigned GetFullFrameType() const override { return iax2wire::iax2ProtocolType; }
  bool HasInformationElements() const override { return ieElements.GetSize() > 0; }

  /// Appends an element to the list (the list owns it).
  void AppendIe(XambIAX2Ie* ie)
  {
    if (ie != nullptr)
      ieElements.Append(ie);
  }
  /// Writes the list after the header; false (frame unchanged) when the
  /// elements do not fit a frame buffer.
  bool WriteIeAsBinaryData();
  bool ReadInformationElements();
  void GetRemoteCapability(unsigned int& capability, unsigned int& preferred) const;
  void CopyDataFromIeListTo(XambIAX2IeData& ieData) const;
  XambIAX2IeList& GetIeList() { return ieElements; }
  const XambIAX2IeList& GetIeList() const { return ieElements; }

  static PString GetCodecName(uint32_t bit);
  static PString GetOpalNameOfCodec(uint32_t bit);
  static uint32_t GetCodecBitValue(const PString& formatName);
  static PString GetCodecNameString(WORD value);

 protected:
  XambIAX2IeList ieElements;
};

class XambIAX2FullFrameText : public XambIAX2FullFrame {
  PCLASSINFO(XambIAX2FullFrameText, XambIAX2FullFrame);

 public:
  explicit XambIAX2FullFrameText(XambIAX2FullFrame* srcFrame) : XambIAX2FullFrame(srcFrame) {}
  /// Text after the header, without terminator; IsBuildOk() is false when
  /// the text does not fit a frame buffer.
  XambIAX2FullFrameText(XambIAX2FrameProcessor* processor, const PString& text);
  unsigned GetFullFrameType() const override { return iax2wire::textType; }
  PString GetTextString() const { return internalText; }

 protected:
  PString internalText;
};

class XambIAX2FullFrameData : public XambIAX2FullFrame {
  PCLASSINFO(XambIAX2FullFrameData, XambIAX2FullFrame);

 public:
  explicit XambIAX2FullFrameData(XambIAX2FullFrame* srcFrame);
  /// Panel data after the header; IsBuildOk() is false when the data does
  /// not fit a frame buffer.
  XambIAX2FullFrameData(XambIAX2FrameProcessor* processor, const PBYTEArray& rawData, DWORD timeStampValue);
  ~XambIAX2FullFrameData() override;
  unsigned GetFullFrameType() const override { return iax2wire::textType; }
  /// Largest panel-data payload one frame carries.
  static constexpr PINDEX MaxPayloadSize = IVPData::MaxDataPayloadSize;
};

class XambIAX2FullFrameCng : public XambIAX2FullFrame {
  PCLASSINFO(XambIAX2FullFrameCng, XambIAX2FullFrame);

 public:
  explicit XambIAX2FullFrameCng(XambIAX2FullFrame* srcFrame) : XambIAX2FullFrame(srcFrame) {}
  unsigned GetFullFrameType() const override { return iax2wire::cngType; }
  virtual int GetCngSubClass() const { return subClass; }
};
