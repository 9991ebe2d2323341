/*
 * Runs the client's media calls on OPAL: the server call over IAX2, whose local side is the "pc"
 * sound endpoint, and test calls that play a sound file or loop audio back. InitAndStart applies
 * the configuration, builds the party string and sets up the call. OPAL's callbacks then route it,
 * adjust its formats, tell the panel core of its progress and release its state in OnClearedCall.
 * The server, sound and loop-back tokens share tokenMutex, and an atomic flag admits one server
 * call at a time. A separate thread stops the sound endpoint once a timer expires with no
 * conference left.
 */
#include <mediaengine/framesPerPacket.h>
#include <mediaengine/loopEndpoint.h>
#include <mediaengine/mediaPatch.h>
#include <mediaengine/panelCore.h>
#include <mediaengine/pelmarinConnection.h>
#include <mediaengine/pelmarinOpalManager.h>
#include <mediaengine/pelmarinPcssConnection.h>
#include <mediaengine/soundDeviceLister.h>
#include <mediaengine/wavEndpoint.h>

#include <codecs/pcmFormats.h>

#include <keystation/config.h>

#include <iax2/calls/iax2Connection.h>
#include <iax2/calls/iax2ConnectionProcessor.h>
#include <iax2/data/iax2DataEndpoint.h>

#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>

#include <opal/call.h>
#include <ptlib/ptime.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace {

constexpr WORD kFirstListenPort = 6001;
// Callers pass this fixed word in place of a real call token to mean the running test call.
// MapTestToken swaps it for the token OPAL gave that call.
const char* const kLoopBackCallToken = "LoopBackCallToken";

// Guards both hooks below. The constructor reads them once, so a hook set after the first
// Instance() call has no effect on the manager.
TsaMutex g_hookMutex;
CPelmarinOpalManager::DataEndpointFactory g_dataEndpointFactory TSA_GUARDED_BY(g_hookMutex);
CPelmarinOpalManager::ListenInitialiser g_listenInitialiser TSA_GUARDED_BY(g_hookMutex);

// Party texts as they may be logged, shown or handed on.
std::string Redacted(const PString& party)
{
  return FCRedact(party.View());
}

PString NowText()
{
  return PTime().AsString();
}

bool HasPrefix(const OpalConnection& connection, const char* prefix)
{
  // PCaselessString makes the comparison ignore case, so "IAX2" and "iax2" match.
  return connection.GetEndPoint().GetPrefixName() == PCaselessString(prefix);
}

// The first format of an IAX2 connection's ordered codec list, if any.
bool FirstLocalFormat(const OpalConnection& connection, OpalMediaFormat& format)
{
  // A connection of another class, or one with an empty list, gives false and leaves the caller's
  // format untouched.
  auto* iax2 = dynamic_cast<const XambIAX2Connection*>(&connection);
  if (iax2 == nullptr)
    return false;
  const OpalMediaFormatList formats = iax2->GetLocalFormats();
  if (formats.IsEmpty())
    return false;
  format = formats[0];
  return true;
}

}  // namespace

const char* const CPelmarinOpalManager::NoListenPortText =
    "The media engine can't listen for calls: every UDP port from 6001 to 65535 is in use";

void CPelmarinOpalManager::SetDataEndpointFactory(DataEndpointFactory factory)
{
  TsaLockGuard lock(g_hookMutex);
  g_dataEndpointFactory = std::move(factory);
}

void CPelmarinOpalManager::SetListenInitialiser(ListenInitialiser initialiser)
{
  TsaLockGuard lock(g_hookMutex);
  g_listenInitialiser = std::move(initialiser);
}

namespace {
// Lets ShutdownAtExit find out whether a manager was ever made. Asking Instance() instead would
// construct one, with its endpoints and thread, only to stop it again.
std::atomic<CPelmarinOpalManager*> g_instance{nullptr};
}

CPelmarinOpalManager* CPelmarinOpalManager::Instance()
{
  // A function-local static is made exactly once, however many threads ask
  // at the same moment; it is never destroyed.
  static CPelmarinOpalManager* const instance = [] {
    auto* made = new CPelmarinOpalManager;
    g_instance = made;
    return made;
  }();
  return instance;
}

void CPelmarinOpalManager::ShutdownAtExit()
{
  CPelmarinOpalManager* manager = g_instance.load();
  if (manager == nullptr)
    return;
  FCLOG(8, "[OPALMGR] ShutdownAtExit");
  manager->ClearAllCalls();
  // The second argument of PTimeInterval is seconds, so this waits up to ten seconds, whereas the
  // single argument in the loop below means 10 milliseconds. A timeout is logged and the shutdown
  // goes on.
  if (!manager->WaitForAllCallsCleared(PTimeInterval(0, 10)))
    FCLOG(2, "[OPALMGR] ShutdownAtExit: calls still running");
  // The cleared calls and their connections are deleted here, not by the
  // process-wide sweeper a moment later: that would run their destructors
  // (closing media streams under locks that are static objects) while the
  // process destroys its static objects.
  const PTime start;
  // The collection is repeated until it reports that nothing is left, because a call still
  // referenced elsewhere can't be deleted yet. After ten seconds the loop gives up, so that
  // process exit isn't held back for ever.
  while (!manager->GarbageCollection()) {
    if (PTime() - start > PTimeInterval(0, 10)) {
      FCLOG(2, "[OPALMGR] ShutdownAtExit: released calls or connections still referenced");
      break;
    }
    PThread::Sleep(PTimeInterval(10));
  }
  manager->StopAudioThread();
  manager->myIax2Endpoint->Shutdown();
}

void CPelmarinOpalManager::StopAudioThread()
{
  // The order matters: the timer stops first so it raises no new request, then the flag falls
  // before the signal, so that the woken thread sees it and leaves its loop. A second call finds
  // the thread no longer joinable and skips the join, which the mutex keeps to one caller at a
  // time.
  myAudioShutdownTimer.Stop();
  audioThreadRunning = false;
  audioWake.Signal();
  TsaLockGuard lock(audioThreadMutex);
  if (audioThread && audioThread->joinable())
    audioThread->join();
}

// Only logs. The instance stays alive until the process ends, and ShutdownAtExit does the
// stopping.
void CPelmarinOpalManager::DeleteInstance()
{
  FCLOG(16, "[OPALMGR] Deleting CPelmarinOpalManager Instance()");
}

const OpalAudioFormat& CPelmarinOpalManager::GetOpalPCM16KHZ()
{
  // The leading :: selects the global function. Without it the name would resolve to this method,
  // which would call itself without end.
  return ::GetOpalPCM16KHZ();
}

const OpalAudioFormat& CPelmarinOpalManager::GetOpalPCM32KHZ()
{
  return ::GetOpalPCM32KHZ();
}

bool CPelmarinOpalManager::SearchListenPort(XambIAX2EndPoint& endpoint, WORD first, const ListenInitialiser& initialise)
{
  // The port is counted in an unsigned, wider than WORD, and tested before it is raised, so it
  // can't wrap from 65535 to 0. Starting at 6001, a refusal leads to 6002 and so on; only when
  // 65535 is refused too does the search return false.
  unsigned port = first;
  endpoint.SetListenPort(static_cast<WORD>(port));
  while (!initialise(endpoint)) {
    if (port >= 65535) {
      FCLOG(2, "[OPALMGR] ctor: No listen port for IAX2 EP from " << first << " to 65535");
      return false;
    }
    ++port;
    FCLOG(8, "[OPALMGR] ctor: Incrementing listen port number for IAX2 EP to: " << port);
    endpoint.SetListenPort(static_cast<WORD>(port));
  }
  return true;
}

