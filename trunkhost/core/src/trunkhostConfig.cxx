#include <trunkhost/trunkhostConfig.h>

#include <trunkhost/dataLinkTimes.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>

#include <ptlib/config.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char kSettings[] = "Settings";
constexpr const char kControl[] = "Control";
constexpr const char kConnection[] = "Connection";
constexpr const char kGeneral[] = "General";
constexpr const char kAudio[] = "Audio";

constexpr int32_t kCodecG722 = 32;
constexpr int32_t kCodecPcm = 64;
constexpr int32_t kCodecWavPack = 256;
constexpr int32_t kCodecSpeex = 512;

struct SecretKey {
  const char* section;
  const char* key;
};
// Every secret setting, once.
// The port settings the program refuses at start unless they hold a number
// from 0 to 65535.
constexpr SecretKey kPortKeys[] = {{kControl, "nubraListenPort"}, {kConnection, "ivpBaseListenPort"}};
using PortKey = SecretKey;

constexpr SecretKey kSecrets[] = {{kControl, "nubraAccessToken"},
                                  {kControl, "nubraConnectionToken"},
                                  {kConnection, "ivpCandidateKey"},
                                  {kConnection, "noLoginMediaKey"},
                                  {kConnection, "loginSalt"}};

bool EqualNoCase(std::string_view a, std::string_view b)
{
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsBlank(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Whether a text holds a secret's key anywhere (ignoring case).
bool HoldsSecretKeyName(std::string_view text)
{
  for (const SecretKey& secret : kSecrets) {
    const std::string_view key(secret.key);
    for (size_t at = 0; at + key.size() <= text.size(); ++at)
      if (EqualNoCase(text.substr(at, key.size()), key))
        return true;
  }
  return false;
}

bool HoldsValueSeparator(std::string_view name)
{
  return name.find_first_of("=~") != std::string_view::npos;
}

// A section or key read from a configuration string as a log line writes
// it: controls escaped, and one holding a value separator (which may hold
// what was meant as a value) masked as a configuration string.
std::string NameForLog(const std::string& name)
{
  return FCEscapeControls(HoldsValueSeparator(name) ? TrunkhostConfig::RedactConfigurationString(name) : name);
}

// A configuration string as the parser reads it: its blanks removed, and
// for each byte kept, where it stands in the string as written (so that a
// log line can mask the string as written by what the parser read).
struct ReadString {
  std::string text;
  std::vector<size_t> at;
};

ReadString WithoutBlanks(std::string_view written)
{
  ReadString read;
  for (size_t i = 0; i < written.size(); ++i)
    if (!IsBlank(written[i])) {
      read.text += written[i];
      read.at.push_back(i);
    }
  return read;
}

// The pieces between separators, empty pieces dropped (a doubled separator
// counts as one), as views into the text.
std::vector<std::string_view> Split(std::string_view text, char separator)
{
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos)
      end = text.size();
    if (end > start)
      parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Splits at the first separator; when that does not give exactly two parts,
// at the second.
std::vector<std::string_view> SplitTwo(std::string_view text, char first, char second)
{
  std::vector<std::string_view> parts = Split(text, first);
  if (parts.size() != 2)
    parts = Split(text, second);
  return parts;
}

// One piece of a configuration string (without blanks) as the parser reads
// it: a pair, or an entry or pair that does not parse. The views point into
// the string read.
struct ConfigurationPiece {
  enum Kind { kPair, kBadSection, kBadContext, kBadPair };
  Kind kind = kPair;
  std::string_view piece;  // the pair, or the entry that does not parse
  std::string_view entry;  // the entry the piece stands in
  std::string_view head;  // a pair's section with its context
  std::string_view section;  // a pair's section (after its context)
  bool helper = false;  // a pair in the helper context
  std::string_view key;
  std::string_view value;
};

// Walks a configuration string without blanks: entries separated by ';',
// each "section|pairs" (or "section:pairs"), the section optionally
// "helper#section" (or "helper@section"), the pairs separated by ',', each
// "key~value" (or "key=value"). Returns the number of entries.
template <class Visit>
size_t ForEachConfigurationPiece(std::string_view text, Visit&& visit)
{
  const std::vector<std::string_view> entries = Split(text, ';');
  for (const std::string_view entry : entries) {
    ConfigurationPiece piece;
    piece.entry = entry;
    const std::vector<std::string_view> parts = SplitTwo(entry, '|', ':');
    if (parts.size() != 2) {
      piece.kind = ConfigurationPiece::kBadSection;
      piece.piece = entry;
      visit(piece);
      continue;
    }
    piece.head = parts[0];
    piece.section = parts[0];
    const std::vector<std::string_view> context = SplitTwo(parts[0], '#', '@');
    if (context.size() == 2) {
      if (context[0] != "helper") {
        piece.kind = ConfigurationPiece::kBadContext;
        piece.piece = entry;
        visit(piece);
        continue;
      }
      piece.helper = true;
      piece.section = context[1];
    }
    for (const std::string_view pair : Split(parts[1], ',')) {
      const std::vector<std::string_view> kv = SplitTwo(pair, '~', '=');
      piece.piece = pair;
      piece.kind = kv.size() == 2 ? ConfigurationPiece::kPair : ConfigurationPiece::kBadPair;
      piece.key = kv.size() == 2 ? kv[0] : std::string_view();
      piece.value = kv.size() == 2 ? kv[1] : std::string_view();
      visit(piece);
    }
  }
  return entries.size();
}

int32_t ToInt32(long value)
{
  return static_cast<int32_t>(
      std::clamp<long>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// A write that finds no settings file (deleted while the program runs) makes
// a new one that holds only what is written from then on, so the ports, the
// audio back end and the keys the old one held are gone at the next start:
// said at level 2 before the write. A file whose folder is gone is not
// meant: that write fails and says so itself. The section and key come as
// the line writes them.
void SayWhenTheFileIsMissing(const PConfig& file, const std::string& section, const std::string& key)
{
  const std::string path(file.GetFilePath());
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT)
    return;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return;
  FCLOG(2,
        "The settings file " << FCEscapeControls(path) << " is not there (deleted?): writing " << section << "|" << key
                             << " makes a new one that holds only the values written from now on; every other "
                                "setting reads its default, now and at the next start");
}

}  // namespace

TrunkhostConfig& TrunkhostConfig::Instance()
{
  static TrunkhostConfig instance;
  return instance;
}

// ---- access -----------------------------------------------------------------

int32_t TrunkhostConfig::Integer(const char* section, const char* key, int32_t dflt) const
{
  PConfig* config = m_config.load();
  return config != nullptr ? ToInt32(config->GetInteger(section, key, dflt)) : dflt;
}

int32_t TrunkhostConfig::PortValue(const std::string& written, int32_t dflt)
{
  const size_t first = written.find_first_not_of(" \t\r");
  if (first == std::string::npos)
    return dflt;
  const std::string digits = written.substr(first, written.find_last_not_of(" \t\r") + 1 - first);
  if (digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos) {
    const long port = std::stol(digits);
    if (port <= 65535)
      return int32_t(port);
  }
  return -1;
}

bool TrunkhostConfig::IsPortKey(const std::string& section, const std::string& key)
{
  for (const PortKey& port : kPortKeys)
    if (EqualNoCase(section, port.section) && EqualNoCase(key, port.key))
      return true;
  return false;
}

int32_t TrunkhostConfig::Port(const char* section, const char* key, int32_t dflt, std::string* refused) const
{
  const std::string written(Text(section, key, ""));
  const int32_t port = PortValue(written, dflt);
  if (port < 0 && refused != nullptr)
    *refused = written;
  return port;
}

int32_t TrunkhostConfig::Boolean(const char* section, const char* key, bool dflt) const
{
  PConfig* config = m_config.load();
  return (config != nullptr ? config->GetBoolean(PString(section), key, dflt) : dflt) ? 1 : 0;
}

PString TrunkhostConfig::Text(const char* section, const char* key, const char* dflt) const
{
  PConfig* config = m_config.load();
  return config != nullptr ? config->GetString(section, key, dflt) : PString(dflt);
}

int32_t TrunkhostConfig::WriteInteger(const char* section, const char* key, int32_t value)
{
  PConfig* config = m_config.load();
  if (config == nullptr)
    return 0;
  SayWhenTheFileIsMissing(*config, section, key);
  return config->SetInteger(section, key, value) ? 1 : kNotStored;
}

int32_t TrunkhostConfig::WriteBoolean(const char* section, const char* key, bool value)
{
  PConfig* config = m_config.load();
  if (config == nullptr)
    return 0;
  SayWhenTheFileIsMissing(*config, section, key);
  return config->SetBoolean(section, key, value) ? 1 : kNotStored;
}

int32_t TrunkhostConfig::WriteText(const char* section, const char* key, const PString& value)
{
  PConfig* config = m_config.load();
  if (config == nullptr)
    return 0;
  SayWhenTheFileIsMissing(*config, section, key);
  return config->SetString(section, key, value) ? 1 : kNotStored;
}

std::string TrunkhostConfig::WhyNotStored() const
{
  PConfig* config = m_config.load();
  if (config == nullptr)
    return "no settings file is open";
  const std::string reason(config->GetLastError());
  return "the settings file " + FCEscapeControls(std::string(config->GetFilePath())) + " could not be written" +
      (reason.empty() ? std::string() : ": " + reason);
}

// ---- Settings -----------------------------------------------------------------

int32_t TrunkhostConfig::GetTraceLevel() const
{
  return Integer(kSettings, "traceLevel", 1);
}
int32_t TrunkhostConfig::GetThrowFileCount() const
{
  return Integer(kSettings, "throwfile_count", 10);
}
int32_t TrunkhostConfig::GetThrowFileMaxSize() const
{
  return Integer(kSettings, "throwfile_maxsize", 10000000);
}
PString TrunkhostConfig::GetCurrentFilename() const
{
  return Text(kSettings, "currentFilename", "");
}
int32_t TrunkhostConfig::GetCurrentFilesize() const
{
  return Integer(kSettings, "currentFilesize", -1);
}
PString TrunkhostConfig::GetCurrentVersionName() const
{
  return Text(kSettings, "currentVersionName", "");
}

// ---- Control ------------------------------------------------------------------

int32_t TrunkhostConfig::GetNubraListenPort(std::string* refused) const
{
  return Port(kControl, "nubraListenPort", 8009, refused);
}
int32_t TrunkhostConfig::GetNubraEncryption() const
{
  return Boolean(kControl, "nubraEncryption", false);
}
PString TrunkhostConfig::GetNubraKeyFile() const
{
  return Text(kControl, "nubraKeyFile", "trkhst_server.pem");
}
PString TrunkhostConfig::GetNubraAccessToken() const
{
  return Text(kControl, "nubraAccessToken", "placeHolder_Vacant");
}
PString TrunkhostConfig::GetNubraConnectionToken() const
{
  return Text(kControl, "nubraConnectionToken", "Spacer");
}
PString TrunkhostConfig::GetNubraListenAddress() const
{
  return Text(kControl, "nubraListenAddress", "127.0.0.1");
}
int32_t TrunkhostConfig::GetNubraFileTransfer() const
{
  return Boolean(kControl, "nubraFileTransfer", false);
}

// ---- Connection ---------------------------------------------------------------

int32_t TrunkhostConfig::GetIvpBaseListenPort(std::string* refused) const
{
  return Port(kConnection, "ivpBaseListenPort", 6001, refused);
}
int32_t TrunkhostConfig::GetEncryption() const
{
  const int32_t value = Integer(kConnection, "encryption", 0);
  return value < 0 || value > 1 ? 1 : value;
}
int32_t TrunkhostConfig::SetEncryption(int32_t value)
{
  if (GetEncryption() == value)
    return 0;
  return WriteInteger(kConnection, "encryption", value);
}
int32_t TrunkhostConfig::GetNetworkTimeout() const
{
  return Integer(kConnection, "networkTimeout", int32_t(trunkhost::kDataLinkNetworkTimeoutSeconds));
}
int32_t TrunkhostConfig::GetKeepAliveTime() const
{
  return Integer(kConnection, "keepAliveTime", int32_t(trunkhost::kDataLinkKeepAliveSeconds));
}
int32_t TrunkhostConfig::GetMaxAutoReconnectTries() const
{
  return Integer(kConnection, "maxAutoReconnectTries", -1);
}
int32_t TrunkhostConfig::GetAutoReconnectInterval() const
{
  return Integer(kConnection, "autoReconnectInterval", 5000);
}
int32_t TrunkhostConfig::GetLossProtectionLevel() const
{
  int32_t level = Integer(kConnection, "lossProtectionLevel", 0);
  if (level < 0 || level > 3)
    level = 0;
  if (GetCodec() == kCodecPcm && level > 1)
    level = 1;
  return level;
}
int32_t TrunkhostConfig::SetLossProtectionLevel(int32_t value)
{
  if (GetLossProtectionLevel() == value)
    return 0;
  return WriteInteger(kConnection, "lossProtectionLevel", value);
}
PString TrunkhostConfig::GetIvpCandidateKey() const
{
  return Text(kConnection, "ivpCandidateKey", "D1B3E5A7092C4F6E8B0D2A4C6E8F1357");
}
PString TrunkhostConfig::GetNoLoginMediaKey() const
{
  return Text(kConnection, "noLoginMediaKey", "");
}
PString TrunkhostConfig::GetLoginSalt() const
{
  return Text(kConnection, "loginSalt", "7qtrelbnz");
}

// ---- General ------------------------------------------------------------------

PString TrunkhostConfig::GetMasterUserName() const
{
  return Text(kGeneral, "masterUserName", "");
}
int32_t TrunkhostConfig::SetMasterUserName(const PString& value)
{
  if (GetMasterUserName() == value)
    return 0;
  return WriteText(kGeneral, "masterUserName", value);
}
int32_t TrunkhostConfig::GetMasterUserId() const
{
  return Integer(kGeneral, "masterUserId", 0);
}
int32_t TrunkhostConfig::SetMasterUserId(int32_t value)
{
  if (GetMasterUserId() == value)
    return 0;
  return WriteInteger(kGeneral, "masterUserId", value);
}

// ---- Audio --------------------------------------------------------------------

PString TrunkhostConfig::GetLastInputApi() const
{
  return Text(kAudio, "lastInputApi", "");
}
void TrunkhostConfig::SetLastInputApi(const PString& value)
{
  if (GetLastInputApi() != value)
    WriteText(kAudio, "lastInputApi", value);
}
PString TrunkhostConfig::GetLastInputDevice() const
{
  return Text(kAudio, "lastInputDevice", "");
}
void TrunkhostConfig::SetLastInputDevice(const PString& value)
{
  if (GetLastInputDevice() != value)
    WriteText(kAudio, "lastInputDevice", value);
}
PString TrunkhostConfig::GetLastOutputApi() const
{
  return Text(kAudio, "lastOutputApi", "");
}
void TrunkhostConfig::SetLastOutputApi(const PString& value)
{
  if (GetLastOutputApi() != value)
    WriteText(kAudio, "lastOutputApi", value);
}
PString TrunkhostConfig::GetLastOutputDevice() const
{
  return Text(kAudio, "lastOutputDevice", "");
}
void TrunkhostConfig::SetLastOutputDevice(const PString& value)
{
  if (GetLastOutputDevice() != value)
    WriteText(kAudio, "lastOutputDevice", value);
}

int32_t TrunkhostConfig::GetCodec() const
{
  const int32_t codec = Integer(kAudio, "codec", kCodecPcm);
  if (codec == kCodecG722 || codec == kCodecPcm || codec == kCodecWavPack || codec == kCodecSpeex)
    return codec;
  FCLOG(4, "GetCodec() ERROR: codec type stored in config NOT supported, using default !!");
  return kCodecPcm;
}
int32_t TrunkhostConfig::SetCodec(int32_t value)
{
  if (GetCodec() == value)
    return 0;
  return WriteInteger(kAudio, "codec", value);
}
int32_t TrunkhostConfig::GetCodecSamplingRate() const
{
  return Integer(kAudio, "codecSamplingRate", 16000);
}
int32_t TrunkhostConfig::SetCodecSamplingRate(int32_t value)
{
  if (GetCodecSamplingRate() == value)
    return 0;
  return WriteInteger(kAudio, "codecSamplingRate", value);
}
int32_t TrunkhostConfig::GetCodecFrameDuration() const
{
  return Integer(kAudio, "codecFrameDuration", 20);
}
int32_t TrunkhostConfig::SetCodecFrameDuration(int32_t value)
{
  if (GetCodecFrameDuration() == value)
    return 0;
  return WriteInteger(kAudio, "codecFrameDuration", value);
}

int32_t TrunkhostConfig::GetJbMinimumJitter() const
{
  return Integer(kAudio, "jbMinimumJitter", 0);
}
int32_t TrunkhostConfig::GetJbExpectedJitter() const
{
  return Integer(kAudio, "jbExpectedJitter", 0);
}
int32_t TrunkhostConfig::GetJbMaximumBuffer() const
{
  return Integer(kAudio, "jbMaximumBuffer", 64);
}
int32_t TrunkhostConfig::GetJbReduceWaitingPeriod() const
{
  return Integer(kAudio, "jbReduceWaitingPeriod", 200);
}
int32_t TrunkhostConfig::GetJbDeleteOnReduction() const
{
  return Boolean(kAudio, "jbDeleteOnReduction", true);
}

int32_t TrunkhostConfig::SetJitterBufferParameters(int32_t minimumJitter, int32_t expectedJitter, int32_t maximumBuffer,
                                                   int32_t reduceWaitingPeriod, int32_t deleteOnReduction)
{
  if (minimumJitter == GetJbMinimumJitter() && expectedJitter == GetJbExpectedJitter() &&
      maximumBuffer == GetJbMaximumBuffer() && reduceWaitingPeriod == GetJbReduceWaitingPeriod() &&
      deleteOnReduction == GetJbDeleteOnReduction())
    return 0;
  if (m_config.load() == nullptr)
    return 0;
  // The three jitter values count as unsigned: a negative one is very large.
  uint32_t minimum = std::min<uint32_t>(static_cast<uint32_t>(minimumJitter), 1000);
  uint32_t maximum = std::min<uint32_t>(static_cast<uint32_t>(maximumBuffer), 1000);
  uint32_t expected = static_cast<uint32_t>(expectedJitter);
  if (minimum > maximum)
    std::swap(minimum, maximum);
  if (expected > maximum)
    expected = (minimum + maximum) / 2;
  if (expected < minimum)
    expected = (minimum + maximum) / 2;
  // All five are tried; one that could not be stored makes the answer.
  const int32_t written[] = {WriteInteger(kAudio, "jbMinimumJitter", static_cast<int32_t>(minimum)),
                             WriteInteger(kAudio, "jbExpectedJitter", static_cast<int32_t>(expected)),
                             WriteInteger(kAudio, "jbMaximumBuffer", static_cast<int32_t>(maximum)),
                             WriteInteger(kAudio, "jbReduceWaitingPeriod", reduceWaitingPeriod),
                             WriteBoolean(kAudio, "jbDeleteOnReduction", deleteOnReduction != 0)};
  return *std::min_element(std::begin(written), std::end(written));
}

namespace {
// A boolean setter: compares with the getter, writes the value as a boolean.
int32_t SetFlag(TrunkhostConfig& config, int32_t (TrunkhostConfig::*get)() const, PConfig* file, const char* key,
                int32_t value)
{
  if ((config.*get)() == value || file == nullptr)
    return 0;
  SayWhenTheFileIsMissing(*file, kAudio, key);
  return file->SetBoolean(PString(kAudio), PString(key), value != 0) ? 1 : TrunkhostConfig::kNotStored;
}
}  // namespace

int32_t TrunkhostConfig::GetSilenceDetection() const
{
  return Boolean(kAudio, "silenceDetection", false);
}
int32_t TrunkhostConfig::SetSilenceDetection(int32_t value)
{
  return SetFlag(*this, &TrunkhostConfig::GetSilenceDetection, m_config.load(), "silenceDetection", value);
}
int32_t TrunkhostConfig::GetSilenceSuppression() const
{
  return Boolean(kAudio, "silenceSuppression", false);
}
int32_t TrunkhostConfig::SetSilenceSuppression(int32_t value)
{
  return SetFlag(*this, &TrunkhostConfig::GetSilenceSuppression, m_config.load(), "silenceSuppression", value);
}
int32_t TrunkhostConfig::GetSilenceSuppressAdaptivePeriod() const
{
  return Integer(kAudio, "silenceSuppressAdaptivePeriod", 800);
}
int32_t TrunkhostConfig::GetSilenceSuppressSignalDeadband() const
{
  return Integer(kAudio, "silenceSuppressSignalDeadband", 10);
}
int32_t TrunkhostConfig::GetSilenceSuppressSilenceDeadband() const
{
  return Integer(kAudio, "silenceSuppressSilenceDeadband", 400);
}
int32_t TrunkhostConfig::GetVoiceActivityDetection() const
{
  return Boolean(kAudio, "voiceActivityDetection", false);
}
int32_t TrunkhostConfig::SetVoiceActivityDetection(int32_t value)
{
  return SetFlag(*this, &TrunkhostConfig::GetVoiceActivityDetection, m_config.load(), "voiceActivityDetection", value);
}
int32_t TrunkhostConfig::GetAutoGainControl() const
{
  return Boolean(kAudio, "autoGainControl", false);
}
int32_t TrunkhostConfig::SetAutoGainControl(int32_t value)
{
  return SetFlag(*this, &TrunkhostConfig::GetAutoGainControl, m_config.load(), "autoGainControl", value);
}
int32_t TrunkhostConfig::GetEchoCancelation() const
{
  return Boolean(kAudio, "echoCancelation", false);
}
int32_t TrunkhostConfig::SetEchoCancelation(int32_t value)
{
  return SetFlag(*this, &TrunkhostConfig::GetEchoCancelation, m_config.load(), "echoCancelation", value);
}
int32_t TrunkhostConfig::GetNoiseFilter() const
{
  return Boolean(kAudio, "noiseFilter", false);
}
int32_t TrunkhostConfig::SetNoiseFilter(int32_t value)
{
  return SetFlag(*this, &TrunkhostConfig::GetNoiseFilter, m_config.load(), "noiseFilter", value);
}
int32_t TrunkhostConfig::GetDriverSamplingRate() const
{
  return Integer(kAudio, "driverSamplingRate", 48000);
}
int32_t TrunkhostConfig::SetDriverSamplingRate(int32_t value)
{
  if (GetDriverSamplingRate() == value)
    return 0;
  return WriteInteger(kAudio, "driverSamplingRate", value);
}
int32_t TrunkhostConfig::GetIsDriverAlignedToCodecSamplingRate() const
{
  return Boolean(kAudio, "isDriverAlignedToCodecSamplingRate", false);
}
int32_t TrunkhostConfig::GetDriverCaptureBufferSize() const
{
  return Integer(kAudio, "driverCaptureBufferSize", 0);
}
int32_t TrunkhostConfig::GetDriverPlaybackBufferSize() const
{
  return Integer(kAudio, "driverPlaybackBufferSize", 0);
}
int32_t TrunkhostConfig::GetAlsaChannelInterleaved() const
{
  return Boolean(kAudio, "alsaChannelInterleaved", true);
}
PString TrunkhostConfig::GetJackDeviceName() const
{
  return Text(kAudio, "jackDeviceName", "JACK");
}
int32_t TrunkhostConfig::GetAudioManagerType() const
{
  const int32_t type = Integer(kAudio, "audioManagerType", 0);
  return type >= 0 && type <= 2 ? type : 3;
}
PString TrunkhostConfig::GetAudioManagerName() const
{
  switch (GetAudioManagerType()) {
    case 0:
      return "PortAudioIO";
    case 1:
      return Text(kAudio, "audioManagerName", "FileIO");
    case 2:
      return "AndroidIO";
    default:
      return "UnknownIO";
  }
}
PString TrunkhostConfig::GetFileDeviceName() const
{
  return Text(kAudio, "fileDeviceName", "File");
}
int32_t TrunkhostConfig::GetNbrInputFileChannels() const
{
  return Integer(kAudio, "nbrInputFileChannels", 8);
}
int32_t TrunkhostConfig::GetNbrOutputFileChannels() const
{
  return Integer(kAudio, "nbrOutputFileChannels", 0);
}
PString TrunkhostConfig::GetOutputFile() const
{
  return Text(kAudio, "outputFile", "");
}
PString TrunkhostConfig::GetInputFile() const
{
  return Text(kAudio, "inputFile", "");
}
int32_t TrunkhostConfig::GetStatisticsPeriod() const
{
  const int32_t ms = Integer(kAudio, "statisticsPeriod", kDefaultStatisticsPeriodMs);
  return ms <= 0 ? kDefaultStatisticsPeriodMs : std::max(ms, kMinimumStatisticsPeriodMs);
}

// ---- version and helpers --------------------------------------------------------

PString TrunkhostConfig::GetVersion(char separator)
{
  std::string version = "2.7.1.1";
  std::replace(version.begin(), version.end(), '.', separator);
  return PString(version + "_win32");
}

void TrunkhostConfig::SetHelperValue(bool, const PString&, const PString&) {}

PString TrunkhostConfig::GetHelperValue(bool, const PString&) const
{
  return PString();
}

PString TrunkhostConfig::GetHelperConfiguration(bool) const
{
  return PString();
}

// ---- secrets ------------------------------------------------------------------

std::string TrunkhostConfig::KeyAsRead(std::string_view written)
{
  return WithoutBlanks(written).text;
}

bool TrunkhostConfig::IsSecretKeyName(std::string_view key)
{
  const std::string read = KeyAsRead(key);
  for (const SecretKey& secret : kSecrets)
    if (EqualNoCase(read, secret.key))
      return true;
  return false;
}

bool TrunkhostConfig::IsSecretKey(const std::string& section, const std::string& key)
{
  for (const SecretKey& secret : kSecrets)
    if (EqualNoCase(KeyAsRead(section), secret.section) && EqualNoCase(KeyAsRead(key), secret.key))
      return true;
  return false;
}

namespace {

// One pass of RedactConfigurationString.
std::string RedactOnce(const std::string& written)
{
  // Masks by the string as the parser reads it (blanks removed): the value
  // of every pair whose key is a secret's, in whatever section or context
  // (masking too much is harmless). A piece whose key cannot be known for
  // sure is masked from its first '=' or '~' to its end when it holds a
  // secret's key anywhere: an entry or pair that does not parse, an entry
  // whose section holds '=' or '~', and a pair whose key holds them or is
  // one the settings file refuses (a value separator in a name is a value
  // mistyped). What is masked, blanks included, becomes "***".
  const ReadString read = WithoutBlanks(written);
  const std::string_view text(read.text);
  std::string out;
  size_t copied = 0;
  ForEachConfigurationPiece(text, [&](const ConfigurationPiece& piece) {
    const bool suspectHead = HoldsValueSeparator(piece.head);
    const std::string_view masked = suspectHead ? piece.entry : piece.piece;
    const bool known = !suspectHead && piece.kind == ConfigurationPiece::kPair && !HoldsValueSeparator(piece.key) &&
        PConfig::IsValidKey(PString(piece.key));
    if (known ? !TrunkhostConfig::IsSecretKeyName(piece.key) : !HoldsSecretKeyName(masked))
      return;
    const size_t separator = masked.find_first_of("=~");
    if (separator == std::string_view::npos)
      return;
    const size_t from = size_t(masked.data() - text.data()) + separator;
    const size_t to = size_t(masked.data() - text.data()) + masked.size();
    // In the string as written: from after the separator up to the byte
    // that ends the piece (or the end).
    const size_t begin = read.at[from] + 1;
    const size_t end = to < text.size() ? read.at[to] : written.size();
    if (begin < copied)
      return;  // within a range already masked (an entry masked whole)
    out.append(written, copied, begin - copied);
    out += "***";
    copied = end;
  });
  out.append(written, copied, std::string::npos);
  return out;
}

}  // namespace

std::string TrunkhostConfig::RedactConfigurationString(const std::string& written)
{
  // A masked value may hold a separator that parted the string (a '|' of an
  // entry read at its ':'), and without it the string reads otherwise: it is
  // masked again until it stays as it is, so that what a line writes reads
  // the same when masked again. Each pass that changes it masks more of it
  // (a mask never starts or ends inside "***"), so this ends.
  std::string out = RedactOnce(written);
  for (;;) {
    std::string again = RedactOnce(out);
    if (again == out)
      return out;
    out = std::move(again);
  }
}

// ---- configuration strings --------------------------------------------------------

int TrunkhostConfig::ApplyConfigurationString(const char* configString, int* skipped)
{
  int notParsed = 0;
  if (skipped != nullptr)
    *skipped = 0;
  const std::string text = WithoutBlanks(configString != nullptr ? configString : "").text;
  // The whole string for the lines of a piece that does not parse, masked
  // once.
  std::optional<std::string> masked;
  const auto whole = [&]() -> const std::string& {
    if (!masked)
      masked = FCEscapeControls(RedactConfigurationString(text));
    return *masked;
  };
  int written = 0;
  std::string notStored;  // section|key of each value the file did not take
  const size_t entries = ForEachConfigurationPiece(text, [&](const ConfigurationPiece& piece) {
    if (piece.kind == ConfigurationPiece::kBadSection) {
      FCLOG(4, "SetGlobalConfiguration() Error parsing config string (section)[" << whole() << "]");
      ++notParsed;
      return;
    }
    if (piece.kind == ConfigurationPiece::kBadContext) {
      FCLOG(4, "SetGlobalConfiguration() Error parsing config string (context)[" << whole() << "]");
      ++notParsed;
      return;
    }
    if (piece.kind == ConfigurationPiece::kBadPair) {
      FCLOG(4, "SetGlobalConfiguration() Error parsing config string (key)[" << whole() << "]");
      ++notParsed;
      return;
    }
    const std::string section(piece.section);
    const std::string key(piece.key);
    const std::string value(piece.value);
    const bool secret = IsSecretKeyName(key);
    // The texts as log lines write them: controls escaped, a secret's value
    // masked.
    const std::string sectionText = NameForLog(section);
    const std::string keyText = NameForLog(key);
    const auto valueText = [secret](const std::string& v) { return secret ? FCRedactSecret(v) : FCEscapeControls(v); };
    if (piece.helper) {
      FCLOG(4,
            "SetGlobalConfiguration() Setting (key=" << keyText << " to value=" << valueText(value)
                                                     << " in helper context");
      SetHelperValue(key.rfind("in_", 0) == 0, key, value);
      return;
    }
    PConfig* config = m_config.load();
    if (config == nullptr) {
      FCLOG(4,
            "SetGlobalConfiguration() not stored, no settings file is open ( section=" << sectionText
                                                                                       << ", key=" << keyText << " )");
      ++notParsed;
      return;
    }
    if (!PConfig::IsValidSection(section) || !PConfig::IsValidKey(key) || !PConfig::IsValidValue(value)) {
      FCLOG(4,
            "SetGlobalConfiguration() not stored, the settings file refuses the name ( section="
                << sectionText << ", key=" << keyText << " )");
      ++notParsed;
      return;
    }
    if (IsPortKey(section, key) && PortValue(value, 0) < 0) {
      FCLOG(2,
            "SetGlobalConfiguration() not stored: " << sectionText << "|" << keyText << " '" << valueText(value)
                                                    << "' is not a port number from 0 to 65535");
      ++notParsed;
      return;
    }
    const std::string old(config->GetString(section, key, ""));
    if (old == value) {
      FCLOG(4,
            "SetGlobalConfiguration() value already set ( section=" << sectionText << ", key=" << keyText
                                                                    << ", value=" << valueText(value) << " )");
      return;
    }
    FCLOG(8,
          "SetGlobalConfiguration()  calling SetString( section=" << sectionText << ", key=" << keyText
                                                                  << ", oldValue =" << valueText(old)
                                                                  << ", newValue=" << valueText(value) << " )");
    SayWhenTheFileIsMissing(*config, sectionText, keyText);
    if (!config->SetString(section, key, value)) {
      notStored += (notStored.empty() ? "" : ", ") + sectionText + "|" + keyText;
      ++notParsed;
      return;
    }
    ++written;
    if (IsPortKey(section, key))
      LogPortChange(section, key, value);
  });
  if (entries == 0)
    FCLOG(4, "No Section found!");
  // One line for every value the file did not take, whatever the number.
  if (!notStored.empty())
    FCLOG(2, "SetGlobalConfiguration() not stored (" << notStored << "): " << WhyNotStored());
  if (skipped != nullptr)
    *skipped = notParsed;
  return written;
}

void TrunkhostConfig::LogPortChange(const std::string& section, const std::string& key, const std::string& value)
{
  // The ports are read once, at the start: the one in use stays until then.
  if (EqualNoCase(section, kControl))
    FCLOG(2,
          "SetGlobalConfiguration() " << kControl << "|" << key << " is now " << value
                                      << ": the interface-control service moves to it at the trunk host's next start; "
                                         "a panel controlling this trunk host needs the same port ([Control] "
                                         "nubraListenPort of its softpanel.ini)");
  else
    FCLOG(2,
          "SetGlobalConfiguration() " << kConnection << "|" << key << " is now " << value
                                      << ": the calls move to it at the trunk host's next start");
}

bool TrunkhostConfig::ReadConfigurationValue(const char* configKey, std::string& value) const
{
  value.clear();
  const std::string text = KeyAsRead(configKey != nullptr ? configKey : "");
  const std::vector<std::string_view> parts = Split(text, ':');
  if (parts.size() != 2) {
    FCLOG(4, "GetGlobalConfiguration() Error parsing config_key [" << FCEscapeControls(text) << "]");
    return false;
  }
  const std::string section(parts[0]);
  const std::string key(parts[1]);
  const std::vector<std::string_view> context = Split(section, '@');
  if (context.size() == 2) {
    if (context[0] != "helper") {
      FCLOG(4, "GetGlobalConfiguration() Error parsing config_key [" << FCEscapeControls(text) << "]");
      return false;
    }
    value = GetHelperValue(true, key);
    return !value.empty();
  }
  if (IsSecretKey(section, key)) {
    FCLOG(4,
          "GetGlobalConfiguration() secret setting not readable: section=" << FCEscapeControls(section)
                                                                           << " key=" << FCEscapeControls(key));
    return false;
  }
  FCLOG(8,
        "GetGlobalConfiguration() Reading section=" << FCEscapeControls(section) << " key=" << FCEscapeControls(key));
  if (PConfig* config = m_config.load())
    value = config->GetString(section, key, "");
  return !value.empty();
}
