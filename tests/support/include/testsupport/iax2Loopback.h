// Test support for the IAX2 call layer: a scheduler thread for timers, a
// local ("pc") endpoint that answers at once and plays audio, one side of a
// call (manager + IAX2 endpoint + pc endpoint), call strings and the
// decoding of datagrams a relay recorded.
#pragma once

#include <testsupport/schedulerThread.h>
#include <testsupport/udpRelay.h>
#include <testsupport/waitFor.h>

#include <iax2/calls/iax2Connection.h>
#include <iax2/calls/iax2ConnectionProcessor.h>
#include <iax2/calls/iax2EndPoint.h>
#include <iax2/calls/iax2MediaStream.h>

#include <iax2/iax2Encryption.h>
#include <iax2/iax2Frame.h>

#include <algorithm>
#include <string>

#include <basekit/fcLogger.h>
#include <basekit/fcScheduler.h>
#include <basekit/fcThrowable.h>
#include <basekit/fcTimer.h>

#include <opal/call.h>
#include <opal/manager.h>
#include <opal/mediastrm.h>

#include <ptlib/sockets.h>
#include <ptlib/thread.h>
#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace iax2test {

using testsupport::SchedulerThread;
using testsupport::UdpRelay;
using testsupport::WaitFor;

inline const char* kKey = "00112233445566778899aabbccddeeff";
inline const char* kOtherKey = "ffeeddccbbaa99887766554433221100";

// Audio of the local side: a source giving a frame every 10 ms, a sink counting.
class LocalStream : public OpalMediaStream {
 public:
  LocalStream(const OpalMediaFormat& f, unsigned session, bool source) : OpalMediaStream(f, session, source) {}
  ~LocalStream() override { Close(); }
  bool IsSynchronous() const override { return true; }
  bool Close() override
  {
    const bool ok = OpalMediaStream::Close();
    TsaLockGuard lock(QuietMutex());
    QuietChanged().notify_all();
    return ok;
  }
  bool ReadData(BYTE* data, PINDEX size, PINDEX& length) override
  {
    if (!isOpen)
      return false;
    PThread::Sleep(PTimeInterval(10));
    {
      // A quiet source sends nothing; it sleeps until it may speak or closes
      // (both notify; the timeout is a safety net only, so hundreds of quiet
      // sources in a benchmark do not wake ten times a second each).
      TsaUniqueLock<TsaMutex> lock(QuietMutex());
      while (quiet && isOpen)
        QuietChanged().wait_for(lock, std::chrono::seconds(1));
    }
    std::memset(data, 0x10, size_t(size));
    length = size;
    return isOpen;
  }
  bool WriteData(const BYTE* data, PINDEX length, PINDEX& written) override
  {
    written = length;
    ++framesWritten;
    // Silence a decoder makes for a read that found nothing is not played audio.
    if (data != nullptr && length > 0 && std::any_of(data, data + length, [](BYTE b) { return b != 0; }))
      ++framesPlayed;
    if (realTimeSink && length > 0)
      PlayOut(length);
    return isOpen;
  }
  static std::atomic<int> framesWritten;
  static std::atomic<uint64_t> framesPlayed;  // writes that carried audio (not all zero)
  static std::atomic<bool> quiet;
  // Sinks block like a sound device: each write returns when its audio
  // (16 bytes a millisecond) would have played.
  static std::atomic<bool> realTimeSink;
  static void SetQuiet(bool value)
  {
    TsaLockGuard lock(QuietMutex());
    quiet = value;
    QuietChanged().notify_all();
  }
  static TsaMutex& QuietMutex()
  {
    static TsaMutex m;
    return m;
  }
  static std::condition_variable& QuietChanged()
  {
    static std::condition_variable c;
    return c;
  }

 private:
  void PlayOut(PINDEX length)
  {
    const auto now = std::chrono::steady_clock::now();
    if (playedUntil < now)
      playedUntil = now;
    playedUntil += std::chrono::microseconds(int64_t(length) * 1000 / 16);
    std::this_thread::sleep_until(playedUntil);
  }
  std::chrono::steady_clock::time_point playedUntil;  // only the patch thread writes
};
inline std::atomic<int> LocalStream::framesWritten{0};
inline std::atomic<uint64_t> LocalStream::framesPlayed{0};
inline std::atomic<bool> LocalStream::quiet{false};
inline std::atomic<bool> LocalStream::realTimeSink{false};

class LocalEndPoint;

