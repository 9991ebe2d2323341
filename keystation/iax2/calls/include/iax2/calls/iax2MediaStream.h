// The media streams of an IAX2 call: coded audio (source: out of the jitter
// buffer; sink: each packet sent as a mini frame) and the panel data bytes
// (sink: each write one data frame; source: received data-frame payloads).
#pragma once

#include <ptlib/threadsafety.h>

#include <iax2/calls/iax2JitterBuffer.h>

#include <opal/mediastrm.h>

#include <ptlib/array.h>
#include <ptlib/mutex.h>
#include <ptlib/syncpoint.h>

#include <atomic>
#include <memory>

class XambIAX2Connection;

// The start every source read of a call's streams shares: the length read
// is 0, and a sink or a closed stream refuses the read. Returns why it
// refuses (the caller logs it on its own log, a sink's refusal at its error
// level), or null when the read goes on.
const char* SourceReadRefusal(const OpalMediaStream& stream, PINDEX& length);

class OpalXambIAX2MediaStream : public OpalMediaStream {
  PCLASSINFO(OpalXambIAX2MediaStream, OpalMediaStream);

 public:
  OpalXambIAX2MediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource, unsigned minJitter,
                          unsigned maxJitter, XambIAX2Connection& connection);
  ~OpalXambIAX2MediaStream() override;

  bool Open() override;
  bool Start() override;
  bool Close() override;
  bool ReadData(BYTE* data, PINDEX size, PINDEX& length) override;
  bool WriteData(const BYTE* data, PINDEX length, PINDEX& written) override;
  bool SetDataSize(PINDEX dataSize) override;
  bool IsSynchronous() const override { return true; }
  bool RequiresPatchThread() const override { return true; }

  void SetDataSizeMultiplier(unsigned m) { dataSizeMultiplier = m == 0 ? 1 : m; }
  unsigned GetDataSizeMultiplier() const { return dataSizeMultiplier; }
  XambIAX2JitterBuffer* GetJitterBuffer() const { return jitterBuffer.get(); }

 protected:
  XambIAX2Connection& connection;
  unsigned minJitter, maxJitter;
  unsigned dataSizeMultiplier;
  std::unique_ptr<XambIAX2JitterBuffer> jitterBuffer;
};

class XambIAX2DataMediaStream : public OpalMediaStream {
  PCLASSINFO(XambIAX2DataMediaStream, OpalMediaStream);

 public:
  XambIAX2DataMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource, unsigned minJitter,
                          unsigned maxJitter, XambIAX2Connection& connection);
  ~XambIAX2DataMediaStream() override;

  bool Open() override;
  bool Start() override;
  bool Close() override;
  bool ReadData(BYTE* data, PINDEX size, PINDEX& length) override;
  bool WriteData(const BYTE* data, PINDEX length, PINDEX& written) override;
  bool IsSynchronous() const override { return false; }
  bool RequiresPatchThread() const override { return true; }

  // The connection is going: later reads and writes fail.
  void DetachConnection();
  // A received data frame is queued: an idle read takes it at once.
  void SignalDataQueued() { dataQueued.Signal(); }
  // How long an idle read waits (1000 ms unless a test shortens it); may be
  // changed while another thread reads.
  void SetIdleReadTime(const PTimeInterval& t) { idleReadMs = t.GetMilliSeconds(); }

 protected:
  mutable PMutex connectionMutex;
  XambIAX2Connection* connection TSA_GUARDED_BY(connectionMutex);  // null once detached
  PBYTEArray pending;
  std::atomic<PInt64> idleReadMs{1000};
  PSyncPoint dataQueued;  // signalled for each queued frame, on close and on detach
};