CPelmarinOpalManager::CPelmarinOpalManager()
{
  // The configuration's device lists come from this platform's sound drivers.
  static CPelmarinSoundDeviceLister lister;
  PelmarinConfig& config = PelmarinConfig::Instance();
  // The configuration is handed the lister's address, which is why the lister is static and
  // outlives this constructor.
  config.SetSoundDeviceLister(&lister);

  FCLOG(4, "[OPALMGR] ctor: Instantiating instance...");
  myIax2Endpoint = new PelmarinEndPoint(*this);
  if (config.IsTosEnabled()) {
    FCLOG(4, "[OPALMGR] ctor: Specify EndPoint TOS requested from Config:" << config.GetTos());
    myIax2Endpoint->SetTOS(config.GetTos());
  } else {
    FCLOG(4, "[OPALMGR] ctor: No EndPoint TOS setting requested from Config File");
  }
  myIax2Endpoint->SetEncryptionRequired(config.IsEncryptionRequired());
  myIax2Endpoint->SetBuiltInMediaKey(config.GetIncomingMediaKey());

  DataEndpointFactory makeDataEndpoint;
  ListenInitialiser initialise;
  {
    // The hooks are copied under the lock and run after it is released, so neither a long port
    // search nor a hook that calls one of the setters runs into a held mutex.
    TsaLockGuard lock(g_hookMutex);
    makeDataEndpoint = g_dataEndpointFactory;
    initialise = g_listenInitialiser;
  }
  if (!initialise)
    initialise = [](XambIAX2EndPoint& endpoint) { return endpoint.Initialise(); };
  // A failed search doesn't stop the construction. The result is kept in listenPortFound, and each
  // later Init reports the same text and refuses to go on.
  listenPortFound = SearchListenPort(*myIax2Endpoint, kFirstListenPort, initialise);
  if (!listenPortFound)
    IPanelCore::Current()->ReportErrorToUI(2, 1, NoListenPortText);

  myPcssEndpoint = new CPelmarinPcssEndpoint(*this, "pc");
  myWavEndpoint = new WavEndpoint(*this, "wav");
  // This endpoint isn't handed the manager when it is made here, and the destructor deletes it
  // explicitly. A factory must therefore return an object that may be freed with delete.
  myDataEndpoint = makeDataEndpoint ? makeDataEndpoint() : new Iax2DataEndpoint();
  myLoopEndpoint = new LoopEndpoint(*this, "lo");

  myAudioShutdownTimer.SetNotifier(PCREATE_NOTIFIER(OnAudioShutdownTimer));
  // The thread starts last because its work uses myPcssEndpoint and the timer, which must be set
  // up by then.
  audioThread = std::make_unique<std::thread>([this] { AudioThreadMain(); });
}

CPelmarinOpalManager::~CPelmarinOpalManager()
{
  FCLOG(8, "[OPALMGR] dtor: Destructing instance...");
  // The audio thread goes first, since it calls into the sound endpoint. The loop-back call is
  // stopped by its own method, and whatever calls remain are then cleared and waited for, ten
  // seconds at most.
  StopAudioThread();
  StopLoopBackCall();
  ClearAllCalls();
  WaitForAllCallsCleared(PTimeInterval(0, 10));
  // The IAX2 endpoint's threads stop before anything of it goes.
  myIax2Endpoint->Shutdown();
  // Deleted after the calls are cleared and the IAX2 endpoint is shut down, because OnEstablished
  // and OnReleased still use it while connections come and go.
  delete myDataEndpoint;
}

// ------------------------------------------------------------------ configuration

bool CPelmarinOpalManager::Init(const PString& userName)
{
  PelmarinConfig& config = PelmarinConfig::Instance();
  FCLOG(8, "[OPALMGR] Init( '" << userName << "' )");
  // InitAndStart runs Init for each server call, so timeout, encryption and key are read again
  // here and a changed configuration reaches the next call without a new manager.
  myIax2Endpoint->SetNetworkTimeout(static_cast<unsigned>(config.GetVoipNetworkTimeout()));
  myIax2Endpoint->SetEncryptionRequired(config.IsEncryptionRequired());
  myIax2Endpoint->SetBuiltInMediaKey(config.GetIncomingMediaKey());
  config.SetUserName(userName);
  SetAudioJitterDelay(config.GetMinJitter(), config.GetMaxJitter());

  // Starts from the parameters now in force. The fixed and adaptive cases replace the whole set,
  // while the default case changes only the mode and keeps the other values.
  OpalSilenceDetector::Params silence = GetSilenceDetectParams();
  switch (config.GetSilenceDetectMode()) {
    case SILENCE_DETECT_FIXED:
      silence = OpalSilenceDetector::Params(OpalSilenceDetector::FixedSilenceDetection, 0, 10, 400, 800);
      FCLOG(8, "[OPALMGR] Init(): Set silence detection to OpalSilenceDetector::FixedSilenceDetection");
      break;
    case SILENCE_DETECT_ADAPTIVE:
      silence = OpalSilenceDetector::Params(OpalSilenceDetector::AdaptiveSilenceDetection, 0, 10, 400, 800);
      FCLOG(8, "[OPALMGR] Init(): set silence detection to OpalSilenceDetector::AdaptiveSilenceDetection");
      break;
    default:
      silence.m_mode = OpalSilenceDetector::NoSilenceDetection;
      FCLOG(8, "[OPALMGR] Init(): set silence detection to OpalSilenceDetector::NoSilenceDetection");
      break;
  }
  SetSilenceDetectParams(silence);

  const PStringArray mask = config.GetDeleteCodecs();
  PStringArray order;
  // The order list holds just the configured codec. The formats to be dropped travel separately in
  // the mask.
  order.AppendString(config.GetCodec());
  SetMediaFormatMask(mask);
  SetMediaFormatOrder(order);

  FCLOG(8, "[OPALMGR] Init(): Jitter buffer: " << GetMinAudioJitterDelay() << "-" << GetMaxAudioJitterDelay() << " ms");
  std::string removed, ordered;
  for (const PString& name : mask)
    removed += std::string(name) + ",";
  for (const PString& name : order)
    ordered += std::string(name) + ",";
  FCLOG(8, "[OPALMGR] Init(): Codecs removed: " << removed);
  FCLOG(8, "[OPALMGR] Init(): Codec order: " << ordered);

  const PDWORDArray ports = config.GetRtpPortRange();
  // A missing upper port repeats the lower one, and an empty list gives zeros: {5000, 5100}
  // becomes 5000-5100, {5000} becomes 5000-5000 and {} becomes 0-0. The same range then serves
  // TCP, UDP and RTP.
  const unsigned first = ports.GetSize() > 0 ? ports[0] : 0;
  const unsigned last = ports.GetSize() > 1 ? ports[1] : first;
  SetTCPPorts(first, last);
  SetUDPPorts(first, last);
  SetRtpIpPorts(first, last);
  FCLOG(8, "[OPALMGR] Init(): TCP ports - " << GetTCPPortBase() << "-" << GetTCPPortMax());
  FCLOG(8, "[OPALMGR] Init(): UDP ports - " << GetUDPPortBase() << "-" << GetUDPPortMax());
  FCLOG(8, "[OPALMGR] Init(): RTP ports - " << GetRtpIpPortBase() << "-" << GetRtpIpPortMax());
  FCLOG(8, "[OPALMGR] Init(): RTP IP TOS - 0x" << std::hex << unsigned(GetRtpIpTypeofService()) << std::dec);

  myPcssEndpoint->SetAutoAnswer(true);
  FCLOG(8, "[OPALMGR] Init(): Auto answer is " << (myPcssEndpoint->IsAutoAnswer() ? "on" : "off"));

  if (!listenPortFound) {
    FCLOG(2, "[OPALMGR] Init(): no IAX2 listen port");
    IPanelCore::Current()->ReportErrorToUI(2, 1, NoListenPortText);
    return false;
  }
  if (!myPcssEndpoint->SetSoundDevices())
    return false;

  // Init runs once per server call, but the route must be added once only. The exchange turns 0
  // into 1 for the first successful caller, and later ones find 1 and skip it.
  // OnIncomingConnection needs this entry to send a call arriving over IAX2 to the sound endpoint.
  int notAdded = 0;
  if (myRouteAdded.compare_exchange_strong(notAdded, 1))
    AddRouteEntry("iax2:.* = pc:<da>");
  return true;
}

