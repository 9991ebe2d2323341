// Mini frames: audio (7-byte header) and video (9-byte header) with up to 15
// XOR redundancy blocks, and the recovery of lost frames from them.
//
// Audio layout: 0-1 source call number, 2 counter, 3 high nibble block count,
// 3-4 low 12 bits L = 2 + media bytes, 5-6 timestamp, 7.. media, then blocks.
// Block i of frame N: 12-bit A = 2 + media length of N-i, 12-bit B = 2 + media
// length of N-2i, 16-bit timestamp XOR, then max(A,B)-2 bytes of XORed media.
#pragma once

#include <iax2/iax2Frame.h>

class XambIAX2MiniFrame : public XambIAX2Frame {
  PCLASSINFO(XambIAX2MiniFrame, XambIAX2Frame);

 public:
  static constexpr int MaxBlocks = 15;

  /// A frame to be sent, with redundancy blocks from the history (newest
  /// first; history may be null). Blocks that would not fit the frame
  /// buffer, with room left for encryption, are left out from the highest
  /// number down (the block count in the header says how many follow).
  XambIAX2MiniFrame(XambIAX2FrameProcessor* processor, const PBYTEArray& media, bool isAudio, DWORD timeStamp,
                    const PBYTEArray* const* history, const WORD* historyTimestamps, int historyLength);
  /// A rebuilt frame without blocks.
  XambIAX2MiniFrame(XambIAX2FrameEndpoint* endpoint, const PBYTEArray& media, bool isAudio, BYTE counter,
                    DWORD timeStamp);
  /// From a received generic frame (takes it over).
  explicit XambIAX2MiniFrame(XambIAX2Frame* srcFrame);

  bool ProcessNetworkPacket() override;
  bool WriteHeader() override;
  PINDEX GetClearPrefixLength() const override { return isAudio ? 2 : 4; }
  virtual void PrepareMiniHeader(XambIAX2FrameProcessor* processor);
  void PrintOn(std::ostream& strm) const override;

  /// Counter byte; 0xFFFF for a frame of 6 bytes or fewer.
  int GetFrameCounter() const;
  int GetRedundancyCount() const;
  /// L; 0 when the frame is shorter than 7 bytes or L points past the frame.
  int GetMiniLength() const;
  const BYTE* GetTimeStampPointer() const;
  PINDEX GetMediaDataSize() const;
  const BYTE* GetMediaDataPointer() const;
  const BYTE* GetRedundancyBlock(int i) const;
  int GetRedundancyFirstLength(int i) const;
  int GetRedundancySecondLength(int i) const;
  /// The 16-bit timestamp carried in the header.
  WORD GetMiniTimeStamp() const;

  /// Writes the body from position on; returns the body size (0 on failure).
  PINDEX BuildDataBodyWithRedundancy(PINDEX position, const PBYTEArray& media, WORD timeStamp, BYTE counter,
                                     const PBYTEArray* const* history, const WORD* historyTimestamps,
                                     int historyLength);

  /// Rebuilds lost frames of a window kept newest first (frames[k] is k
  /// counter steps older than frames[0], null when missing) around the
  /// frame at index that has just arrived. Rebuilt frames go into both
  /// frames and rebuilt (which the caller owns); returns how many.
  static int RecoverLostFrame(XambIAX2MiniFrame** frames, int count, XambIAX2MiniFrame** rebuilt, int maxRebuilt,
                              int index);

  /// Largest mini frame (plain) whose encrypted form fits a frame buffer.
  static PINDEX MaxPlainFrameSize(bool isAudio);

 protected:
  int Base() const { return isVideo ? 2 : 0; }
  struct MiniHeader {
    uint16_t source = 0;
    uint8_t counter = 0;
    uint8_t blocks = 0;
    uint16_t length = 0;  // L: timestamp and media
    uint16_t timeStamp = 0;
  };
  /// Reads the header (after the video frame's zero word); `rest` is left
  /// at the media. False when the frame is shorter than its header.
  bool ReadMiniHeader(MiniHeader& h, WireReader& rest) const;
  /// Parses the block tables once; false when the frame has none usable.
  bool ParseTables() const;

  mutable bool parsed = false;
  mutable bool tablesValid = false;
  mutable int tableBlocks = 0;
  mutable int blockOffsets[MaxBlocks + 1] = {};  // -1: block without lengths
  mutable int blockLengths[2 * MaxBlocks + 1] = {};
};
