// Media streams: one direction of one media session of a connection. A
// source stream is read by its media patch; a sink stream is written by the
// patch of the other party's source.
//
// Ownership: the connection owns its streams; a source stream owns its patch
// (created by the manager's CreateMediaPatch) and deletes it when it closes.
// Closing a sink removes it from its patch; closing a source stops its patch
// and detaches every sink from it.
#pragma once

#include <opal/mediafmt.h>
#include <ptlib/channel.h>
#include <ptlib/mutex.h>
#include <rtp/rtp.h>

#include <atomic>
#include <memory>

class OpalMediaPatch;

class OpalMediaStream : public PObject {
  PCLASSINFO(OpalMediaStream, PObject)

 protected:
  OpalMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource);

 public:
  // Closes the stream if that was not done.
  ~OpalMediaStream() override;
  OpalMediaStream(const OpalMediaStream&) = delete;
  OpalMediaStream& operator=(const OpalMediaStream&) = delete;

  void PrintOn(std::ostream& strm) const override;  // "source"/"sink", session and format

  // The format copied at construction (or set by UpdateMediaFormat before the stream runs).
  virtual OpalMediaFormat GetMediaFormat() const;
  virtual bool UpdateMediaFormat(const OpalMediaFormat& mediaFormat);

  virtual bool Open();
  // A source starts its patch thread; a sink has nothing to start.
  virtual bool Start();
  // Closes the stream and unlinks it from its patch (see the file comment).
  virtual bool Close();
  virtual bool IsOpen() const { return isOpen; }

  // Reads one frame: ReadData into the payload (data size bytes), with the
  // stream's timestamp and marker.
  virtual bool ReadPacket(RTP_DataFrame& packet);
  // Writes a frame's payload through WriteData; an empty payload becomes one
  // WriteData(nullptr, 0) call.
  virtual bool WritePacket(RTP_DataFrame& packet);
  // The base cannot move data; derived streams override these.
  virtual bool ReadData(BYTE* data, PINDEX size, PINDEX& length);
  virtual bool WriteData(const BYTE* data, PINDEX length, PINDEX& written);

  virtual bool SetDataSize(PINDEX dataSize);
  PINDEX GetDataSize() const { return defaultDataSize; }

  // True when reads or writes take real time (a device), so the patch needs no pacing.
  virtual bool IsSynchronous() const = 0;
  virtual bool RequiresPatchThread() const { return true; }
  virtual void EnableJitterBuffer() const {}

  virtual void SetPaused(bool pause) { paused = pause; }
  bool IsPaused() const { return paused; }

  bool IsSource() const { return isSource; }
  bool IsSink() const { return !isSource; }
  unsigned GetSessionID() const { return sessionID; }

  DWORD GetTimestamp() const { return timestamp; }
  void SetTimestamp(DWORD ts) { timestamp = ts; }
  bool GetMarker() const { return marker; }
  void SetMarker(bool m) { marker = m; }

  // The patch this stream belongs to (its own for a source), or nullptr.
  OpalMediaPatch* GetPatch() const;
  // Used by the patch machinery: links the stream to a patch.
  virtual bool SetPatch(OpalMediaPatch* patch);
  // Unlinks it again (only when it is linked to that patch).
  virtual void RemovePatch(OpalMediaPatch* patch);

 protected:
  OpalMediaFormat mediaFormat TSA_GUARDED_BY(formatMutex);
  unsigned sessionID;
  bool isSource;
  std::atomic<bool> isOpen{false};
  std::atomic<bool> paused{false};
  std::atomic<PINDEX> defaultDataSize;
  DWORD timestamp = 0;
  bool marker = true;
  WORD sequenceNumber = 0;
  mutable PMutex formatMutex;  // guards mediaFormat

  // What ReadPacket stamps each frame with, taken from the format whenever
  // it is set: a read looks up no format options.
  struct ReadStamping {
    RTP_DataFrame::PayloadTypes payloadType = RTP_DataFrame::MaxPayloadType;
    PINDEX frameSize = 0;
    DWORD frameTime = 0;
  };
  static ReadStamping StampingOf(const OpalMediaFormat& format);
  ReadStamping readStamping TSA_GUARDED_BY(formatMutex);

 private:
  friend class OpalMediaPatch;
  OpalMediaPatch* mediaPatch = nullptr;  // guarded by the patch link lock (see patch.cxx)
};

// A stream that throws away what it is given and reads silence (zero bytes).
class OpalNullMediaStream : public OpalMediaStream {
  PCLASSINFO(OpalNullMediaStream, OpalMediaStream)

 public:
  OpalNullMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource);
  bool ReadData(BYTE* data, PINDEX size, PINDEX& length) override;
  bool WriteData(const BYTE* data, PINDEX length, PINDEX& written) override;
  bool RequiresPatchThread() const override { return false; }
  bool IsSynchronous() const override { return false; }
};

// A stream reading from or writing to a channel.
class OpalRawMediaStream : public OpalMediaStream {
  PCLASSINFO(OpalRawMediaStream, OpalMediaStream)

 protected:
  OpalRawMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource, PChannel* channel,
                     bool autoDelete);

 public:
  ~OpalRawMediaStream() override;

  bool ReadData(BYTE* data, PINDEX size, PINDEX& length) override;
  bool WriteData(const BYTE* data, PINDEX length, PINDEX& written) override;
  // Closes an owned channel (waking a blocked read), then the stream. A
  // channel the stream does not own is left open.
  bool Close() override;

  PChannel* GetChannel() const;
  // Replaces the channel (the old one is deleted when the stream owns it,
  // once no read or write uses it any more).
  void SetChannel(PChannel* chan, bool autoDelete = true);

 protected:
  // A reference to the current channel that stays valid while it is held.
  std::shared_ptr<PChannel> LockChannel() const;

  PChannel* channel;  // the current channel (set only by the constructor and SetChannel)
  bool autoDelete;

 private:
  mutable PMutex channelMutex;  // guards channel, autoDelete and sharedChannel (held only briefly)
  std::shared_ptr<PChannel> sharedChannel;  // deletes an owned channel after its last user
};

// A raw stream over a file channel.
class OpalFileMediaStream : public OpalRawMediaStream {
  PCLASSINFO(OpalFileMediaStream, OpalRawMediaStream)

 public:
  OpalFileMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource, PChannel* file,
                      bool autoDelete = true);
  bool IsSynchronous() const override { return false; }
};

// A raw stream over an audio device channel.
class OpalAudioMediaStream : public OpalRawMediaStream {
  PCLASSINFO(OpalAudioMediaStream, OpalRawMediaStream)

 public:
  OpalAudioMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource, PINDEX buffers,
                       PChannel* channel, bool autoDelete = true);
  // Sets the data size and hands it with the buffer count to SetChannelBuffers.
  bool SetDataSize(PINDEX dataSize) override;
  bool IsSynchronous() const override { return true; }
  PINDEX GetSoundChannelBufferCount() const { return soundChannelBuffers; }

 protected:
  // Gives the device channel its buffer size and count; the base has no
  // device type to talk to, sound streams override it.
  virtual void SetChannelBuffers(PINDEX size, PINDEX count)
  {
    (void)size;
    (void)count;
  }

  PINDEX soundChannelBuffers;
};