void CPelmarinOpalManager::ApplyConfigurationChanges()
{
  FCLOG(8, "[OPALMGR] ApplyConfigurationChanges");
  PelmarinConfig& config = PelmarinConfig::Instance();
  // The change mark is reset only when a server call is there to be ended. Without one it stays
  // set, so a later call of this method can still act on it. The "*" ends test calls as well.
  if (config.HasConnectionConfigChanged() != 0 && myCallInProgress) {
    config.ResetConnectionConfigChanged();
    HangupCall("*");
  }
}

int CPelmarinOpalManager::FramesPerPacket(const PString& codec, int frameMs)
{
  // Converts a packet length in milliseconds to codec frames, taking 20 ms for a Speex frame and 5
  // ms for G.722. A 60 ms packet gives 3 for Speex, 12 for G.722 and 60 for other codecs, G.722LL
  // among them, which has to be excluded because its name contains "G.722". The division rounds
  // down: 50 ms of Speex gives 2.
  const std::string name(codec);
  if (name.find("Speex") != std::string::npos)
    return frameMs / 20;
  if (name.find("G.722") != std::string::npos && name.find("G.722LL") == std::string::npos)
    return frameMs / 5;
  return frameMs;
}

void CPelmarinOpalManager::AdjustMediaFormats(const OpalConnection& connection, OpalMediaFormatList& formats) const
{
  if (!HasPrefix(connection, "iax2"))
    return;
  PString codec;
  int frameMs;
  auto* pelmarin = dynamic_cast<const PelmarinConnection*>(&connection);
  // A matrix call has its own codec and frame size. Other IAX2 connections, including those that
  // aren't a PelmarinConnection, use the general settings.
  if (pelmarin != nullptr && pelmarin->GetCallKind() == kMatrixCall) {
    QuintarConfig matrix(&PelmarinConfig::Instance());
    codec = matrix.GetCodec();
    frameMs = matrix.GetFrameSize();
  } else {
    codec = PelmarinConfig::Instance().GetCodec();
    frameMs = PelmarinConfig::Instance().GetCodecFrameSize();
  }
  const int frames = FramesPerPacket(codec, frameMs);
  // Masked formats are removed before the reordering, so a preferred codec that is also masked
  // doesn't come back: Reorder only moves formats still in the list.
  formats.Remove(GetMediaFormatMask());
  PStringArray order;
  order.AppendString(codec);
  formats.Reorder(order);

  // The connection's own ordered list is the one being adjusted here or was
  // adjusted before; its first format is the call's codec.
  auto* iax2 = dynamic_cast<XambIAX2Connection*>(const_cast<OpalConnection*>(&connection));
  OpalMediaFormat first;
  if (iax2 != nullptr && FirstLocalFormat(connection, first)) {
    FCLOG(4,
          "[OPALMGR] AdjustMediaFormats(): Setting preference to '" << codec << "', frames:" << frames
                                                                    << ", type:" << int(first.GetPayloadType()));
    // The callback receives a const connection, yet the frame count has to be stored in that
    // connection's own list, hence the const_cast above. OnOpenMediaStream later takes its frame
    // count from this same first format.
    iax2->SetFirstLocalFormatFramesPerPacket(static_cast<unsigned>(frames));
  }
}

bool CPelmarinOpalManager::OnOpenMediaStream(OpalConnection& connection, OpalMediaStream& stream)
{
  const PString prefix = connection.GetEndPoint().GetPrefixName();
  FCLOG(4, "[OPALMGR] OnOpenMediaStream(): Token('" << connection.GetToken() << "') with prefix('" << prefix << "')");
  // Streams without this interface are opened unchanged. For the others the frame count has to be
  // set before the base class opens the stream below.
  auto* framed = dynamic_cast<IFramesPerPacketStream*>(&stream);
  if (framed != nullptr) {
    OpalMediaFormat first;
    if (prefix == "iax2") {
      if (FirstLocalFormat(connection, first))
        framed->SetFramesPerPacket(int(first.GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), 1)));
    } else if (prefix == "pc") {
      // The sound side has no codec list of its own, so the count is taken from the other party,
      // to make both sides work in packets of equal length. When that party isn't IAX2, as in a
      // wav or loop-back test, FirstLocalFormat fails and 1 stays.
      int frames = 1;
      PSafePtr<OpalConnection> other = connection.GetCall().GetOtherPartyConnection(connection);
      if (other != nullptr && FirstLocalFormat(*other, first))
        frames = int(first.GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), 1));
      framed->SetFramesPerPacket(frames);
    }
  }
  if (!OpalManager::OnOpenMediaStream(connection, stream)) {
    FCLOG(2, "[OPALMGR] OnOpenMediaStream(): Opal Manager Failed to open MediaStream");
    return false;
  }
  if (prefix == "pc")
    FCLOG(
        2,
        "[OPALMGR] OnOpenMediaStream(): " << (stream.IsSource() ? "grabbing " : "playing ") << stream.GetMediaFormat());
  else
    FCLOG(2,
          "[OPALMGR] OnOpenMediaStream(): " << (stream.IsSource() ? "Receiving " : "Sending ")
                                            << stream.GetMediaFormat() << (stream.IsSource() ? " from " : " to ")
                                            << prefix);
  return true;
}

OpalMediaPatch* CPelmarinOpalManager::CreateMediaPatch(OpalMediaStream& source)
{
  return new XambOpalMediaPatch(source);
}

// ------------------------------------------------------------------ audio shut-down rule

void CPelmarinOpalManager::SetAudioShutdownInterval(const PTimeInterval& interval)
{
  // Only stores the value. A timer already running keeps its old interval until
  // UpdateAudioShutdownTimer starts it again.
  shutdownIntervalMs = interval.GetMilliSeconds();
}

