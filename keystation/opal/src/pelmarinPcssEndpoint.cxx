/*
 * Runs the PC sound system for calls: it resolves and stores device names, creates connections and
 * opens the sound channels their streams use. While a call is up it can also swap devices, resize
 * buffers, release the audio hardware and take it back, and read or set volume. Such changes to
 * running streams happen under endpointMutex, with the streams paused before a channel is
 * replaced. The stored devices, the destination address and the incoming token are guarded
 * separately by partyMutex. Failures and recoveries of audio devices are reported to the panel.
 */
#include <mediaengine/panelCore.h>
#include <mediaengine/pelmarinConnection.h>
#include <mediaengine/pelmarinPcssConnection.h>
#include <mediaengine/pelmarinPcssEndpoint.h>
#include <mediaengine/virtualVoiceChannel.h>

#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>
#include <codecs/pcmFormats.h>
#include <keystation/config.h>

#include <opal/call.h>
#include <opal/manager.h>
#include <ptlib/thread.h>
#include <ptlib/trace.h>

#include <cctype>
#include <ctime>
#include <sstream>

namespace {
void SleepMs(int ms)
{
  // A zero or negative time returns at once, so a pause can be switched off by its setting.
  if (ms > 0)
    PThread::Sleep(PTimeInterval(ms));
}

std::string Redacted(const PString& party)
{
  return FCRedact(std::string_view(party.c_str(), static_cast<size_t>(party.GetLength())));
}

// The local time as "w h:mma" (weekday, hour, minutes, am/pm).
std::string ShortTime()
{
  char text[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the local structure, so threads that log at the same time do not share a
  // result.
  localtime_r(&now, &local);
  std::strftime(text, sizeof text, "%a %l:%M%p", &local);
  return text;
}

std::string DeviceList(const PStringArray& devices)
{
  std::ostringstream out;
  for (PINDEX i = 0; i < devices.GetSize(); ++i)
    out << "  \"" << devices[i] << "\"\n";
  return out.str();
}

// Keeps the hands-free choice beside the names, so that a fallback device is written back to the
// same pair of settings it was read from.
struct WantedDevices {
  bool handsFree;
  PString play;
  PString record;
};

WantedDevices Wanted()
{
  PelmarinConfig& config = PelmarinConfig::Instance();
  WantedDevices w;
  w.handsFree = config.GetUseHandsFree();
  // Both directions follow the same switch: hands-free devices for both or the normally selected
  // ones for both.
  w.play = w.handsFree ? config.GetPlayerHandsFreeDevice(false) : config.GetSelectedPlayerSoundDevice(false);
  w.record = w.handsFree ? config.GetRecorderHandsFreeDevice(false) : config.GetSelectedRecorderSoundDevice(false);
  return w;
}
}  // namespace

CPelmarinPcssEndpoint::CPelmarinPcssEndpoint(OpalManager& manager, const char* prefix)
    : OpalEndPoint(manager, prefix, HasLineInterface),
      soundChannelPlayDevice(PSoundChannel::GetDefaultDevice(PSoundChannel::Player)),
      soundChannelRecordDevice(PSoundChannel::GetDefaultDevice(PSoundChannel::Recorder))
{
  PTRACE(3, "PCSS\tCreated PC sound system endpoint.");
}

CPelmarinPcssEndpoint::~CPelmarinPcssEndpoint()
{
  PTRACE(3, "PCSS\tDeleted PC sound system endpoint.");
}

OpalMediaFormatList CPelmarinPcssEndpoint::GetMediaFormats() const
{
  // Each connection forwards its own format query here, so this list decides what the sound side
  // can offer a call.
  OpalMediaFormatList formats;
  formats += GetOpalPCM16();
  formats += GetOpalPCM16KHZ();
  formats += GetOpalPCM32KHZ();
  return formats;
}

// Resolves a name to a usable device without storing it. The result is written only on success and
// as the last step, so a caller may pass the same variable as name and result, as MakeConnection
// does.
bool CPelmarinPcssEndpoint::SetDeviceName(const PString& name, PSoundChannel::Directions dir, PString& result)
{
  const PStringArray devices = PSoundChannel::GetDeviceNames(dir);
  PelmarinConfig& config = PelmarinConfig::Instance();
  // "#2" means the second device of the list, index 1. "#", "#0", "#x" and a number beyond the
  // list fail here and are not tried as names.
  if (name.GetLength() > 0 && name[0] == '#') {
    const std::string digits = std::string(name.Mid(1));
    // At most nine digits are accepted: 999999999 still fits a 32-bit long, so stol cannot throw
    // for range.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return false;
    const long n = std::stol(digits);
    if (n < 1 || n > devices.GetSize())
      return false;
    result = config.TruncateDeviceName(devices[static_cast<PINDEX>(n - 1)]);
    return true;
  }
  // Both sides are shortened before comparing, so a full name and an already shortened one find
  // the same device. If two devices shorten to the same text, the first in the list matches, and
  // the short form is returned.
  const PString shortName = config.TruncateDeviceName(name);
  for (PINDEX i = 0; i < devices.GetSize(); ++i) {
    if (config.TruncateDeviceName(devices[i]) == shortName) {
      result = shortName;
      return true;
    }
  }
  // Devices opened by name only (files and tones) are in no list.
  if (PSoundChannel::IsDeviceHandled(name, dir)) {
    // Kept in full, because this exact name is the one that was accepted.
    result = name;
    return true;
  }
  return false;
}

bool CPelmarinPcssEndpoint::StoreDevice(const PString& name, PSoundChannel::Directions dir)
{
  PString device;
  // Resolved before the lock is taken, so partyMutex is not held while devices are listed. A name
  // that can't be resolved leaves the stored device unchanged.
  if (!SetDeviceName(name, dir, device))
    return false;
  PWaitAndSignal m(partyMutex);
  (dir == PSoundChannel::Player ? soundChannelPlayDevice : soundChannelRecordDevice) = device;
  return true;
}

PString CPelmarinPcssEndpoint::StoredDevice(PSoundChannel::Directions dir) const
{
  PWaitAndSignal m(partyMutex);
  return dir == PSoundChannel::Player ? soundChannelPlayDevice : soundChannelRecordDevice;
}

bool CPelmarinPcssEndpoint::SetSoundChannelPlayDevice(const PString& name)
{
  return StoreDevice(name, PSoundChannel::Player);
}

bool CPelmarinPcssEndpoint::SetSoundChannelRecordDevice(const PString& name)
{
  return StoreDevice(name, PSoundChannel::Recorder);
}

PString CPelmarinPcssEndpoint::GetSoundChannelPlayDevice() const
{
  return StoredDevice(PSoundChannel::Player);
}

PString CPelmarinPcssEndpoint::GetSoundChannelRecordDevice() const
{
  return StoredDevice(PSoundChannel::Recorder);
}

PString CPelmarinPcssEndpoint::GetIncomingConnectionToken() const
{
  // The token is the one OnShowIncoming stored for the latest incoming call.
  PWaitAndSignal m(partyMutex);
  return incomingConnectionToken;
}

void CPelmarinPcssEndpoint::SetDestinationAddress(const PString& address)
{
  PWaitAndSignal m(partyMutex);
  // Good for one call only: OnGetDestination clears it when it is read.
  destinationAddress = address;
}

bool CPelmarinPcssEndpoint::MakeConnection(OpalCall& call, const PString& party, void* userData)
{
  const PString start = prefixName + ":";
  // The prefix is removed only at the very start. With prefix "pc", the party "pc:Speaker\Mic"
  // leaves "Speaker\Mic", which is split into playback "Speaker" and recording "Mic".
  const PString devices = party.Find(start) == 0 ? party.Mid(start.GetLength()) : party;
  PString play, record;
  const PINDEX separator = devices.FindOneOf("\n\t\\");
  if (separator == P_MAX_INDEX) {
    // A single name is used for both directions, and each direction is then resolved against its
    // own device list.
    play = record = devices;
    PTRACE(2, "separator == P_MAX_INDEX->" << devices);
  } else {
    play = devices.Left(separator);
    record = devices.Mid(separator + 1);
    PTRACE(2, "playDevice->" << play);
    PTRACE(2, "recordDevice->" << record);
  }
  // A name that can't be resolved does not fail the call; the stored device of that direction
  // takes its place.
  if (!SetDeviceName(play, PSoundChannel::Player, play))
    play = GetSoundChannelPlayDevice();
  if (!SetDeviceName(record, PSoundChannel::Recorder, record))
    record = GetSoundChannelRecordDevice();

  CPelmarinPcssConnection* connection = CreateConnection(call, play, record, userData);
  if (connection == nullptr)
    return false;
  // Held until this returns: another thread may clear the call meanwhile.
  PSafePtr<CPelmarinPcssConnection> keep(connection, PSafeReference);
  // Must be entered before the call starts. Accepting a call looks the connection up by token in
  // this table and would otherwise not find it.
  connectionsActive.SetAt(connection->GetToken(), connection);
  // Only the first party starts the call. If the call already has one, this connection is the
  // called side and is driven through SetUpConnection.
  if (call.GetConnection(0, PSafeReference) == connection)
    connection->InitiateCall();
  return true;
}

CPelmarinPcssConnection* CPelmarinPcssEndpoint::CreateConnection(OpalCall& call, const PString& play,
                                                                 const PString& record, void* userData)
{
  // The running number keeps tokens apart when two connections use the same devices, for example
  // "Speaker\Mic:7" and "Speaker\Mic:8".
  const PString token = play + "\\" + record + ":" + PString(PString::Signed, connectionCount++);
  auto* connection = new CPelmarinPcssConnection(call, *this, play, record, token, userData);
  FCLOG(8, "[PCSS][EP]CreateConnection(): PCSS Connection -- pDev('" << play << "'), rDev('" << record << "')");
  return connection;
}

void CPelmarinPcssEndpoint::RestartAudioTimer(bool log)
{
  // The timer is an optional ability of the manager. If the manager does not implement the
  // interface, the request is dropped.
  if (auto* timer = dynamic_cast<IAudioShutdownTimer*>(&manager))
    timer->UpdateAudioShutdownTimer(log);
}

// Applies the configured devices and falls back to the first device of the list when one is not
// usable. A fallback is also written to the configuration, so the settings agree with what is in
// use. False means that a direction has no usable device.
bool CPelmarinPcssEndpoint::SetSoundDevices()
{
  FCLOG(8, "[PCSS][EP]SetSoundDevices()");
  PelmarinConfig& config = PelmarinConfig::Instance();
  const WantedDevices wanted = Wanted();
  const PStringArray players = config.GetPlayerSoundDevices();
  FCLOG(4, "[PCSS][EP] SetSoundDevices(): Player sound devices found:\n " << DeviceList(players));
  if (!SetSoundChannelPlayDevice(wanted.play)) {
    FCLOG(2,
          "[PCSS][EP]SetSoundDevices(): Failed setting Play Sound Device -- Player Device must be one of:\n"
              << DeviceList(players));
    if (players.GetSize() == 0) {
      FCLOG(2, "[PCSS][EP]SetSoundDevices(): Failed setting Play Sound Device -- Can't find any audio device !");
      return false;
    }
    const PString first = players[0];
    FCLOG(2, "[PCSS][EP]SetSoundDevices(): Play Sound Device set by default to '" << first << "'");
    // Write to the setting that was read, or the next look at the configuration would bring back
    // the device that just failed.
    if (wanted.handsFree)
      config.SetPlayerHandsFreeDevice(first, false);
    else
      config.SelectPlayerSoundDevice(first, false);
    // The first entry goes through the same check, since being listed in the configuration does
    // not prove that it resolves.
    if (!SetSoundChannelPlayDevice(first)) {
      FCLOG(2, "[PCSS][EP]SetSoundDevices(): Failed setting Play Sound Device -- Can't find any audio device !");
      return false;
    }
  }
  FCLOG(8, "[PCSS][EP]SetSoundDevice Play Device = '" << GetSoundChannelPlayDevice() << "'");
  // Playback is settled by now; a failure from here on returns false but leaves the playback
  // device stored.
  if (!SetSoundChannelRecordDevice(wanted.record)) {
    const PStringArray recorders = config.GetRecorderSoundDevices();
    if (recorders.GetSize() == 0) {
      FCLOG(2, "[PCSS][EP]SetSoundDevices(): Failed setting Rec Sound Device -- can't find any audio device(2) !");
      return false;
    }
    const PString first = recorders[0];
    if (wanted.handsFree)
      config.SetRecorderHandsFreeDevice(first, false);
    else
      config.SelectRecorderSoundDevice(first, false);
    FCLOG(2,
          "[PCSS][EP]SetSoundDevices(): Failed setting Recorder Hands Free Sound Device -- Rec Device must be one "
          "of:\n"
              << DeviceList(recorders));
    FCLOG(2, "[PCSS][EP]SetSoundDevices(): Rec Sound Device set by default to '" << first << "'");
    if (!SetSoundChannelRecordDevice(first)) {
      FCLOG(2, "[PCSS][EP]SetSoundDevices(): Failed setting Rec Sound Device -- can't find any audio device(1) !");
      return false;
    }
  }
  FCLOG(8, "[PCSS][EP]SetSoundDevices(): Done -- Record Device set to '" << GetSoundChannelRecordDevice() << "'");
  return true;
}

IVirtualVoiceChannel* CPelmarinPcssEndpoint::CreateSoundChannel(const CPelmarinPcssConnection& connection,
                                                                const OpalMediaFormat& mediaFormat, bool isSource)
{
  FCLOG(8, "**************[ [PCSS][EP] CreateSoundChannel ]****************");
  const bool local = connection.IsLocalCall();
  // The names come from the connection and not from the stored defaults, so a device switch must
  // call SetDevices before it opens channels.
  const PString play = connection.GetPlayDevice();
  const PString record = connection.GetRecordDevice();
  const PString device = isSource ? record : play;
  FCLOG(8, "[PCSS][EP]CreateSoundChannel(): IsSource=" << isSource << ", Device Name='" << device << "'");
  PelmarinConfig& config = PelmarinConfig::Instance();
  // Local calls never use echo cancelling, whatever the configuration says.
  const bool echo = !local && config.IsEchoCancelEnabled();

  // The factory gets the device of the other direction: the partner of the
  // echo-cancelling pair.
  IVirtualVoiceChannel* channel;
  // Without echo cancelling the second argument is -1 in both directions. The capture side then
  // passes an empty partner name, while playback still passes the record device.
  if (isSource)
    channel = echo ? CreateVSoundChannel(play, 2, false) : CreateVSoundChannel(PString(), -1, false);
  else
    channel = CreateVSoundChannel(record, echo ? 2 : -1, false);

  const char* what = isSource ? "record" : "play";
  // Opened as one channel of 16-bit samples at the clock rate of the media format.
  if (channel != nullptr &&
      channel->Open(device, isSource ? PSoundChannel::Recorder : PSoundChannel::Player, 1, mediaFormat.GetClockRate(),
                    16)) {
    FCLOG(8,
          "[PCSS][EP]CreateSoundChannel(): PCSS -- Opened sound channel('" << device << "') for "
                                                                           << (isSource ? "recording" : "playing"));
    if (isSource) {
      // A negative gain is raised to 0 first; converted directly to unsigned, -1 would become a
      // huge volume.
      channel->SetVolume(static_cast<unsigned>(std::max(0, config.GetLocalInputGain())));
      // A capture channel that opens means audio is in use again, so the shutdown timer starts
      // over and the stopped mark is cleared.
      RestartAudioTimer(false);
      audioStopped = false;
      if (echo)
        channel->SetAudioDetection(true);
    } else {
      channel->SetVolume(static_cast<unsigned>(std::max(0, config.GetLocalOutputGain())));
    }
    IPanelCore::Current()->AudioDeviceIssue(IPanelCore::kAudioDeviceOpened, 0);
    return channel;
  }
  if (channel != nullptr)
    FCLOG(2,
          "CreateSoundChannel(): PCSS\tCould not open Pelmarin sound channel \"" << device << "\" for " << what
                                                                                 << "ing: " << channel->GetErrorText());
  else
    FCLOG(2,
          "CreateSoundChannel(): PCSS\tCould not open Pelmarin sound channel \"" << device << "\" for " << what
                                                                                 << "ing: ");
  // A channel that was created but did not open is deleted here, and deleting null does nothing.
  // The caller thus gets either an open channel or null.
  delete channel;
  return nullptr;
}

CPelmarinPcssMediaStream* CPelmarinPcssEndpoint::AudioStream(CPelmarinPcssConnection& connection, bool isSource)
{
  // Null if the connection has no audio stream in this direction or one of another type. The
  // pointer is borrowed from the connection.
  return dynamic_cast<CPelmarinPcssMediaStream*>(
      connection.GetMediaStream(OpalMediaFormat::DefaultAudioSessionID, isSource));
}

// Moves a running call to the configured devices: pause both streams, end transfers in progress,
// store the new names, replace both channels, resume. The order matters, because a stream still
// reading or writing would be using a channel that is being closed.
void CPelmarinPcssEndpoint::UpdateSoundDevice(CPelmarinPcssConnection& connection)
{
  FCLOG(4, "[PCSS][EP]Updating the Sound Device");
  const WantedDevices wanted = Wanted();
  const bool server = connection.IsServerCall();

  // The mutex has to allow a second lock by the same thread: WithChannel already holds it when
  // StartAudio leads here.
  PWaitAndSignal lock(endpointMutex);
  CPelmarinPcssMediaStream* sink = AudioStream(connection, false);
  CPelmarinPcssMediaStream* source = AudioStream(connection, true);
  // Both directions are needed, since each channel is opened with the other one's device as a
  // possible echo partner.
  if (sink == nullptr || source == nullptr) {
    FCLOG(8, "[PCSS][EP]UpdateSoundDevice: no audio stream pair, nothing to update");
    return;
  }
  FCLOG(8, "[PCSS][EP]UpdateSoundDevice: pausing the streams");
  // Pausing comes first so that no new transfer begins while the running ones are aborted.
  sink->SetPaused(true);
  source->SetPaused(true);
  // Each round aborts one transfer, playback before capture, then waits and looks again. It stops
  // early once both are idle and goes on after ten rounds in any case, so a stuck device delays
  // the switch by about ten pauses.
  for (int i = 0; i < 10; ++i) {
    IVirtualVoiceChannel* channel;
    if (sink->IsWriting())
      channel = sink->GetSoundChannel();
    else if (source->IsReading())
      channel = source->GetSoundChannel();
    else
      break;
    FCLOG(8, "[PCSS][EP]UpdateSoundDevice: aborting a running transfer");
    // The channel may be null, as StopAudio takes the channels away from the streams.
    if (channel != nullptr)
      channel->Abort();
    SleepMs(switchPauseMs);
  }

  PelmarinConfig& config = PelmarinConfig::Instance();
  // Must come before ReplaceChannel, which opens whatever devices the connection names at that
  // time.
  connection.SetDevices(config.TruncateDeviceName(wanted.play), config.TruncateDeviceName(wanted.record));
  FCLOG(8,
        "[PCSS][EP]updateSoundDevice: new devices play '" << connection.GetPlayDevice() << "', record '"
                                                          << connection.GetRecordDevice() << "'");

  // Playback is replaced first. If that fails, the capture channel is not touched.
  if (!ReplaceChannel(connection, *sink, server) || !ReplaceChannel(connection, *source, server))
    return;  // both streams stay paused

  FCLOG(8, "[PCSS][EP]UpdateSoundDevice: resuming the streams");
  sink->SetPaused(false);
  source->SetPaused(false);
  IPanelCore::Current()->AudioDeviceIssue(IPanelCore::kAudioDeviceOpened, 0);
  FCLOG(4, "[PCSS][EP] UpdateSoundDevices Done !");
}

bool CPelmarinPcssEndpoint::ReplaceChannel(CPelmarinPcssConnection& connection, CPelmarinPcssMediaStream& stream,
                                           bool server)
{
  // The old channel is closed before the new one is opened, because both may be on the same
  // device.
  if (IVirtualVoiceChannel* old = stream.GetSoundChannel())
    old->Close();
  IVirtualVoiceChannel* channel = CreateSoundChannel(connection, stream.GetMediaFormat(), stream.IsSource());
  // On failure the stream still holds its closed channel, so the caller must leave it paused.
  if (channel == nullptr) {
    FCLOG(2,
          (stream.IsSource() ? "ERROR: [PCSS][EP]UpdateSoundDevice creating Recorder Sound CHannel"
                             : "ERROR:[PCSS][EP]UpdateSoundDevice creating Player Sound CHannel"));
    IPanelCore::Current()->AudioDeviceIssue(IPanelCore::kAudioDeviceFailed, 1);
    return false;
  }
  // Set before the stream gets the channel, as CreateMediaStream also does for calls that are
  // neither local nor matrix.
  if (server)
    channel->SetMaster(true);
  stream.SetSoundChannel(channel);
  SleepMs(switchPauseMs);
  return true;
}

// Changes the buffer count of the existing channels without reopening a device. Unlike a device
// switch, it also works when only one direction has a stream.
void CPelmarinPcssEndpoint::UpdateSoundChannelBuffer(CPelmarinPcssConnection& connection, int count)
{
  PWaitAndSignal lock(endpointMutex);
  CPelmarinPcssMediaStream* sink = AudioStream(connection, false);
  CPelmarinPcssMediaStream* source = AudioStream(connection, true);
  if (sink != nullptr)
    sink->SetPaused(true);
  if (source != nullptr)
    source->SetPaused(true);
  // Waits for transfers to finish by themselves instead of aborting them, for at most 10 times 20
  // ms, that is 200 ms.
  for (int i = 0; i < 10 && ((sink != nullptr && sink->IsWriting()) || (source != nullptr && source->IsReading())); ++i)
    SleepMs(20);
  if (sink != nullptr)
    sink->UpdateSoundChannelBuffer(count);
  if (source != nullptr)
    source->UpdateSoundChannelBuffer(count);
  FCLOG(8, "[PCSS][EP]UpdateSoundChannelBuffer(): Setting SoundChannelBuffer for Source at: " << count);
  if (sink != nullptr)
    sink->SetPaused(false);
  if (source != nullptr)
    source->SetPaused(false);
  // Changing the buffers counts as use of the audio, so the shutdown timer starts over.
  RestartAudioTimer(false);
}

// Collects references first, so callers can change the connections without walking the table at
// the same time. Local calls are left out, which means StopAudio and StartAudio do not touch them.
std::vector<PSafePtr<CPelmarinPcssConnection>> CPelmarinPcssEndpoint::NetworkConnections() const
{
  std::vector<PSafePtr<CPelmarinPcssConnection>> found;
  for (const PString& token : connectionsActive.GetKeys()) {
    PSafePtr<OpalConnection> c = connectionsActive.FindWithLock(token, PSafeReference);
    // A connection removed since the keys were read gives a null pointer here and is skipped.
    auto* pcss = dynamic_cast<CPelmarinPcssConnection*>(c.GetObject());
    if (pcss != nullptr && !pcss->IsLocalCall())
      found.emplace_back(pcss, PSafeReference);
  }
  return found;
}

bool CPelmarinPcssEndpoint::StopAudio()
{
  // Once audio is stopped, further calls return at once and the panel is not told again.
  if (audioStopped)
    return true;
  for (PSafePtr<CPelmarinPcssConnection>& connection : NetworkConnections()) {
    FCLOG(8, "PCSS][EP] StopAudio Media Paused");
    // Set inside the loop, so without a network connection audio is not marked as stopped and
    // StartAudio has nothing to bring back.
    audioStopped = true;
    PWaitAndSignal lock(endpointMutex);
    CPelmarinPcssMediaStream* sink = AudioStream(*connection, false);
    CPelmarinPcssMediaStream* source = AudioStream(*connection, true);
    // The streams stay open but paused and without a channel. UpdateSoundDevice needs the same
    // pair to give them new channels and resume them.
    if (sink != nullptr && source != nullptr) {
      sink->SetPaused(true);
      source->SetPaused(true);
      sink->SetSoundChannel(nullptr);
      source->SetSoundChannel(nullptr);
    }
  }
  IPanelCore::Current()->AudioDeviceIssue(IPanelCore::kAudioReleased, 0);
  return true;
}

bool CPelmarinPcssEndpoint::StartAudio()
{
  // The timer starts over even if audio is already running, so each use puts off the shutdown.
  RestartAudioTimer(false);
  if (!audioStopped)
    return true;
  for (PSafePtr<CPelmarinPcssConnection>& connection : NetworkConnections()) {
    FCLOG(8, "PCSS][EP] StarAudio Media UnPaused");
    // Cleared for each connection found. If there is none, the mark stays and the next StartAudio
    // tries again.
    audioStopped = false;
    // Opens the devices configured now, which may differ from those in use when audio was stopped.
    UpdateSoundDevice(*connection);
  }
  IPanelCore::Current()->AudioDeviceIssue(IPanelCore::kAudioDeviceOpened, 0);
  return true;
}

PSafePtr<CPelmarinPcssConnection> CPelmarinPcssEndpoint::GetPCSSConnectionWithLock(const PString& token,
                                                                                   PSafetyMode mode) const
{
  // The lookup takes just a reference. The requested mode is applied only once the type is known,
  // so a connection of another type is not locked in that mode. An unknown token gives a null
  // pointer.
  PSafePtr<OpalConnection> found = connectionsActive.FindWithLock(token, PSafeReference);
  auto* pcss = dynamic_cast<CPelmarinPcssConnection*>(found.GetObject());
  if (pcss == nullptr)
    return PSafePtr<CPelmarinPcssConnection>();
  PSafePtr<CPelmarinPcssConnection> locked(pcss, mode);
  return locked;
}

// Runs fn on the sound channel of one direction while endpointMutex is held, so the channel is not
// swapped by a device change in the meantime. Outside the established phase fn is not called and
// the result is false.
template <typename Fn>
bool CPelmarinPcssEndpoint::WithChannel(CPelmarinPcssConnection& connection, bool isSource, bool loopBack, Fn fn)
{
  if (connection.GetPhase() != OpalConnection::EstablishedPhase)
    return false;
  PWaitAndSignal lock(endpointMutex);
  // Normal use wakes audio that was stopped, which may reopen the devices. With loopBack the
  // channel is taken as it is.
  if (!loopBack)
    StartAudio();
  CPelmarinPcssMediaStream* stream = AudioStream(connection, isSource);
  IVirtualVoiceChannel* channel = stream != nullptr ? stream->GetSoundChannel() : nullptr;
  // fn is called even without a channel, so each function passed in must check for null.
  if (channel == nullptr)
    return fn(nullptr);
  return fn(channel);
}

bool CPelmarinPcssEndpoint::SetLocalGain(CPelmarinPcssConnection& connection, unsigned gain, bool isSource,
                                         bool loopBack)
{
  return WithChannel(connection, isSource, loopBack,
                     [gain](IVirtualVoiceChannel* channel) { return channel != nullptr && channel->SetVolume(gain); });
}

unsigned CPelmarinPcssEndpoint::GetLocalGain(CPelmarinPcssConnection& connection, bool isSource, bool loopBack)
{
  // Three results are possible: 0 if the call is not established, 50 if there is no channel, and
  // otherwise what the channel reports.
  unsigned volume = 0;
  WithChannel(connection, isSource, loopBack, [&volume](IVirtualVoiceChannel* channel) {
    volume = 50;
    return channel != nullptr && channel->GetVolume(volume);
  });
  return volume;
}

bool CPelmarinPcssEndpoint::SetAudioDetection(CPelmarinPcssConnection& connection, bool on, bool loopBack)
{
  // Detection concerns the microphone, so the capture direction is fixed here.
  return WithChannel(connection, true, loopBack, [on](IVirtualVoiceChannel* channel) {
    FCLOG(32, "[PCSS][EP]SetAudioDetection(): " << on);
    return channel != nullptr && channel->SetAudioDetection(on);
  });
}

bool CPelmarinPcssEndpoint::GetLocalVolumeStatistics(CPelmarinPcssConnection& connection, int& average, int& peak,
                                                     int& minimum, bool isSource, bool loopBack)
{
  // The three outputs keep the caller's values if the call is not established or has no channel,
  // so use them only after a true result.
  return WithChannel(connection, isSource, loopBack, [&](IVirtualVoiceChannel* channel) {
    return channel != nullptr && channel->GetVolumeStatistics(average, peak, minimum);
  });
}

PString CPelmarinPcssEndpoint::OnGetDestination(const CPelmarinPcssConnection&)
{
  PWaitAndSignal m(partyMutex);
  if (destinationAddress.IsEmpty()) {
    FCLOG(2, "ERROR:[PCSS][EP]OnGetDestination .. Destination Adress empty");
    return PString();
  }
  PString address = destinationAddress;
  // Read and cleared under one lock, so two connections can't both take the same address.
  destinationAddress = PString();
  return address;
}

void CPelmarinPcssEndpoint::AcceptIncomingConnection(const PString& token)
{
  // A reference only: the connection moves its own phase, and the thread
  // that delivers the call may hold it locked.
  PSafePtr<CPelmarinPcssConnection> connection = GetPCSSConnectionWithLock(token, PSafeReference);
  // An unknown token is ignored. A repeated accept is harmless too, because AcceptIncoming acts
  // only in the alerting phase.
  if (connection != nullptr)
    connection->AcceptIncoming();
}

void CPelmarinPcssEndpoint::OnShowIncoming(const CPelmarinPcssConnection& connection)
{
  {
    // The inner block releases partyMutex before the call is answered, so the callbacks that
    // follow do not run with it held.
    PWaitAndSignal m(partyMutex);
    incomingConnectionToken = connection.GetToken();
  }
  if (autoAnswer) {
    // Works only because the connection is already in the active table and in the alerting phase
    // when it reports here.
    AcceptIncomingConnection(connection.GetToken());
    return;
  }
  // Standard output belongs to the text GUI: the prompt goes to the log.
  FCLOG(4,
        "[PCSS][EP]OnShowIncoming .. Call on " << ShortTime() << " from " << Redacted(connection.GetRemotePartyName()));
}

bool CPelmarinPcssEndpoint::OnShowOutgoing(const CPelmarinPcssConnection& connection)
{
  FCLOG(4, Redacted(connection.GetRemotePartyName()) << " is ringing on " << ShortTime() << " ...");
  // The connection returns this value from SetAlerting, so false would make that step fail.
  return true;
}

bool CPelmarinPcssEndpoint::OnShowUserInput(const CPelmarinPcssConnection&, const PString&)
{
  // The text is dropped but reported as handled, so SendUserInputString succeeds.
  return true;
}

// Called after the connection has added its own filters to the patch; nothing more is needed here.
void CPelmarinPcssEndpoint::OnPatchMediaStream(const CPelmarinPcssConnection&, bool, OpalMediaPatch&) {}