class LocalConnection : public OpalConnection {
 public:
  LocalConnection(OpalCall& call, LocalEndPoint& ep, const PString& token);
  bool SetUpConnection() override
  {
    // Rings and answers at once.
    phase = AlertingPhase;
    OnAlerting();
    phase = ConnectedPhase;
    OnConnected();
    return true;
  }
  bool SetAlerting(const PString&, bool) override
  {
    Phases p = SetUpPhase;
    phase.compare_exchange_strong(p, AlertingPhase);
    return true;
  }
  bool SetConnected() override
  {
    if (GetMediaStreamCount() == 0) {
      phase = ConnectedPhase;
    } else {
      phase = EstablishedPhase;
      OnEstablished();
    }
    return true;
  }
  OpalMediaFormatList GetMediaFormats() const override
  {
    OpalMediaFormatList list;
    list += "PCM-16";
    return list;
  }
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& format, unsigned sessionID, bool isSource) override
  {
    return new LocalStream(format, sessionID, isSource);
  }
};

class LocalEndPoint : public OpalEndPoint {
 public:
  explicit LocalEndPoint(OpalManager& m) : OpalEndPoint(m, "pc", CanTerminateCall) {}
  bool MakeConnection(OpalCall& call, const PString&, void*) override
  {
    const PString token = "pc:" + PString(PString::Signed, ++counter);
    auto* connection = new LocalConnection(call, *this, token);
    connectionsActive.SetAt(token, connection);
    if (call.GetConnection(0, PSafeReference) == connection) {
      connection->SetPhase(OpalConnection::SetUpPhase);
      if (!connection->OnIncomingConnection())
        connection->Release(OpalConnection::EndedByCallerAbort);
      else if (!call.OnSetUp(*connection))
        connection->Release(OpalConnection::EndedByNoAccept);
    }
    return true;
  }
  OpalMediaFormatList GetMediaFormats() const override
  {
    OpalMediaFormatList list;
    list += "PCM-16";
    return list;
  }
  std::atomic<int> counter{0};
};

inline LocalConnection::LocalConnection(OpalCall& call, LocalEndPoint& ep, const PString& token)
    : OpalConnection(call, ep, token)
{}

// Records the user input (DTMF, text) that reaches the manager, and hands
// established and released connections to hooks (as the media engine hands
// them to the panel data endpoint).
class RecordingManager : public OpalManager {
 public:
  using ConnectionHook = std::function<void(OpalConnection&)>;
  void SetConnectionHooks(ConnectionHook established, ConnectionHook released)
  {
    TsaLockGuard lock(hookMutex);
    onEstablished = std::move(established);
    onReleased = std::move(released);
  }
  void OnEstablished(OpalConnection& connection) override
  {
    OpalManager::OnEstablished(connection);
    ConnectionHook hook;
    {
      TsaLockGuard lock(hookMutex);
      hook = onEstablished;
    }
    if (hook)
      hook(connection);
  }
  void OnReleased(OpalConnection& connection) override
  {
    ConnectionHook hook;
    {
      TsaLockGuard lock(hookMutex);
      hook = onReleased;
    }
    if (hook)
      hook(connection);
    OpalManager::OnReleased(connection);
  }
  void OnUserInputString(OpalConnection& connection, const PString& value) override
  {
    {
      TsaLockGuard lock(inputMutex);
      input += value.c_str();
    }
    OpalManager::OnUserInputString(connection, value);
  }
  std::string Input()
  {
    TsaLockGuard lock(inputMutex);
    return input;
  }
  void ResetInput()
  {
    TsaLockGuard lock(inputMutex);
    input.clear();
  }

 private:
  TsaMutex inputMutex;
  std::string input;
  TsaMutex hookMutex;
  ConnectionHook onEstablished, onReleased TSA_GUARDED_BY(hookMutex);
};

// An IAX2 endpoint whose calls run the status check with a short period.
class StatusCheckEndPoint : public XambIAX2EndPoint {
 public:
  using XambIAX2EndPoint::XambIAX2EndPoint;
  ~StatusCheckEndPoint() override { Shutdown(); }
  XambIAX2Connection* CreateConnection(OpalCall& call, const PString& token, void* userData, const PString& remoteParty,
                                       AuthenticationData* authData, EncryptionInfo* encryptionInfo) override
  {
    XambIAX2Connection* c =
        XambIAX2EndPoint::CreateConnection(call, token, userData, remoteParty, authData, encryptionInfo);
    if (statusCheck && c != nullptr) {
      c->GetProcessor()->SetStatusCheckPeriod(PTimeInterval(300));
      c->GetProcessor()->SetStatusCheckEnabled(true);
    }
    return c;
  }
  std::atomic<bool> statusCheck{false};
};

// One side of a call: a manager with an IAX2 endpoint and a local endpoint.
// Incoming IAX2 calls are routed to the local endpoint.
class CallSide {
 public:
  CallSide()
  {
    pc = new LocalEndPoint(manager);
    iax = new StatusCheckEndPoint(manager);
    iax->SetListenPort(0);
    iax->SetNoResponseTime(PTimeInterval(3000));
    manager.AddRouteEntry("iax2:.*=pc:incoming");
  }
  ~CallSide()
  {
    manager.ClearAllCalls();
    manager.WaitForAllCallsCleared(PTimeInterval(5000));
  }
  bool Start() { return iax->Initialise(); }
  WORD Port() const { return iax->GetListenPort(); }