void CPelmarinOpalManager::UpdateConfCount(int count)
{
  if (count < 0 || myConfCount < 0)
    FCLOG(8, "**** UpdateConfCount() GOT Conf Count < 0 : " << count);
  UpdateAudioShutdownTimer(true);
  // The exchange yields the old count, so only the step from zero starts the sound: 0 to 2 starts
  // it, 2 to 3 doesn't. Going from 2 to 0 doesn't stop it at once either; that is left to the
  // timer restarted above.
  const int old = myConfCount.exchange(count);
  if (old == 0 && count != 0)
    myPcssEndpoint->StartAudio();
}

void CPelmarinOpalManager::UpdateAudioShutdownTimer(bool log)
{
  if (log)
    FCLOG(8, "[OPALMGR] UpdateAudioShutdownTimer");
  myAudioShutdownTimer = PTimeInterval(shutdownIntervalMs.load());
}

void CPelmarinOpalManager::OnAudioShutdownTimer(FCTimer&, INT)
{
  // The notifier only leaves a request, so the work of stopping the sound devices falls to the
  // audio thread and doesn't hold up the timer. The flag is set before the signal, or the thread
  // could wake, see no request and wait again.
  shutdownDue = true;
  audioWake.Signal();
}

void CPelmarinOpalManager::AudioThreadMain()
{
  while (audioThreadRunning) {
    audioWake.Wait();
    // The exchange takes the request and clears it in one step, so a request made during the work
    // below isn't lost. A wake-up from StopAudioThread without a request does nothing here, and
    // the loop condition then ends the thread.
    if (shutdownDue.exchange(false))
      OnShutDownAudioTimeout(myAudioShutdownTimer, 0);
  }
}

void CPelmarinOpalManager::OnShutDownAudioTimeout(FCTimer&, INT)
{
  // While conferences remain the timer is simply started again, so the count is checked anew at
  // each expiry. The sound stops at the first expiry that finds it at zero.
  if (myConfCount != 0)
    UpdateAudioShutdownTimer(false);
  else
    myPcssEndpoint->StopAudio();
}

// ------------------------------------------------------------------ calls

PString CPelmarinOpalManager::BuildCallString(const PString& userName, const PString& mediaKey, uint32_t userId,
                                              uint32_t srcCallId)
{
  PelmarinConfig& config = PelmarinConfig::Instance();
  PString version = config.GetAboutVersion();
  // Dots separate the parts of the username field, so those of the version are replaced. User
  // "ann" with version 1.2.3, user id 7 and call id 9 gives
  // "username=client_ivr.ann.1_2_3_win32:userid=7:srccallid=9:mediakey=" followed by the key.
  version.Replace(".", "_", true);
  PString callString = "username=client_ivr." + userName + "." + version + "_win32" +
      ":userid=" + PString(PString::Unsigned, userId) + ":srccallid=" + PString(PString::Unsigned, srcCallId) +
      ":mediakey=" + mediaKey;
  if (config.GetEncryption() == ENCRYPTION_DISABLED)
    callString += ":encryption=off";
  return callString;
}

PString CPelmarinOpalManager::BuildIax2Party(const PString& host, unsigned port, const PString& callString)
{
  // Call string "c", host "h" and port 5000 give "iax2:c@h/5000". Port 0 leaves out the suffix,
  // which InitAndStart relies on because its address may already carry a port.
  PString party = "iax2:" + callString + "@" + host;
  if (port != 0)
    party += "/" + PString(PString::Unsigned, port);
  return party;
}

PString CPelmarinOpalManager::InitAndStart(const PString& userName, const PString& mediaKey, uint32_t userId,
                                           uint32_t srcCallId, CallInfo* callInfo)
{
  FCLOG(8, "[OPALMGR] InitAndStart( '" << userName << ", callInfo:" << static_cast<void*>(callInfo) << " )");
  bool idle = false;
  // Claims the single server call in one atomic step, so two threads can't both get past this
  // point. Every early return below must give the claim back, or no further server call could
  // start. Once a call is running, OnClearedCall does so.
  if (!myCallInProgress.compare_exchange_strong(idle, true)) {
    FCLOG(2, "[OPALMGR] InitAndStart(): WARNING: Trying to make call while another call in progress! ...returning");
    return PString();
  }
  if (!Init(userName)) {
    FCLOG(2, "[OPALMGR] InitAndStart(): Initialization Falied -- check AudioDevices");
    myCallInProgress = false;
    // When the listen port is missing, Init has already reported that. The device message is
    // therefore sent only if a port was found, as the sound devices are then what failed.
    if (listenPortFound)
      IPanelCore::Current()->AudioDeviceIssue(IPanelCore::kAudioDeviceMissing, 1);
    return PString();
  }
  const PString callString = BuildCallString(userName, mediaKey, userId, srcCallId);
  FCLOG(8, "[OPALMGR] InitAndStart() - time:" << NowText() << ", authentication done");

  FCLOG(4, "[OPALMGR] Start(): On Audio Connecting");
  PelmarinConfig& config = PelmarinConfig::Instance();
  const PString address = config.IsMediaIpEnabled() ? config.GetMediaServer()
                                                    : config.GetLoginServerHost() + ":" + config.GetMediaServerPort();
  // Find returns P_MAX_INDEX when the text is absent. An address that still contains the
  // placeholder host was never filled in, so the attempt ends before any call is set up.
  if (address.Find(PelmarinConfig::GetPlaceholderServerHost()) != P_MAX_INDEX) {
    IPanelCore::Current()->ReportErrorToUI(
        21, 1, "Login failed because the alternate media server has been enabled but the address has not been set");
    myCallInProgress = false;
    return PString();
  }
  FCLOG(8, "[OPALMGR] Start(): Time:" << NowText() << ", Making Call to IVR at address('" << address << "')");

  {
    PWaitAndSignal lock(tokenMutex);
    myServerCallToken = PString();
  }
  // The flag spans MakeCall only. During that time OnIncomingConnection stores the token of the
  // new call, so that OnClearedCall can recognise it even if the call ends before MakeCall
  // returns.
  myServerCallStarting = true;
  const PString token = MakeCall(address, 0, callString, callInfo);
  myServerCallStarting = false;
  bool clearedMeanwhile;
  {
    PWaitAndSignal lock(tokenMutex);
    // The set-up marked the call as it made its parties; a failed set-up may
    // already have cleared it (and the flag with it).
    clearedMeanwhile = myServerCallToken != token;
    myServerCallToken = token;
  }
  // Differing tokens alone don't prove that the call has ended, as the set-up may not have stored
  // one, so HasCall is asked too. If the call is really gone, the claim is given back and the
  // timer stopped here, since no later OnClearedCall may come to do it.
  if (clearedMeanwhile && !HasCall(token)) {
    myCallInProgress = false;
    myAudioShutdownTimer.Stop();
  }
  return token;
}

