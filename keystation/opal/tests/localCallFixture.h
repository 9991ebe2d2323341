// Local calls for the loop-back and WAV endpoints' tests: a stand-in for the
// PC-sound side ("pc") whose source sends numbered 20 ms frames (every
// sample of frame n is n) and whose sink records what it is given, both
// taking real time as a device does; and a manager with the media engine's
// patches that counts established and cleared calls.
#pragma once

#include <mediaengine/mediaPatch.h>

#include <codecs/pcmFormats.h>
#include <opal/call.h>
#include <opal/connection.h>
#include <opal/endpoint.h>
#include <opal/manager.h>
#include <opal/mediastrm.h>
#include <ptlib/thread.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace localcall {

// What the stand-in's streams sent and received.
struct Audio {
  std::atomic<int> produced{0};  // frames the source has sent
  // The default is the largest int16_t, so a frame number always fits in a sample. With a lower
  // value such as 3 the source sends 1, 2, 3, then zeros.
  std::atomic<int> lastFrame{32767};  // the source sends silence once it has sent this frame

  struct Frame {
    int first;  // the first sample
    PINDEX bytes;
    int producedThen;  // frames the source had sent when it came
    std::string format;
  };
  // Returns a copy taken under the lock, so a test can examine it while the sink goes on
  // recording.
  std::vector<Frame> Frames() const
  {
    TsaLockGuard lock(mutex);
    return frames;
  }
  std::vector<int16_t> Samples() const
  {
    TsaLockGuard lock(mutex);
    return samples;
  }
  // length counts bytes: 640 bytes add one Frame and 320 samples, and an odd last byte is dropped.
  // A frame without a whole sample is still listed, with first as 0.
  void Record(const BYTE* data, PINDEX length, const std::string& format)
  {
    TsaLockGuard lock(mutex);
    const auto* s = reinterpret_cast<const int16_t*>(data);
    const size_t n = size_t(length) / 2;
    frames.push_back({n > 0 ? s[0] : 0, length, produced.load(), format});
    samples.insert(samples.end(), s, s + n);
  }
  size_t FrameCount() const
  {
    TsaLockGuard lock(mutex);
    return frames.size();
  }

 private:
  mutable TsaMutex mutex;
  std::vector<Frame> frames;
  std::vector<int16_t> samples;
};

// One class serves both directions: the source counts frames in the shared Audio, and the sink
// stores what arrives there. It holds only a reference, so the Audio must outlive the stream.
class PcStream : public OpalMediaStream {
 public:
  PcStream(const OpalMediaFormat& format, unsigned sessionID, bool isSource, Audio& audio)
      : OpalMediaStream(format, sessionID, isSource), audio(audio)
  {}
  // Closes while the object is still a whole PcStream; in the base destructor this class's
  // overrides would no longer be reached.
  ~PcStream() override { Close(); }
  bool ReadData(BYTE* data, PINDEX size, PINDEX& length) override
  {
    // The wait comes before the open check, so a stream closed during it returns false without
    // counting another frame.
    PThread::Sleep(PTimeInterval(20));
    if (!isOpen)
      return false;
    // Numbering starts at 1, which leaves 0 to mean silence. Once lastFrame is reached, produced
    // stays put while reads go on succeeding.
    const int n = audio.produced < audio.lastFrame ? ++audio.produced : 0;
    auto* s = reinterpret_cast<int16_t*>(data);
    std::fill(s, s + size / 2, static_cast<int16_t>(n));
    length = size;
    return true;
  }
  bool WriteData(const BYTE* data, PINDEX length, PINDEX& written) override
  {
    // Set before the open check, so a write to a closed stream fails yet reports the full length.
    written = length;
    if (!isOpen)
      return false;
    if (data != nullptr && length > 0)
      audio.Record(data, length, std::string(GetMediaFormat().GetName()));
    // Sleeping after the recording keeps producedThen the count at arrival. Empty writes are not
    // recorded but take the same 20 ms, so the caller's pace does not change.
    PThread::Sleep(PTimeInterval(20));
    return true;
  }
  bool IsSynchronous() const override { return true; }