  // The IAX2 connection of the one call on this side.
  PSafePtr<XambIAX2Connection> Connection()
  {
    for (const PString& token : iax->GetAllConnections()) {
      PSafePtr<OpalConnection> c = iax->GetConnectionWithLock(token, PSafeReference);
      if (auto* x = dynamic_cast<XambIAX2Connection*>(c.GetObject()))
        return PSafePtr<XambIAX2Connection>(x, PSafeReference);
    }
    return PSafePtr<XambIAX2Connection>();
  }
  bool Established()
  {
    auto c = Connection();
    return c != nullptr && c->GetPhase() == OpalConnection::EstablishedPhase;
  }

  RecordingManager manager;
  LocalEndPoint* pc;
  StatusCheckEndPoint* iax;
};

inline PString CallString(WORD port, const char* key, bool encrypted = true, int srcCall = 7)
{
  PString s = PString("iax2:username=client_ivr.test:userid=42:srccallid=") + PString(PString::Signed, srcCall) +
      ":mediakey=" + key;
  if (!encrypted)
    s += ":encryption=off";
  return s + "@127.0.0.1:" + PString(PString::Unsigned, port);
}

// Decoding of recorded datagrams.
class NoEndpoint : public XambIAX2FrameEndpoint {
 public:
  bool ConnectionForFrameIsAlive(const XambIAX2Frame&) override { return true; }
  void WakeTransmitter() override {}
  void ClearCallOfExpiredFrame(PUInt64, const PString&) override {}
};

// "NEW", "ACK", "ANSWER" ...: the kind of each recorded datagram, with '>'
// for caller to callee and '<' back. Mini frames are skipped.
inline std::vector<std::string> Sequence(const std::vector<UdpRelay::Datagram>& datagrams, const char* key)
{
  NoEndpoint endpoint;
  EncryptionInfo info;
  if (key != nullptr)
    info.SetKeyFromHexString(key);
  std::vector<std::string> out;
  for (const auto& d : datagrams) {
    auto* raw = new XambIAX2Frame(&endpoint);
    raw->SetNetworkPacket(d.bytes.data(), PINDEX(d.bytes.size()), PIPSocket::Address::GetLoopback(), 1);
    if (!raw->ProcessNetworkPacket() || !raw->IsFullFrame()) {
      delete raw;
      continue;
    }
    XambIAX2Frame* built = key != nullptr ? raw->DecryptAndBuildFrame(&info) : raw->BuildAppropriateFrameType();
    delete raw;
    if (built == nullptr) {
      out.push_back(std::string(d.towardsCallee ? ">" : "<") + "?");
      continue;
    }
    auto* full = static_cast<XambIAX2FullFrame*>(built);
    std::string name;
    if (full->GetFrameType() == iax2wire::iax2ProtocolType) {
      switch (full->GetSubClass()) {
        case iax2wire::cmdNew:
          name = "NEW";
          break;
        case iax2wire::cmdAck:
          name = "ACK";
          break;
        case iax2wire::cmdAccept:
          name = "ACCEPT";
          break;
        case iax2wire::cmdHangup:
          name = "HANGUP";
          break;
        case iax2wire::cmdReject:
          name = "REJECT";
          break;
        case iax2wire::cmdLagRq:
          name = "LAGRQ";
          break;
        case iax2wire::cmdLagRp:
          name = "LAGRP";
          break;
        default:
          name = "IAX" + std::to_string(full->GetSubClass());
          break;
      }
    } else if (full->GetFrameType() == iax2wire::controlType) {
      name = full->GetSubClass() == iax2wire::ctlRinging ? "RINGING"
          : full->GetSubClass() == iax2wire::ctlAnswer   ? "ANSWER"
                                                         : "CTL" + std::to_string(full->GetSubClass());
    } else {
      name = "TYPE" + std::to_string(full->GetFrameType());
    }
    if (full->IsPacketResent() || (d.bytes.size() > 2 && (d.bytes[2] & 0x80) != 0))
      name += "(R)";
    out.push_back(std::string(d.towardsCallee ? ">" : "<") + name);
    delete built;
  }
  return out;
}

// Drops retransmissions, so the sequence shows each frame once.
inline std::vector<std::string> WithoutResends(std::vector<std::string> s)
{
  std::vector<std::string> out;
  for (auto& x : s)
    if (x.find("(R)") == std::string::npos)
      out.push_back(x);
  return out;
}

}  // namespace iax2test