PString CPelmarinOpalManager::MakeCall(const PString& host, unsigned port, const PString& callString,
                                       CallInfo* callInfo)
{
  FCLOG(2, "[OPALMGR] MakeCall: " << host << ",Port:" << port);
  const PString partyB = BuildIax2Party(host, port, callString);
  // The call string contains the media key, so it and the party made from it reach the log only
  // through Redacted. Keep to this when adding log lines.
  FCLOG(16, "[OPALMGR] MakeCall() with username: " << Redacted(callString));
  FCLOG(16, "[OPALMGR] MakeCall() remoteParty=\"" << Redacted(partyB) << "\"");
  PString token;
  SetUpCall("pc:*", partyB, token, callInfo);
  FCLOG(4, "[OPALMGR] MakeCall :SetUpCall(): callToken:" << token << "Time(" << NowText() << ") Done");
  FCLOG(16, "[OPALMGR] MakeCall() - myCurrentCallToken changed:" << token << ".");
  return token;
}

void CPelmarinOpalManager::Stop(const PString& token)
{
  FCLOG(2, "[OPALMGR] Stop callToken( '" << token << "'");
  StopSound();
  StopLoopBackCall();
  // For a call that no longer exists no OnClearedCall will follow, so the panel is told directly,
  // with reason 0. The "*" names no single call and must go to HangupCall without this test.
  if (token != "*" && !HasCall(token))
    IPanelCore::Current()->SetCallCleared(token, 0);
  else
    HangupCall(token);
}

void CPelmarinOpalManager::HangupCall(const PString& token)
{
  if (token == "*") {
    FCLOG(4, "[OPALMGR] HangupCall(): HangUp All Calls");
    // The false means that the method doesn't wait for the calls to end. The panel is therefore
    // told only that they are disconnecting, and OnClearedCall reports each one when it is
    // cleared.
    ClearAllCalls(OpalConnection::EndedByLocalUser, false);
    FCLOG(4, "[OPALMGR] HandupCall CSoftPanel::SetDisconnecting, callToken: " << token);
    IPanelCore::Current()->SetDisconnecting(token);
  } else {
    FCLOG(4, "[OPALMGR] HangupCall(): Clearing simple call with token('" << token << "')");
    ClearCall(token, OpalConnection::EndedByLocalUser);
  }
  FCLOG(16, "[OPALMGR] HangupCall(): Done!");
}

// ------------------------------------------------------------------ OPAL events

bool CPelmarinOpalManager::OnIncomingConnection(OpalConnection& connection)
{
  FCLOG(8, "CPelmarinOpalManager\tOn incoming connection " << connection);
  OpalCall& call = connection.GetCall();
  // A call that already has its second party needs no routing, and making another connection for
  // it would be wrong.
  if (call.GetOtherPartyConnection(connection) != nullptr)
    return true;
  // A call set up from here already names party B. For one arriving from the network it is empty
  // and the route table decides; with no route either, the connection is refused.
  PString destination = call.GetPartyB();
  if (destination.IsEmpty())
    destination = OnRouteConnection(connection);
  if (destination.IsEmpty())
    return false;

  CallInfo info;
  // These defaults hold when no "pc" party is found, as for a call arriving from the network.
  // Otherwise the call info carried by the sound connection replaces them.
  info.kind = kServerCall;
  info.networkTimeout = 60;
  for (PINDEX i = 0; i < 2; ++i) {
    // PSafeReference takes a reference without a read or write lock, which is enough to keep the
    // party alive while it is looked at.
    PSafePtr<OpalConnection> party = call.GetConnection(i, PSafeReference);
    if (party == nullptr || !HasPrefix(*party, "pc"))
      continue;
    if (auto* pcss = dynamic_cast<CPelmarinPcssConnection*>(party.GetObject())) {
      info = pcss->GetCallInfo();
      FCLOG(2, "OnIncomingConnection, found TimeOut:" << info.networkTimeout);
      // The server call of InitAndStart: known by its token before SetUpCall returns.
      if (myServerCallStarting && info.kind == kServerCall && destination.Find("iax2:") == 0) {
        PWaitAndSignal lock(tokenMutex);
        myServerCallToken = call.GetToken();
      }
    }
    break;
  }
  return MakeConnection(call, destination, &info);
}

void CPelmarinOpalManager::OnAlerting(OpalConnection& connection)
{
  OpalManager::OnAlerting(connection);
}

OpalConnection::AnswerCallResponse CPelmarinOpalManager::OnAnswerCall(OpalConnection& connection, const PString&)
{
  FCLOG(4, "[OPALMGR] OnAnswerCall()");
  FCLOG(16, "[OPALMGR] OnAnswerCall(): myCurrentCallToken(" << connection.GetCall().GetToken() << ")");
  // Pending neither accepts nor refuses the call; the answer is left to be given later.
  return OpalConnection::AnswerCallPending;
}

void CPelmarinOpalManager::OnConnected(OpalConnection& connection)
{
  FCLOG(8, "[OPALMGR] OnConnected: OpalManager::OnConnected()");
  OpalManager::OnConnected(connection);
}

void CPelmarinOpalManager::OnEstablished(OpalConnection& connection)
{
  FCLOG(16, "[OPALMGR] OnEstablished(): " << connection.GetEndPoint().GetPrefixName());
  if (auto* iax2 = dynamic_cast<XambIAX2Connection*>(&connection)) {
    FCLOG(16, "[OPALMGR] OnEtablished: Calling myDataEndpoint->OnEstablished");
    // The data endpoint is told before the base class handles the event. The timeout is stored
    // under the connection's token, so it can be set only when that token isn't empty.
    myDataEndpoint->OnEstablished(iax2);
    if (!connection.GetToken().IsEmpty())
      myDataEndpoint->SetNetworkTimeout(connection.GetToken(), PelmarinConfig::Instance().GetDataTimeout());
  }
  FCLOG(8, "[OPALMGR] OnEstablished: OpalManager::OnEstablished()");
  OpalManager::OnEstablished(connection);
}

void CPelmarinOpalManager::OnEstablishedCall(OpalCall& call)
{
  const PString partyA = call.GetPartyA();
  const PString partyB = call.GetPartyB();
  FCLOG(8, "[OPALMGR] OnEstablishedCall(): With:" << Redacted(partyB) << "using" << Redacted(partyA));
  FCLOG(16, "[OPALMGR] OnEstablishedCall(): myCurrentCallToken assigned:" << call.GetToken() << ".");
  // Party B holds the media key, so the panel too gets the redacted texts.
  IPanelCore::Current()->SetCallEstablished(call.GetToken(), PString(Redacted(partyA)), PString(Redacted(partyB)));
}

void CPelmarinOpalManager::OnReleased(OpalConnection& connection)
{
  FCLOG(8, "[OPALMGR] OnReleased(): prefix = " << connection.GetEndPoint().GetPrefixName());
  if (auto* iax2 = dynamic_cast<XambIAX2Connection*>(&connection))
    myDataEndpoint->OnReleased(iax2);
  OpalManager::OnReleased(connection);
  FCLOG(16, "[OPALMGR] OnReleased done...");
}