 private:
  Audio& audio;
};

class PcEndPoint;

class PcConnection : public OpalConnection {
 public:
  PcConnection(OpalCall& call, OpalEndPoint& ep, const PString& token, Audio& audio)
      : OpalConnection(call, ep, token), audio(audio)
  {}
  // Answers at once. Each phase is stored before its notification, so handlers see the connection
  // already in that phase.
  bool SetUpConnection() override
  {
    phase = AlertingPhase;
    OnAlerting();
    phase = ConnectedPhase;
    OnConnected();
    return true;
  }
  bool SetAlerting(const PString&, bool) override
  {
    Phases p = SetUpPhase;
    // Moves on only from SetUpPhase; if the connection has got any further, the exchange fails and
    // the later phase stands.
    phase.compare_exchange_strong(p, AlertingPhase);
    return true;
  }
  bool SetConnected() override
  {
    Phases p = phase;
    // A failed exchange reloads p, so the loop retries only while the phase is still below
    // ConnectedPhase. A phase set meanwhile by another thread, if later, is never pulled back.
    while (p < ConnectedPhase && !phase.compare_exchange_weak(p, ConnectedPhase)) {
    }
    return true;
  }
  OpalMediaFormatList GetMediaFormats() const override
  {
    OpalMediaFormatList list;
    list += GetOpalPCM16KHZ();
    list += GetOpalPCM32KHZ();
    list += OpalPCM16;
    return list;
  }
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& format, unsigned sessionID, bool isSource) override
  {
    return new PcStream(format, sessionID, isSource, audio);
  }

 private:
  Audio& audio;
};

class PcEndPoint : public OpalEndPoint {
 public:
  PcEndPoint(OpalManager& manager, Audio& audio) : OpalEndPoint(manager, "pc", CanTerminateCall), audio(audio) {}
  bool MakeConnection(OpalCall& call, const PString& party, void*) override
  {
    // The counter keeps tokens apart when a party is called twice: "a" gives "a:1", then "a:2".
    const PString token = party + ":" + PString(PString::Signed, ++counter);
    auto* connection = new PcConnection(call, *this, token, audio);
    connectionsActive.SetAt(token, connection);
    // Only the call's first connection drives the set-up from here. When this one joins as the
    // other party, it is just created and registered.
    if (call.GetConnection(0, PSafeReference) == connection) {
      connection->SetPhase(OpalConnection::SetUpPhase);
      if (!connection->OnIncomingConnection())
        connection->Release(OpalConnection::EndedByCallerAbort);
      else if (!call.OnSetUp(*connection))
        connection->Release(OpalConnection::EndedByNoAccept);
    }
    // True even when the set-up was refused; the refusal shows in the end reason passed to
    // Release.
    return true;
  }
  OpalMediaFormatList GetMediaFormats() const override
  {
    OpalMediaFormatList list;
    list += GetOpalPCM16KHZ();
    return list;
  }

 private:
  Audio& audio;
  std::atomic<int> counter{0};
};

class Manager : public OpalManager {
 public:
  OpalMediaPatch* CreateMediaPatch(OpalMediaStream& source) override { return new XambOpalMediaPatch(source); }
  void OnEstablishedCall(OpalCall& call) override
  {
    ++established;
    OpalManager::OnEstablishedCall(call);
  }
  void OnClearedCall(OpalCall& call) override
  {
    // Stored before cleared goes up, so a test that waits for the count then reads a reason
    // already set.
    lastEndReason = call.GetCallEndReason();
    ++cleared;
    OpalManager::OnClearedCall(call);
  }
  std::atomic<int> established{0};
  std::atomic<int> cleared{0};
  // NumCallEndReasons stands for no call cleared yet.
  std::atomic<OpalConnection::CallEndReason> lastEndReason{OpalConnection::NumCallEndReasons};
};

}  // namespace localcall
