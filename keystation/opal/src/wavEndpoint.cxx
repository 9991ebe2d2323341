/*
 * Answers a call with a WAV file: the endpoint splits the party text into a play file and an
 * optional record file, and its connection feeds the first into the call and writes what it
 * receives to the second. MakeConnection checks the record file against the permitted folders and
 * sets both names before the call starts, because the streams are opened from those names.
 * OpenSourceMediaStream takes the source format from the play file's sample rate. When nothing is
 * to be recorded, noRecording lets the patch that feeds the sink idle. filesMutex guards the
 * names, foldersMutex the folder list.
 */
#include <mediaengine/wavEndpoint.h>
#include <mediaengine/wavFileFormat.h>
#include <mediaengine/wavMediaStream.h>
#include <mediaengine/mediaPatch.h>

#include <basekit/fcLogger.h>
#include <codecs/pcmFormats.h>
#include <keystation/config.h>

#include <opal/call.h>
#include <opal/transcoders.h>
#include <ptclib/pwavfile.h>
#include <ptlib/trace.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

namespace {

// The non-empty parts of a party text between its ":" separators.
std::vector<PString> PartyParts(const PString& party)
{
  // Empty parts vanish, so wav::a.wav gives the same two parts as wav:a.wav. Setting start to end
  // + 1 takes it past the text's size after the last part, which ends the loop.
  std::vector<PString> parts;
  std::string text(party);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(':', start);
    if (end == std::string::npos)
      end = text.size();
    if (end > start)
      parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string FormatList(const OpalMediaFormatList& list)
{
  std::string text;
  for (PINDEX i = 0; i < list.GetSize(); ++i) {
    if (i > 0)
      text += ",";
    text += std::string(list[i].GetName());
  }
  return text;
}

// The folder with ".." and links resolved, as far as it exists.
std::filesystem::path Resolved(const std::filesystem::path& path)
{
  // Made absolute first, because weakly_canonical can leave a relative path relative when its
  // start does not exist. An error yields an empty path, which IsRecordFileAllowed takes as no
  // match.
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error)
    return {};
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  return error ? std::filesystem::path() : resolved;
}

bool IsInside(const std::filesystem::path& path, const std::filesystem::path& folder)
{
  // Compares whole path components, so /data/sounds2 is not inside /data/sounds, as a comparison
  // of plain text would have it. The folder itself counts as inside.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end())
      break;  // a trailing separator
    if (p == path.end() || *p != *f)
      return false;
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------ endpoint

WavEndpoint::WavEndpoint(OpalManager& manager, const PCaselessString& prefix)
    : OpalEndPoint(manager, prefix, CanTerminateCall)
{
  RegisterPCM16KHZWavFormat();
  PTRACE(3, "WavEndpoint\tCreated Audio endpoint.");
}

WavEndpoint::~WavEndpoint()
{
  PTRACE(3, "WavEndpoint\tDeleted Audio endpoint.");
}

bool WavEndpoint::MakeConnection(OpalCall& call, const PString& remoteParty, void* userData)
{
  // The number keeps tokens apart when the same party is called twice: wav:a.wav becomes
  // wav:a.wav:4, then wav:a.wav:5. It advances for a refused party too.
  const uint32_t n = connectionCount++;
  const PString token = remoteParty + ":" + PString(PString::Unsigned, n);
  const std::vector<PString> parts = PartyParts(remoteParty);
  if (parts.size() < 2) {
    FCLOG(16, "Wrong remote party: " << remoteParty);
    return false;
  }
  FCLOG(8, "WavEndpoint\tMake Connection token: " << token);

  WavConnection* connection = CreateConnection(call, token, userData);
  if (connection == nullptr)
    return false;
  PString recordFile;
  // parts[1] is the play file and parts[2] the record file. A refused record file does not end the
  // call; it goes on with recordFile empty, which means no recording.
  if (parts.size() == 3) {
    if (IsRecordFileAllowed(parts[2]))
      recordFile = parts[2];
    else
      FCLOG(2, "WavEndpoint\tRecord file refused (not in a sounds or data folder): " << parts[2]);
  }
  // Must come before InitiateCall, since the streams of a started call take their file names from
  // the connection.
  connection->SetFiles(parts[1], recordFile);
  connectionsActive.SetAt(token, connection);

  // Starts the call only while it has no end reason and when this is its first connection; a later
  // connection is just added.
  if (call.GetCallEndReason() == OpalConnection::NumCallEndReasons &&
      call.GetConnection(0, PSafeReference) == connection)
    connection->InitiateCall();
  return true;
}

OpalMediaFormatList WavEndpoint::GetMediaFormats() const
{
  OpalMediaFormatList list;
  list += GetOpalPCM16KHZ();
  return list;
}

WavConnection* WavEndpoint::CreateConnection(OpalCall& call, const PString& token, void*)
{
  return new WavConnection(call, *this, token);
}

void WavEndpoint::SetRecordFolders(std::vector<PString> folders)
{
  // Once a list is set it replaces the default folders, so an empty list refuses every record
  // file.
  PWaitAndSignal guard(foldersMutex);
  recordFolders = std::move(folders);
}

std::vector<PString> WavEndpoint::GetRecordFolders() const
{
  {
    PWaitAndSignal guard(foldersMutex);
    if (recordFolders)
      return *recordFolders;
  }
  std::vector<PString> folders;
  const PelmarinConfig& config = PelmarinConfig::Instance();
  const PString program = config.GetProgramFolder();
  if (!program.IsEmpty())
    folders.push_back(program + "/sounds");
  const PString data = config.GetUserDataPath();
  if (!data.IsEmpty())
    folders.push_back(data + "/softpaneldata");
  return folders;
}

bool WavEndpoint::IsRecordFileAllowed(const PString& file) const
{
  const std::filesystem::path given{std::string(file)};
  if (file.IsEmpty() || !given.has_filename())
    return false;
  struct stat info {};
  if (::lstat(std::string(file).c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    return false;  // a link, a folder or a device is never written through
  const std::filesystem::path resolved = Resolved(given);
  if (resolved.empty())
    return false;
  for (const PString& folder : GetRecordFolders()) {
    const std::filesystem::path base = Resolved(std::string(folder));
    if (!base.empty() && IsInside(resolved.parent_path(), base))
      return true;
  }
  return false;
}

// ------------------------------------------------------------ connection

namespace {
const InstantAnswerConnection::LogTexts wavTexts = {
    "WavConnection: SetUpConnection ",
    "WavConnection: AcceptIncoming() ",
    "WavConnection: InitiateCall ",
    "WavConnection\tOutgoing call routed to ",
    8,
    "WavConnection: OnIncomingConnection from (",
    "WavConnection: SetAlerting(",
    "WavConnection: SetConnected() ",
    "WavConnection: OnOpenMediaStream",
    "WavConnection: OnRelease",
};
}  // namespace

WavConnection::WavConnection(OpalCall& call, WavEndpoint& ep, const PString& token)
    : InstantAnswerConnection(call, ep, token, wavTexts), wavEndpoint(ep)
{
  FCLOG(8, "WavConnection: Created connection. " << *this);
}

WavConnection::~WavConnection()
{
  FCLOG(8, "WavConnection: Deleted connection. " << *this);
}

void WavConnection::SetFiles(const PString& play, const PString& record)
{
  // The three fields change under one lock, so a stream being created does not pair a new name
  // with an old noRecording.
  PWaitAndSignal guard(filesMutex);
  playFile = play;
  recordFile = record;
  noRecording = record.IsEmpty();
}

PString WavConnection::GetPlayFile() const
{
  PWaitAndSignal guard(filesMutex);
  return playFile;
}

PString WavConnection::GetRecordFile() const
{
  PWaitAndSignal guard(filesMutex);
  return recordFile;
}

OpalMediaFormatList WavConnection::GetMediaFormats() const
{
  FCLOG(8, "WavConnection: GetMediaFormat");
  return wavEndpoint.GetMediaFormats();
}

bool WavConnection::OpenSourceMediaStream(const OpalMediaFormatList& sinkFormats, unsigned sessionID)
{
  // One source stream per session: a second request succeeds without making another.
  if (GetMediaStream(sessionID, true) != nullptr) {
    FCLOG(8, "OpalCon\tOpenSourceMediaStream (already opened) for session " << sessionID << " on " << *this);
    return true;
  }
  FCLOG(8, "OpalCon\tOpenSourceMediaStream for session " << sessionID << " on " << *this);

  const PString file = GetPlayFile();
  unsigned rate = 0;
  {
    // Opened just to read the sample rate; the end of the block closes it before CreateMediaStream
    // opens the file again.
    PWAVFile probe(file, PWAVFile::ReadOnly);
    if (!probe.IsOpen()) {
      FCLOG(2, "WavConnection: cannot play \"" << file << "\": " << probe.GetErrorText() << "; ending the call");
      Release(EndedByNoAccept);
      return false;
    }
    rate = probe.GetSampleRate();
  }
  OpalMediaFormatList sourceFormats;
  sourceFormats += rate == 16000 ? OpalMediaFormat(GetOpalPCM16KHZ())
      : rate == 32000            ? OpalMediaFormat(GetOpalPCM32KHZ())
                                 : OpalMediaFormat(OpalPCM16);

  OpalMediaFormat sourceFormat, sinkFormat;
  if (!OpalTranscoder::SelectFormats(sessionID, sourceFormats, sinkFormats, sourceFormat, sinkFormat)) {
    FCLOG(4,
          "OpalCon\tOpenSourceMediaStream session "
              << sessionID << ", could not find compatible media format:\n  source formats="
              << FormatList(sourceFormats) << "\n   sink  formats=" << FormatList(sinkFormats));
    return false;
  }
  FCLOG(4,
        "OpalCon\tOpenSourceMediaStream session "
            << sessionID << ",  find compatible media format:\n  source formats=" << FormatList(sourceFormats)
            << "\n   sink  formats=" << FormatList(sinkFormats));
  FCLOG(8, "OpalCon\tSelected media stream " << sourceFormat.GetName() << " -> " << sinkFormat.GetName());

  OpalMediaStream* stream = CreateMediaStream(sourceFormat, sessionID, true);
  if (stream == nullptr) {
    FCLOG(2, "OpalCon\tCreateMediaStream returned NULL for session " << sessionID << " on " << *this);
    return false;
  }
  if (!stream->Open()) {
    FCLOG(4, "OpalCon\tSource media stream open of " << sourceFormat.GetName() << " failed.");
    delete stream;
    return false;
  }
  if (!OnOpenMediaStream(*stream)) {
    FCLOG(4, "OpalCon\tSource media OnOpenMediaStream open of " << sourceFormat.GetName() << " failed.");
    // Taken off the list before the delete, or mediaStreams could keep a pointer to a dead stream.
    mediaStreams.Remove(stream);
    delete stream;
    return false;
  }
  return true;
}

OpalMediaStream* WavConnection::CreateMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource)
{
  FCLOG(4, "WavConnection: CreateMediaStream");
  if (sessionID != OpalMediaFormat::DefaultAudioSessionID)
    return OpalConnection::CreateMediaStream(mediaFormat, sessionID, isSource);

  PString file;
  {
    // A source and a sink that does not record use the play file; a sink gets the record file only
    // while noRecording is false. An empty record name turns noRecording on here.
    PWaitAndSignal guard(filesMutex);
    if (isSource || noRecording) {
      file = playFile;
    } else if (recordFile.IsEmpty()) {
      file = playFile;
      noRecording = true;
    } else {
      file = recordFile;
    }
  }
  if (file.IsEmpty()) {
    FCLOG(4, "Creating NULL wav stream");
    return new WavMediaStream(mediaFormat, sessionID, isSource, nullptr);
  }

  FCLOG(4, "Creating WAV file " << file);
  std::unique_ptr<PWAVFile> wav;
  if (isSource) {
    FCLOG(4, "Create file for reading:" << file);
    wav = std::make_unique<PWAVFile>(file, PWAVFile::ReadOnly);
  } else {
    FCLOG(4, "Create file for writting:" << file);
    // A sink that does not record opens the play file read-only, so opening it does not wipe the
    // sound.
    if (noRecording)
      wav = std::make_unique<PWAVFile>(file, PWAVFile::ReadOnly);
    else
      wav = std::make_unique<PWAVFile>(PString(PWAVFileFormatPCM16KHZ::Name), file, PWAVFile::WriteOnly);
  }
  if (!wav->IsOpen()) {
    FCLOG(2, "WavConnection: cannot open \"" << file << "\": " << wav->GetErrorText());
    // A source without its sound ends the call; a sink that fails to open lets the call go on.
    if (isSource) {
      Release(EndedByNoAccept);
      return nullptr;
    }
    // A sink that cannot record drops what it is given, and its patch idles.
    wav.reset();
    noRecording = true;
  }
  return new WavMediaStream(mediaFormat, sessionID, isSource, wav.release());
}

void WavConnection::OnPatchMediaStream(bool isSource, OpalMediaPatch& patch)
{
  // noRecording is settled by SetFiles and CreateMediaStream, so the sink must be created before
  // its patch is looked at here. Patches of other types are left running.
  if (noRecording && !isSource) {
    // Nothing is recorded: the patch feeding this sink need not read the microphone.
    if (auto* xamb = dynamic_cast<XambOpalMediaPatch*>(&patch))
      xamb->SetIdle(true);
  }
  FCLOG(8, "WavConnection\tNew patch created");
}

void WavConnection::Release(CallEndReason reason)
{
  FCLOG(8, "WavConnection: Release ");
  // The phase only decides whether the second log line appears; the base class gets the release
  // either way.
  if (GetPhase() < ReleasingPhase)
    FCLOG(8, "WavConnection: Releasing ");
  OpalConnection::Release(reason);
}

void WavConnection::OnClosedMediaStream(const OpalMediaStream& stream)
{
  FCLOG(8, "WavConnection:: Closing Media Stream ");
  OpalConnection::OnClosedMediaStream(stream);
}