CPelmarinOpalManager::EndReasonText CPelmarinOpalManager::DescribeEndReason(int reason, const PString& name)
{
  // Fills two texts: the first is for the log, the second for the user. An empty second text means
  // that nothing is shown, which is so for all reasons but EndedByCallerAbort and EndedByOffline.
  // The name is used as given, so the caller must redact it first.
  const PString quoted = "'" + name + "'";
  switch (reason) {
    case OpalConnection::EndedByNoAccept:
      return {"Did not accept incoming call from " + quoted, PString()};
    case OpalConnection::EndedByAnswerDenied:
      return {"Refused incoming call from " + quoted, PString()};
    case OpalConnection::EndedByRemoteUser:
      return {quoted + " has cleared the call", PString()};
    case OpalConnection::EndedByRefusal:
      return {quoted + " did not accept your call", PString()};
    case OpalConnection::EndedByNoAnswer:
      return {quoted + " did not answer your call", PString()};
    case OpalConnection::EndedByCallerAbort:
      return {quoted + " has stopped calling: Media Server May be wrong",
              "Login failed: connection to the Media Server \r Check MEDIA Server address and port"};
    case OpalConnection::EndedByTransportFail:
      return {"Call with " + quoted + " ended abnormally", PString()};
    case OpalConnection::EndedByConnectFail:
      return {quoted + "Transport error calling " + quoted, PString()};
    case OpalConnection::EndedByNoUser:
      return {"Gatekeeper or registrar could not find user " + quoted, PString()};
    case OpalConnection::EndedByNoBandwidth:
      return {"Call to " + quoted + " aborted, insufficient bandwidth", PString()};
    case OpalConnection::EndedByCapabilityExchange:
      return {"Could not find common codec with " + quoted, PString()};
    case OpalConnection::EndedByUnreachable:
      return {quoted + " could not be reached", PString()};
    case OpalConnection::EndedByNoEndPoint:
      return {"No phone running for " + quoted, PString()};
    case OpalConnection::EndedByOffline:
      return {quoted + " is not online", quoted + " is not online."};
    default:
      return {quoted + "Call with " + quoted + " completed", PString()};
  }
}

void CPelmarinOpalManager::OnClearedCall(OpalCall& call)
{
  const PString token = call.GetToken();
  // NumCallEndReasons is the count that closes the enumeration, not a reason, and stands for a
  // call with none recorded. It is reported as 0.
  const int reason = call.GetCallEndReason() == OpalConnection::NumCallEndReasons ? 0 : call.GetCallEndReason();
  FCLOG(8, "[OPALMGR] OnClearedCall(): Clearing call with token(" << token << ")");
  // Party B carries the call's keys: every text made of it is redacted.
  const EndReasonText text = DescribeEndReason(reason, PString(Redacted(call.GetPartyB())));
  FCLOG(2, "[OPALMGR] OnCleardCall " << text.logLine);
  OpalManager::OnClearedCall(call);
  IPanelCore::Current()->SetCallCleared(token, reason);
  if (!text.userError.IsEmpty())
    IPanelCore::Current()->ReportErrorToUI(2, 1, text.userError);

  bool serverCall;
  {
    PWaitAndSignal lock(tokenMutex);
    // The stored token must not be empty, or a call with an empty token would pass for the server
    // call. Emptying the matching sound or loop-back token is what allows StartSound or
    // StartLoopBackCall to run again after a test ends by itself.
    serverCall = !myServerCallToken.IsEmpty() && myServerCallToken == token;
    if (serverCall)
      myServerCallToken = PString();
    if (mySoundCallToken == token)
      mySoundCallToken = PString();
    if (myLoopBackCallToken == token)
      myLoopBackCallToken = PString();
  }
  myLastEndReason = reason;
  // Only the end of the server call frees the claim taken in InitAndStart and stops the shutdown
  // timer. A test call that ends beside it must leave both alone.
  if (serverCall) {
    myCallInProgress = false;
    myAudioShutdownTimer.Stop();
  }
  FCLOG(16, "[OPALMGR] OnCleardCall Removed Successfull callToken: " << token);
}

void CPelmarinOpalManager::OnUserInputString(OpalConnection& connection, const PString& value)
{
  FCLOG(4, "[OPALMGR] User input received: \"" << value << "\"");
  OpalManager::OnUserInputString(connection, value);
}

// ------------------------------------------------------------------ per-call operations

PString CPelmarinOpalManager::GetSoundCallToken() const
{
  PWaitAndSignal lock(tokenMutex);
  return mySoundCallToken;
}

PString CPelmarinOpalManager::GetLoopBackCallToken() const
{
  PWaitAndSignal lock(tokenMutex);
  return myLoopBackCallToken;
}

PString CPelmarinOpalManager::MapTestToken(const PString& token, bool& test) const
{
  // The flag tells callers to treat the call as a test, and it is set on both paths. A loop-back
  // call takes precedence over a sound call. If neither runs the result is empty, and the caller's
  // search for the call then finds nothing.
  test = token == kLoopBackCallToken;
  if (!test)
    return token;
  PWaitAndSignal lock(tokenMutex);
  return myLoopBackCallToken.IsEmpty() ? mySoundCallToken : myLoopBackCallToken;
}

PSafePtr<CPelmarinPcssConnection> CPelmarinOpalManager::PcssConnectionOf(OpalCall& call)
{
  // A call has up to two parties in either order, so both places are tried. PSafePtrCast gives
  // null for a party of another class, and a call without a sound connection gives a null result
  // that callers must test.
  for (PINDEX i = 0; i < 2; ++i) {
    PSafePtr<CPelmarinPcssConnection> pcss = PSafePtrCast<CPelmarinPcssConnection>(call.GetConnection(i));
    if (pcss != nullptr)
      return pcss;
  }
  return PSafePtr<CPelmarinPcssConnection>();
}

int CPelmarinOpalManager::GetLocalGain(const PString& token, bool input)
{
  bool test;
  // A missing call or sound connection returns 0, which a caller can't tell from a real gain of 0.
  PSafePtr<OpalCall> call = FindCallWithLock(MapTestToken(token, test));
  if (call == nullptr)
    return 0;
  PSafePtr<CPelmarinPcssConnection> pcss = PcssConnectionOf(*call);
  if (pcss == nullptr)
    return 0;
  return static_cast<int>(myPcssEndpoint->GetLocalGain(*pcss, input, test));
}

bool CPelmarinOpalManager::SetLocalGain(const PString& token, int gain, bool input)
{
  bool test;
  const PString mapped = MapTestToken(token, test);
  if (test)
    FCLOG(16, "CPelmarinOpalManager::SetLocalGain -> LoopBackCallToken found, return TRUE");
  PSafePtr<OpalCall> call = FindCallWithLock(mapped);
  if (call == nullptr)
    return false;
  PSafePtr<CPelmarinPcssConnection> pcss = PcssConnectionOf(*call);
  if (pcss == nullptr)
    return false;
  // Negative gains are raised to 0 before the cast. Otherwise -5 would become 4294967291 as an
  // unsigned value.
  const bool result = myPcssEndpoint->SetLocalGain(*pcss, static_cast<unsigned>(std::max(0, gain)), input, test);
  FCLOG(16, "CPelmarinOpalManager::SetLocalGain on PCSSEP, return:" << result);
  return result;
}

bool CPelmarinOpalManager::GetLocalVolumeStatistics(const PString& token, uint32_t& average, uint32_t& peak,
                                                    uint32_t& minimum, bool input)
{
  bool test;
  PSafePtr<OpalCall> call = FindCallWithLock(MapTestToken(token, test));
  if (call == nullptr)
    return false;
  PSafePtr<CPelmarinPcssConnection> pcss = PcssConnectionOf(*call);
  if (pcss == nullptr)
    return false;
  // The figures are collected in local variables first, so the caller's three values stay as they
  // were when any step fails.
  int a = 0, p = 0, m = 0;
  if (!myPcssEndpoint->GetLocalVolumeStatistics(*pcss, a, p, m, input, test))
    return false;
  average = static_cast<uint32_t>(a);
  peak = static_cast<uint32_t>(p);
  minimum = static_cast<uint32_t>(m);
  return true;
}

int CPelmarinOpalManager::SetAudioDetection(const PString& token, bool on)
{
  bool test;
  PSafePtr<OpalCall> call = FindCallWithLock(MapTestToken(token, test));
  if (call == nullptr) {
    FCLOG(8, "[OPALMGR] SetAudioDetection: Call Null, can't SetAudioDetection !!");
    return 0;
  }
  FCLOG(8, "[OPALMGR] SetAudioDetection: Loop through connection to SetAudioDetection");
  PSafePtr<CPelmarinPcssConnection> pcss = PcssConnectionOf(*call);
  if (pcss == nullptr)
    return 0;
  return myPcssEndpoint->SetAudioDetection(*pcss, on, test) ? 1 : 0;
}

int CPelmarinOpalManager::SetLocalMute(const PString& token, bool mute, bool input)
{
  // The token is used as it stands, without MapTestToken, so the fixed test word finds no call
  // here.
  PSafePtr<OpalCall> call = FindCallWithLock(token);
  if (call == nullptr) {
    FCLOG(8, "[OPALMGR] SetLocalMute: Call Null, can't SetInputMute");
    return 0;
  }
  // Both parties are looked at before anything is muted, because their order isn't fixed. Muting
  // needs a sound connection and a PelmarinConnection in the same call, so a wav or loop-back test
  // returns 0.
  PSafePtr<CPelmarinPcssConnection> pcss;
  bool hasIax2 = false;
  for (PINDEX i = 0; i < 2; ++i) {
    FCLOG(8, "[OPALMGR] SetLocalMute Loop through connection to Update sound device");
    PSafePtr<OpalConnection> party = call->GetConnection(i);
    if (party == nullptr)
      continue;
    if (dynamic_cast<PelmarinConnection*>(party.GetObject()) != nullptr)
      hasIax2 = true;
    if (pcss == nullptr)
      pcss = PSafePtrCast<CPelmarinPcssConnection>(party);
  }
  if (pcss == nullptr || !hasIax2)
    return 0;
  return pcss->SetLocalMute(mute, input) ? 1 : 0;
}

void CPelmarinOpalManager::UpdateSoundChannelBuffer(const PString& token, int level)
{
  if (!HasCall(token))
    return;
  PSafePtr<OpalCall> call = FindCallWithLock(token);
  // The call can end between the HasCall test and this search, so the result is tested again.
  if (call == nullptr)
    return;
  for (PINDEX i = 0; i < 2; ++i) {
    PSafePtr<CPelmarinPcssConnection> pcss = PSafePtrCast<CPelmarinPcssConnection>(call->GetConnection(i));
    if (pcss != nullptr)
      myPcssEndpoint->UpdateSoundChannelBuffer(*pcss, level);
  }
}

void CPelmarinOpalManager::UpdateSoundDevices(const PString& token)
{
  FCLOG(8, "[OPALMGR] UpdateSoundDevices: ( '" << token << "' )");
  // The endpoint's own device choice is renewed first and the connections of the call follow it.
  // With no call under this token the endpoint still keeps the new choice.
  if (!myPcssEndpoint->SetSoundDevices()) {
    FCLOG(8, "[OPALMGR] UpdateSoundDevices: Device not Ok, report Error to UI");
    IPanelCore::Current()->ReportErrorToUI(19, 1, "Can't find any audio device");
    return;
  }
  PSafePtr<OpalCall> call = FindCallWithLock(token);
  if (call == nullptr) {
    FCLOG(8, "[OPALMGR] UpdateSoundDevices: Call Null, can't update device !!");
    return;
  }
  for (PINDEX i = 0; i < 2; ++i) {
    FCLOG(8, "[OPALMGR] UpdateSoundDevices: Loop through connection to Update sound device");
    PSafePtr<CPelmarinPcssConnection> pcss = PSafePtrCast<CPelmarinPcssConnection>(call->GetConnection(i));
    if (pcss != nullptr)
      myPcssEndpoint->UpdateSoundDevice(*pcss);
  }
  FCLOG(8, "[OPALMGR] UpdateSoundDevices(): Done!");
}

void CPelmarinOpalManager::SetUserId(const PString& token, uint64_t userId)
{
  PSafePtr<OpalCall> call = FindCallWithLock(token);
  if (call == nullptr) {
    FCLOG(2, "WARNING: [OPALMGR] SetUserId: Could not find call for " << token << " Set User ID");
    return;
  }
  for (PINDEX i = 0; i < 2; ++i) {
    PSafePtr<CPelmarinPcssConnection> pcss = PSafePtrCast<CPelmarinPcssConnection>(call->GetConnection(i));
    if (pcss != nullptr)
      pcss->SetUserId(userId);
  }
}

PString CPelmarinOpalManager::GetIax2ConnectionToken(const PString& token)
{
  PSafePtr<OpalCall> call = FindCallWithLock(token);
  if (call == nullptr)
    return PString();
  // A call and its connections have different tokens. This turns the call's token into that of its
  // IAX2 party, under which GetCallStatistics looks up the records. An empty result means there is
  // no such call or party.
  PString found;
  for (PINDEX i = 0; i < 2; ++i) {
    PSafePtr<OpalConnection> party = call->GetConnection(i, PSafeReference);
    if (party != nullptr && dynamic_cast<XambIAX2Connection*>(party.GetObject()) != nullptr)
      found = party->GetToken();
  }
  return found;
}

DrovetStatistics* CPelmarinOpalManager::GetCallStatistics(const PString& token)
{
  const PString connectionToken = GetIax2ConnectionToken(token);
  if (connectionToken.IsEmpty())
    return nullptr;
  // The lock covers only the search. The pointer may be used after it is released because records
  // are never removed; the map keeps ownership, so the caller must not delete it.
  PWaitAndSignal lock(statisticsMutex);
  auto it = myStatistics.find(std::string(connectionToken));
  return it != myStatistics.end() ? it->second.get() : nullptr;
}

void CPelmarinOpalManager::UpdateCallStatistics(int reportKind, const PString& token,
                                                XambIAX2ConnectionProcessor& processor)
{
  DrovetStatistics* record;
  {
    PWaitAndSignal lock(statisticsMutex);
    // Indexing creates an empty slot for a new token, filled just below. The map holds pointers,
    // so a record keeps its address when other entries are added.
    std::unique_ptr<DrovetStatistics>& slot = myStatistics[std::string(token)];
    if (!slot)
      slot = std::make_unique<DrovetStatistics>();
    record = slot.get();  // records are never removed
  }
  // The getters take the processor's own locks: read outside the map's lock.
  if (reportKind == 0) {
    const XambIAX2ConnectionProcessor::Timing sent = processor.GetSendTiming();
    const XambIAX2ConnectionProcessor::Timing received = processor.GetReceiveTiming();
    record->receivedPackets = processor.GetAudioFramesReceived();
    record->sentPackets = processor.GetAudioFramesSent();
    record->lostFrames = processor.GetPacketsLost();
    record->outOfOrderFrames = processor.GetPacketsOutOfOrder();
    record->tooLateFrames = processor.GetPacketsTooLate();
    record->sendIntervalAverage = sent.avgTime;
    record->sendIntervalMaximum = sent.maxTime;
    record->sendIntervalMinimum = sent.minTime;
    record->receiveIntervalAverage = received.avgTime;
    record->receiveIntervalMaximum = received.maxTime;
    record->receiveIntervalMinimum = received.minTime;
    record->jitter = processor.GetJitter();
    record->maximumJitter = processor.GetMaxJitter();
    record->gaps = processor.GetNotReceivedPackets();
    record->recoveryRuns = processor.GetFirstLevelRecoveryRetries();
    record->reserved1 = 0;
    record->recoveredFrames = processor.GetFirstLevelRecoveredPackets();
    record->reserved2 = 0;
    record->overflowDrops = processor.GetAuxReceiveCount1();
    record->spareDrops = processor.GetAuxReceiveCount2();
  } else if (reportKind == 2) {
    record->lagTime = processor.GetRoundTripLag();
  }
}

// ------------------------------------------------------------------ test calls

void CPelmarinOpalManager::StartSound(const PString& file, const PString& playDevice)
{
  if (!GetSoundCallToken().IsEmpty()) {
    FCLOG(2, "WARNING: [OPALMGR] StartSound : Can't Start a Sound , already Playing...");
    return;
  }
  const PString partyB = "wav:" + file;
  FCLOG(4, "[OPALMGR] StartSound: Setup WavCall with:" << partyB);
  PelmarinConfig& config = PelmarinConfig::Instance();
  // A recorder is needed even for playing a file, because party A names both a playing and a
  // recording device and CheckTestDevices requires both to exist.
  const PString recordDevice = config.GetSelectedRecorderSoundDevice(false);
  if (!CheckTestDevices("Error: [OPALMGR] StartSound: can't perform wav call, ", playDevice, recordDevice))
    return;
  PString token;
  SetUpCall(LocalPartyA(playDevice, recordDevice), partyB, token);
  // The lock is taken only after SetUpCall has returned. OnClearedCall takes the same mutex and
  // can come during the set-up, so it must not be held across it.
  PWaitAndSignal lock(tokenMutex);
  mySoundCallToken = token;
}

bool CPelmarinOpalManager::CheckTestDevices(const char* what, const PString& playDevice, const PString& recordDevice)
{
  PelmarinConfig& config = PelmarinConfig::Instance();
  // GetValuesIndex returns P_MAX_INDEX for a name that isn't in the list. The full names are
  // checked here, before LocalPartyA shortens them.
  if (config.GetPlayerSoundDevices().GetValuesIndex(playDevice) == P_MAX_INDEX) {
    FCLOG(2, what << "Player device not found=" << playDevice);
    return false;
  }
  if (config.GetRecorderSoundDevices().GetValuesIndex(recordDevice) == P_MAX_INDEX) {
    FCLOG(2, what << "Recorder device not found=" << recordDevice);
    return false;
  }
  return true;
}

PString CPelmarinOpalManager::LocalPartyA(const PString& playDevice, const PString& recordDevice)
{
  PelmarinConfig& config = PelmarinConfig::Instance();
  // Devices "Speakers" and "Mic" give "pc:Speakers\Mic", the playing device first, unless
  // shortening changes the names.
  return "pc:" + config.TruncateDeviceName(playDevice) + "\\" + config.TruncateDeviceName(recordDevice);
}

bool CPelmarinOpalManager::IsSoundName(const PString& name)
{
  const std::string text(name);
  // A colon could introduce a drive or a prefix, and a backslash is a separator on Windows, so
  // neither may occur in a name.
  if (text.empty() || text.find(':') != std::string::npos || text.find('\\') != std::string::npos)
    return false;
  const std::filesystem::path folder("sounds");
  // Normalising resolves the dots in the text without looking at the disk. "a/../b.wav" becomes
  // "sounds/b.wav" and is accepted, while "../x.wav" becomes "x.wav" and fails the folder test. An
  // absolute name replaces the folder altogether and fails too.
  const std::filesystem::path resolved = (folder / text).lexically_normal();
  // Inside "sounds/": the first component is the folder and something follows it.
  auto it = resolved.begin();
  if (it == resolved.end() || *it != folder)
    return false;
  ++it;
  // A name such as "." normalises to the folder itself with an empty last component, which the
  // test for empty refuses.
  return it != resolved.end() && *it != ".." && !it->empty();
}

void CPelmarinOpalManager::StartConfiguredSound(const PString& playDevice, int soundNumber)
{
  const PString name = PelmarinConfig::Instance().GetSoundFile(soundNumber);
  // The name comes from the settings file: it may name a sound, nothing else
  // (no record file, no file outside the sounds folder).
  if (!IsSoundName(name)) {
    FCLOG(2, "Error: [OPALMGR] StartConfiguredSound: refused sound " << soundNumber << " name '" << name << "'");
    return;
  }
  StartSound("sounds/" + name, playDevice);
}

void CPelmarinOpalManager::StopSound()
{
  PString token;
  {
    // The token is taken and emptied in one step under the lock, so of two simultaneous stops only
    // one clears the call. ClearCall runs after the lock is released because OnClearedCall takes
    // it as well.
    PWaitAndSignal lock(tokenMutex);
    token = mySoundCallToken;
    mySoundCallToken = PString();
  }
  if (!token.IsEmpty())
    ClearCall(token, OpalConnection::EndedByLocalUser);
}

void CPelmarinOpalManager::StartLoopBackCall(const PString& recordDevice, const PString& playDevice)
{
  if (!GetLoopBackCallToken().IsEmpty()) {
    FCLOG(2, "WARNING: [OPALMGR] StartLookBackCall: Trying to start a second LoopBack, Aborted...");
    return;
  }
  myPcssEndpoint->SetAutoAnswer(true);
  if (!CheckTestDevices("Error: [OPALMGR] StartLoopBackCall: can't perform loop back call, ", playDevice, recordDevice))
    return;
  const PString partyA = LocalPartyA(playDevice, recordDevice);
  FCLOG(16, "[OPALMGR] StartLoopBackCall: Setup LoopBack Call with:" << partyA);
  PString token;
  // The "lo" prefix leads to the loop endpoint made in the constructor, so the call stays within
  // this process. The token is stored only afterwards, as in StartSound.
  SetUpCall(partyA, "lo: TestDevice", token);
  PWaitAndSignal lock(tokenMutex);
  myLoopBackCallToken = token;
}

void CPelmarinOpalManager::StopLoopBackCall()
{
  PString token;
  {
    PWaitAndSignal lock(tokenMutex);
    token = myLoopBackCallToken;
    myLoopBackCallToken = PString();
  }
  if (!token.IsEmpty()) {
    ClearCall(token, OpalConnection::EndedByLocalUser);
    // Auto answer, switched on for the loop-back call, goes off only if such a call was still
    // recorded, so stopping with none leaves the setting alone. Init switches it on again for the
    // next server call.
    myPcssEndpoint->SetAutoAnswer(false);
  }
}
