// Settings of "softpanel.ini": getters with their defaults, setters with their
// skip rules and change flags, the data folder and the fixed texts.
#include <keystation/config.h>

#include "configlog.h"
#include "configtext.h"

#include <keystation/configtables.h>

#include <panelmodel/settings/SettingTexts.h>

#include <basekit/fcRedact.h>
#include <basekit/fcThrowable.h>
#include <platform/os.h>
#include <ptlib/config.h>
#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <limits>

using namespace ConfigTables;

// ------------------------------------------------------------------ log observer

namespace {
// A function-local static is built on first use, so logging or setting an observer works even
// while other static objects are still being constructed. ObserverLock() guards what Observer()
// returns.
TsaMutex& ObserverLock()
{
  static TsaMutex lock;
  return lock;
}
PelmarinConfig::LogObserver& Observer()
{
  static PelmarinConfig::LogObserver observer;
  return observer;
}
// Mirrors whether Observer() holds a function, so HasObserver() can answer without taking the
// lock.
std::atomic<bool> g_hasObserver{false};
}  // namespace

bool ConfigLog::HasObserver()
{
  // Pairs with the release store in SetLogObserver().
  return g_hasObserver.load(std::memory_order_acquire);
}

void ConfigLog::Notify(int level, const std::string& text)
{
  // The lock is held while the observer runs, so SetLogObserver() waits until a running call has
  // ended. After it returns, the replaced observer is not called any more.
  TsaLockGuard guard(ObserverLock());
  // Checked again under the lock, because the observer may have been removed since HasObserver()
  // said yes. Calling an empty std::function would throw.
  if (Observer())
    Observer()(level, text);
}

void PelmarinConfig::SetLogObserver(LogObserver observer)
{
  TsaLockGuard guard(ObserverLock());
  Observer() = std::move(observer);
  // Set from the stored function, so passing an empty observer also switches the flag off. It is
  // done under the lock to keep flag and function in step.
  g_hasObserver.store(static_cast<bool>(Observer()), std::memory_order_release);
}

// ------------------------------------------------------------------ construction

PelmarinConfig& PelmarinConfig::Instance()
{
  // Allocated and not deleted, so code that runs in static destructors can still read settings.
  // The language makes the first call build it once, even with several threads.
  static PelmarinConfig* instance = new PelmarinConfig();  // lives until the process ends
  return *instance;
}

// The back pointer makes the QuintarConfig part read and write through this object. Without it
// Owner() would fall back to Instance().
PelmarinConfig::PelmarinConfig() : m_quintar(this) {}

PelmarinConfig::~PelmarinConfig() = default;

void PelmarinConfig::SetConfig(PConfig* config)
{
  // Stores the pointer only; the former store is not deleted here. Calls already running go on
  // with the pointer they loaded, so the caller has to keep the old object alive until they are
  // done. With null, the Read functions return defaults and the Write functions refuse.
  m_config.store(config);
}

void PelmarinConfig::SetProgramFolder(const PString& folder)
{
  TsaLockGuard guard(m_lock);
  m_programFolder = folder;
}

// A folder set by SetProgramFolder() wins; an empty one counts as not set and the platform is
// asked. The lock covers only the copy of the member, not the platform call.
PString PelmarinConfig::GetProgramFolder() const
{
  {
    TsaLockGuard guard(m_lock);
    if (!m_programFolder.IsEmpty())
      return m_programFolder;
  }
  return PString(PlatformOS::GetProgramFolder());
}

// Takes an optional because "no override" and "no folder" differ here: nullopt goes back to the
// platform's folder, while an empty text is handed out as it is and makes GetUserDataPath() report
// that there is no data folder.
void PelmarinConfig::SetUserConfigFolder(std::optional<PString> folder)
{
  TsaLockGuard guard(m_lock);
  m_userConfigFolder = std::move(folder);
}

PString PelmarinConfig::GetUserConfigFolder() const
{
  {
    TsaLockGuard guard(m_lock);
    // Tests whether a value was set, not whether it is empty, unlike GetProgramFolder().
    if (m_userConfigFolder)
      return *m_userConfigFolder;
  }
  return PString(PlatformOS::GetUserConfigFolder());
}

void PelmarinConfig::SetSoundChannelBufferUpdater(CSoundChannelBufferUpdater* updater)
{
  // Not owned. Both SetSoundChannelBufferLevel() functions call it after a successful write, and
  // null simply switches that notice off.
  m_bufferUpdater.store(updater);
}

void PelmarinConfig::SetSoundDeviceLister(CSoundDeviceLister* lister)
{
  m_deviceLister.store(lister);
}

// ------------------------------------------------------------------ data folder

namespace {
// An unknown program folder has no marker file (it would otherwise be looked
// for at the root of the file system).
bool AdvancedIniIn(const PString& programFolder)
{
  return !programFolder.IsEmpty() && PlatformOS::FileExists(std::string(programFolder) + "/advanced.ini");
}
}  // namespace

bool PelmarinConfig::HasAdvancedIni() const
{
  return AdvancedIniIn(GetProgramFolder());
}

// An "advanced.ini" next to the program makes the program folder itself the data folder. Otherwise
// it is "Sonvera" below the user's configuration folder, so "/cfg" gives "/cfg/Sonvera". Callers
// have to expect an empty result. Nothing is cached: each call looks at the folders and the marker
// file again.
PString PelmarinConfig::GetUserDataPath() const
{
  CFGLOG(16, "[CORE][CONFIG]GetUserDataPath");
  // Fetched once, so the folder that was tested is also the one returned, even if
  // SetProgramFolder() runs in between.
  PString programFolder = GetProgramFolder();
  if (AdvancedIniIn(programFolder))
    return programFolder;
  // Without a configuration folder the data folder would land at the root
  // of the file system: there is none then.
  const PString base = GetUserConfigFolder();
  if (base.IsEmpty()) {
    CFGLOG(32, "[CORE][CONFIG]APPDATA: none known");
    return PString();
  }
  PString path = base + "/Sonvera";
  CFGLOG(32, "[CORE][CONFIG]APPDATA:" << path);
  return path;
}

PString PelmarinConfig::InUserDataFolder(const char* name) const
{
  // An empty folder stays an empty result. Joining it anyway would give "/" and the name, a path
  // at the root of the file system.
  const PString folder = GetUserDataPath();
  return folder.IsEmpty() ? PString() : folder + "/" + name;
}

// Creates the data folder and its two subfolders. A failure does not end the loop, so each folder
// that cannot be made gets its own log line, and the result is true only if all three succeeded.
bool PelmarinConfig::CreateUserDataFolders() const
{
  const std::string path(GetUserDataPath());
  if (path.empty()) {
    CFGLOG(2,
           "[CORE][CONFIG]Cannot create the user data folder: XDG_CONFIG_HOME and HOME are not set and the user "
           "has no home folder in the password database");
    return false;
  }
  bool ok = true;
  // The parent comes first, so that it is in place before its subfolders are made.
  for (const std::string& folder : {path, path + "/softpaneldata", path + "/softpanellog"}) {
    // Mode 0700 lets only the owner list, enter or change the folder.
    if (!PlatformOS::MakeDirectories(folder, 0700)) {
      CFGLOG(2, "[CORE][CONFIG]Cannot create the folder " << folder);
      ok = false;
    }
  }
  return ok;
}

// ------------------------------------------------------------------ fixed texts

PString PelmarinConfig::GetVersion() const
{
  return PString(2) + "." + PString(7) + "." + PString(1) + "." + PString(1);
}
PString PelmarinConfig::GetAboutVersion() const
{
  return GetVersion() + "_13537";
}
PString PelmarinConfig::GetProductTitle() const
{
  return "Marve-Nor Sonvera(TM)";
}
PString PelmarinConfig::GetProductName() const
{
  return "Sonvera (TM)";
}
PString PelmarinConfig::GetProductDesc() const
{
  return GetProductName();
}
PString PelmarinConfig::GetManufacturerName() const
{
  return "Ostravel";
}
PString PelmarinConfig::GetWebsite() const
{
  return "www.ostravel.com";
}
PString PelmarinConfig::GetCopyRight() const
{
  return "Copyright (C) Ostravel. All rights reserved.";
}
PString PelmarinConfig::GetPlaceholderServerHost()
{
  return PlaceholderServerHost;
}

// ------------------------------------------------------------------ store access

PString PelmarinConfig::GetUserSectionName() const
{
  // The stored user name doubles as the name of the per-user section. The UserName row itself must
  // have an ordinary section: with UserSection, reading it would come back here through
  // SectionOf() without end.
  PString name = ReadText(UserName);
  // A name that IsSafeSection() rejects is treated like no name. Per-user reads then give their
  // defaults, and CheckWrite() refuses per-user writes.
  if (name.IsEmpty() || !ConfigText::IsSafeSection(std::string(name)))
    return PString();
  return name;
}

PString PelmarinConfig::SectionOf(const Setting& setting) const
{
  // Per-user rows carry the UserSection marker in place of a section name. The name is looked up
  // on each access, so a new user name takes effect with the next read or write.
  if (setting.section == UserSection)
    return GetUserSectionName();
  return setting.section;
}

PString PelmarinConfig::ReadText(const Setting& setting) const
{
  return ReadText(setting, setting.defaultValue);
}

// The form with its own default lets a caller tell a missing key from a stored value:
// ReadTimeout() passes a line break and ReadDevice() a lone dot instead of the row's default.
PString PelmarinConfig::ReadText(const Setting& setting, const PString& dflt) const
{
  PConfig* config = m_config.load();
  PString section = SectionOf(setting);
  // An empty section means a per-user setting without a usable user name. It reads as the default,
  // just as if there were no store.
  if (config == nullptr || section.IsEmpty())
    return dflt;
  return config->GetString(section, setting.key, dflt);
}

long PelmarinConfig::ReadInt(const Setting& setting) const
{
  // Row defaults are texts, so each typed reader converts its own. "20" becomes 20, and a text
  // that does not start with a number becomes 0.
  const long dflt = std::strtol(setting.defaultValue, nullptr, 10);
  PConfig* config = m_config.load();
  PString section = SectionOf(setting);
  if (config == nullptr || section.IsEmpty())
    return dflt;
  return config->GetInteger(section, setting.key, dflt);
}

bool PelmarinConfig::ReadBool(const Setting& setting) const
{
  // Only the exact text "true" in the table gives a true default; "1" or "True" would count as
  // false.
  const bool dflt = std::string(setting.defaultValue) == "true";
  PConfig* config = m_config.load();
  PString section = SectionOf(setting);
  if (config == nullptr || section.IsEmpty())
    return dflt;
  return config->GetBoolean(section, setting.key, dflt);
}

double PelmarinConfig::ReadReal(const Setting& setting) const
{
  const double dflt = std::strtod(setting.defaultValue, nullptr);
  PConfig* config = m_config.load();
  PString section = SectionOf(setting);
  if (config == nullptr || section.IsEmpty())
    return dflt;
  return config->GetReal(section, setting.key, dflt);
}

// Device names are stored with one extra character at the end, the "." added by SelectDevice(),
// which is cut off here. "USB." gives "USB", and "." gives an empty name, the same as a missing
// key. The row's own default is not used. Whoever writes these keys by another way must add the
// end mark too, or the last letter of the name is lost.
PString PelmarinConfig::ReadDevice(const Setting& setting) const
{
  PString stored = ReadText(setting, ".");
  return stored.IsEmpty() ? stored : stored.Left(stored.GetLength() - 1);
}

namespace {
// Written out because it has to run at compile time for the static_asserts. The loop ends at the
// first difference or at the end of a; the texts are equal only if both end there. For "ab" and
// "abc" it stops with '\0' against 'c', so they differ.
constexpr bool SameText(const char* a, const char* b)
{
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}
// Expects digits only, with no sign or spaces. "30" goes 0, 3, 30, and an empty text gives 0.
constexpr int DecimalText(const char* text)
{
  int value = 0;
  for (; *text != '\0'; ++text)
    value = value * 10 + (*text - '0');
  return value;
}
// The table's rows and the rules' keys name the same keys and defaults.
constexpr bool SameKey(const Setting& setting, const SettingTexts::TimeoutKey& key)
{
  return SameText(setting.section, key.section) && SameText(setting.key, key.key) &&
      DecimalText(setting.defaultValue) == key.defaultValue;
}
// GetDataTimeout() and GetLoginTimeout() pass both a row and a rule: the row says where to read,
// the rule supplies the names in the log. If one is changed without the other, the build stops
// here.
static_assert(SameKey(DataTimeout, SettingTexts::kDataTimeout));
static_assert(SameKey(LoginTimeout, SettingTexts::kLoginTimeout));
}  // namespace

// Reads a timeout as text, so that a bad entry can be quoted in the log, and lets
// SettingTexts::ReadTimeout() judge it. A refused text is logged once, not on each read. If "abc"
// is refused, the first read logs it and later ones stay silent; a "30" that is taken clears the
// note, and a later "abc" is logged again.
int PelmarinConfig::ReadTimeout(const Setting& setting, const SettingTexts::TimeoutKey& key) const
{
  // A line break never is in a stored value: it stands for a missing key.
  const PString missing("\n");
  const PString stored = ReadText(setting, missing);
  const std::optional<std::string> text =
      stored == missing ? std::nullopt : std::optional<std::string>(std::string(stored));
  const SettingTexts::TimeoutReading reading = SettingTexts::ReadTimeout(key, text);
  {
    // Told once while the same text stays; a text taken in between ends it.
    TsaLockGuard guard(m_lock);
    // Forgets the last refusal, so the same bad text is reported anew if it comes back.
    if (reading.taken) {
      m_timeoutsRefused.erase(key.key);
      return reading.value;
    }
    // From here on text is dereferenced. This relies on SettingTexts::ReadTimeout() reporting a
    // missing key as taken, so that the function has already returned in that case.
    const auto told = m_timeoutsRefused.find(key.key);
    if (told != m_timeoutsRefused.end() && told->second == *text)
      return reading.value;
    // Noted while the lock is still held, so of two threads that read the same bad text only one
    // goes on to the log. The logging itself happens after the lock is released.
    m_timeoutsRefused[key.key] = *text;
  }
  // The two branches differ only in the reason they give; the returned value is the same.
  if (reading.tooLarge)
    CFGLOG(2,
           "[CORE][CONFIG]" << key.section << "/" << key.key << " '" << *text << "' is too large (at most "
                            << std::numeric_limits<int>::max() << " " << key.unit << "): " << key.waiter
                            << " uses the default " << reading.value);
  else
    CFGLOG(2,
           "[CORE][CONFIG]" << key.section << "/" << key.key << " '" << *text << "' is not a whole number of "
                            << key.unit << " above 0: " << key.waiter << " uses the default " << reading.value);
  return reading.value;
}

namespace {
// Checks a write target and value; logs and refuses what would break the file.
bool CheckWrite(PConfig* config, const PString& section, const char* key, const PString& value)
{
  // The checks run from the general to the special: no store, no section, then the value. The
  // first one that fails decides the message, and a false result makes the Write function leave
  // the store alone.
  if (config == nullptr) {
    CFGLOG(2, "[CORE][CONFIG]No configuration file, " << key << " not stored");
    return false;
  }
  // Only per-user rows can get here without a section of their own, when GetUserSectionName()
  // finds no usable name.
  if (section.IsEmpty()) {
    CFGLOG(4, "[CORE][CONFIG]No user name, per-user setting " << key << " not stored");
    return false;
  }
  if (!ConfigText::IsSafeValue(std::string(value))) {
    CFGLOG(2, "[CORE][CONFIG]Refused a value with a line break for " << section << "/" << key);
    return false;
  }
  return true;
}
}  // namespace

// The result tells ApplySetter() whether the value was handed to the store, and so whether change
// flags may be raised. It says nothing about when the store reaches the disk.
bool PelmarinConfig::WriteText(const Setting& setting, const PString& value)
{
  PConfig* config = m_config.load();
  PString section = SectionOf(setting);
  if (!CheckWrite(config, section, setting.key, value))
    return false;
  config->SetString(section, setting.key, value);
  return true;
}

bool PelmarinConfig::WriteInt(const Setting& setting, long value)
{
  PConfig* config = m_config.load();
  PString section = SectionOf(setting);
  // A number cannot contain a line break, so only the store and the section need checking and an
  // empty text is passed as the value. WriteBool() does the same.
  if (!CheckWrite(config, section, setting.key, PString()))
    return false;
  config->SetInteger(section, setting.key, value);
  return true;
}

bool PelmarinConfig::WriteBool(const Setting& setting, bool value)
{
  PConfig* config = m_config.load();
  PString section = SectionOf(setting);
  if (!CheckWrite(config, section, setting.key, PString()))
    return false;
  config->SetBoolean(section, setting.key, value);
  return true;
}

// The argument is a bit set, so one setter can raise several flags: FlagConnection together with
// FlagSoundChannel sets both members. Flags are only set here; a zero bit leaves its flag as it
// was.
void PelmarinConfig::RaiseFlags(int flags)
{
  if (flags & FlagConnection)
    m_connectionConfigChanged.store(1);
  if (flags & FlagQntConnection)
    m_qntConnectionConfigChanged.store(1);
  if (flags & FlagSoundChannel)
    m_soundChannelConfigChanged.store(1);
}

// The common path of the setters: skip, log, write, raise flags. Callers work out equal and call
// this under m_lock, so no other setter can change the value between the comparison and the write.
// The result is true only if a value was written. An exception from write passes through to the
// caller.
bool PelmarinConfig::ApplySetter(const Setter& row, bool equal, const std::string& logValue,
                                 const std::function<bool()>& write)
{
  // SkipRule::Yes drops an unchanged value without a log line; SkipRule::AfterLog, tested below,
  // logs the call first and then drops it. With another rule an unchanged value is written again
  // and raises its flags again.
  if (row.skip == SkipRule::Yes && equal)
    return false;
  // Level 0 in the row means that this setter writes no log line of its own.
  if (row.logLevel != 0)
    CFGLOG(row.logLevel, row.logText << logValue);
  if (row.skip == SkipRule::AfterLog && equal)
    return false;
  if (!write())
    return false;
  // Comes after the write, so whoever sees a flag also finds the new value in the store. A refused
  // or failed write raises nothing.
  RaiseFlags(row.flags);
  return true;
}

// ------------------------------------------------------------------ any key

bool PelmarinConfig::IsSecretSetting(const std::string&, const std::string& key)
{
  // The section is ignored: the key's name alone decides whether a setting is secret.
  return ConfigText::IsSecretKey(key);
}

// Reads a key outside the tables. A missing store, or a section or key that the checks reject,
// gives dflt without a log line. The section is used as passed, so the per-user marker is not
// resolved here.
PString PelmarinConfig::GetFromConfigFile(const PString& section, const PString& key, const PString& dflt) const
{
  PConfig* config = m_config.load();
  if (config == nullptr || !ConfigText::IsSafeSection(std::string(section)) || !ConfigText::IsSafeKey(std::string(key)))
    return dflt;
  return config->GetString(section, key, dflt);
}

// Writes a key outside the tables. It does not go through ApplySetter(), so an unchanged value is
// written again and no change flag is raised.
void PelmarinConfig::SetToConfigFile(const PString& section, const PString& key, const PString& value)
{
  TsaLockGuard guard(m_lock);
  // The value is masked before it goes into the log line if the key's name marks it as secret.
  const std::string shown =
      ConfigText::IsSecretKey(std::string(key)) ? FCRedactSecret(std::string(value)) : std::string(value);
  // Logged before the checks, so a refused call shows up with its arguments too.
  CFGLOG(4, "[CORE][CONFIG]SetToConfigFile( '" << section << "', key:'" << key << "', val:'" << shown << "' )");
  PConfig* config = m_config.load();
  if (config == nullptr || !ConfigText::IsSafeSection(std::string(section)) ||
      !ConfigText::IsSafeKey(std::string(key)) || !ConfigText::IsSafeValue(std::string(value))) {
    CFGLOG(2, "[CORE][CONFIG]SetToConfigFile refused: unusable section, key or value");
    return;
  }
  config->SetString(section, key, value);
}

// ------------------------------------------------------------------ Settings getters

int PelmarinConfig::GetTraceLevel() const
{
  return static_cast<int>(ReadInt(TraceLevel));
}

EncryptionMode PelmarinConfig::GetEncryption() const
{
  // Only the exact text "Disabled" switches encryption off. A misspelt or unknown value gives AES.
  return ReadText(Encryption) == "Disabled" ? ENCRYPTION_DISABLED : ENCRYPTION_AES;
}

int PelmarinConfig::GetDataTimeout() const
{
  return ReadTimeout(DataTimeout, SettingTexts::kDataTimeout);
}
int PelmarinConfig::GetVoipNetworkTimeout() const
{
  // Read as a plain number: unlike the data and login timeouts, a bad entry is neither replaced by
  // the rule's default nor reported.
  return static_cast<int>(ReadInt(MediaTimeout));
}
int PelmarinConfig::GetLoginTimeout() const
{
  return ReadTimeout(LoginTimeout, SettingTexts::kLoginTimeout);
}

// The preferred and the selected device are two separate keys, and neither stands in for the
// other: if the asked one is not stored, the result is empty. The other four device getters work
// the same way.
PString PelmarinConfig::GetSelectedPlayerSoundDevice(bool preferred) const
{
  return ReadDevice(preferred ? PrefPlayDevice : PlayDevice);
}
PString PelmarinConfig::GetSelectedRecorderSoundDevice(bool preferred) const
{
  return ReadDevice(preferred ? PrefRecordDevice : RecordDevice);
}
PString PelmarinConfig::GetSelectedRingDevice(bool preferred) const
{
  return ReadDevice(preferred ? PrefRingDevice : RingDevice);
}
PString PelmarinConfig::GetPlayerHandsFreeDevice(bool preferred) const
{
  return ReadDevice(preferred ? PrefHandsFreePlayDevice : HandsFreePlayDevice);
}
PString PelmarinConfig::GetRecorderHandsFreeDevice(bool preferred) const
{
  return ReadDevice(preferred ? PrefHandsFreeRecordDevice : HandsFreeRecordDevice);
}

// The key is built from the number, so 2 reads "sound2" and 7 reads "sound7". The row supplies
// only the section and the default; numbers other than 2 and 3 share the SoundOther row. The
// section is used directly, so these rows must not be per-user ones.
PString PelmarinConfig::GetSoundFile(int n) const
{
  const Setting& row = n == 2 ? Sound2 : n == 3 ? Sound3 : SoundOther;
  PConfig* config = m_config.load();
  if (config == nullptr)
    return row.defaultValue;
  return config->GetString(row.section, PString("sound") + PString(n), row.defaultValue);
}

bool PelmarinConfig::IsTosEnabled() const
{
  return ReadBool(UseTos);
}
int PelmarinConfig::GetTos() const
{
  return static_cast<int>(ReadInt(Tos));
}
bool PelmarinConfig::IsSecondaryDeviceAvailable() const
{
  return ReadBool(SecondaryDeviceAvailable);
}
// Hands-free needs a secondary device. The stored wish stays in the file while there is none, and
// counts again once the device is available.
bool PelmarinConfig::GetUseHandsFree() const
{
  return IsSecondaryDeviceAvailable() && ReadBool(UseHandsFree);
}
PString PelmarinConfig::GetIniVersion() const
{
  return ReadText(IniVersion);
}
PString PelmarinConfig::GetMosID() const
{
  return ReadText(MosId);
}

// A level outside 0 to 5 turns into 0, it is not moved to the nearest limit: 7 gives 0. The
// "linear" codec family allows at most 1, so a stored 3 gives 1 there and 3 with other families.
int PelmarinConfig::GetLossProtectionLevel() const
{
  long level = ReadInt(LossProtection);
  if (level < 0 || level > 5)
    level = 0;
  // The family is looked up only for levels above 1, as the cap cannot change the others.
  if (level > 1 && GetCodecFamily() == "linear")
    level = 1;
  return static_cast<int>(level);
}

// ------------------------------------------------------------------ General getters

bool PelmarinConfig::IsAutoLogin() const
{
  return ReadBool(AutoStart);
}
PString PelmarinConfig::GetUserName() const
{
  return ReadText(UserName);
}
bool PelmarinConfig::IsArchiveChat() const
{
  return ReadBool(ArchiveChat);
}
bool PelmarinConfig::IsAdvancedMode() const
{
  return ReadBool(AdvancedMode);
}

// Levels run from 0 to 2. Anything else, such as -1 or 3, is read as the middle level 1.
int PelmarinConfig::GetSoundChannelBufferLevel() const
{
  long level = ReadInt(SoundChannelBuffer);
  return level < 0 || level > 2 ? 1 : static_cast<int>(level);
}

bool PelmarinConfig::IsCodecSimpleMode() const
{
  return ReadBool(SimpleAudioConfig);
}

// ------------------------------------------------------------------ Audio Config getters

SilenceDetectMode PelmarinConfig::GetSilenceDetectMode() const
{
  // The texts must match exactly, including upper and lower case. Whatever is neither "Fixed" nor
  // "Adaptive" counts as disabled. SetSilenceDetectMode() writes the same texts.
  PString mode = ReadText(SilenceDetect);
  if (mode == "Fixed")
    return SILENCE_DETECT_FIXED;
  if (mode == "Adaptive")
    return SILENCE_DETECT_ADAPTIVE;
  return SILENCE_DETECT_DISABLED;
}

int PelmarinConfig::GetEchoTail() const
{
  return static_cast<int>(ReadInt(EchoTail));
}
bool PelmarinConfig::IsEchoCancelEnabled() const
{
  return ReadBool(EchoCancel);
}
bool PelmarinConfig::IsNoiseFilterEnabled() const
{
  return ReadBool(NoiseFilter);
}
bool PelmarinConfig::IsAGCEnabled() const
{
  return ReadBool(Agc);
}
bool PelmarinConfig::IsVADEnabled() const
{
  return ReadBool(Vad);
}
int PelmarinConfig::GetEchoSuppressDb() const
{
  return static_cast<int>(ReadInt(EchoSuppressDb));
}
int PelmarinConfig::GetEchoSuppressActiveDb() const
{
  return static_cast<int>(ReadInt(EchoSuppressActiveDb));
}
int PelmarinConfig::GetNoiseSuppressDb() const
{
  return static_cast<int>(ReadInt(NoiseSuppressDb));
}
float PelmarinConfig::GetAGCLevel() const
{
  return static_cast<float>(ReadReal(AgcLevel));
}
int PelmarinConfig::GetAGCMaxGainDb() const
{
  return static_cast<int>(ReadInt(AgcMaxGainDb));
}
int PelmarinConfig::GetAGCIncrementDbs() const
{
  return static_cast<int>(ReadInt(AgcIncrementDbs));
}
int PelmarinConfig::GetAGCDecrementDbs() const
{
  return static_cast<int>(ReadInt(AgcDecrementDbs));
}
int PelmarinConfig::GetLocalOutputGain() const
{
  return static_cast<int>(ReadInt(LocalOutputGain));
}
int PelmarinConfig::GetLocalInputGain() const
{
  return static_cast<int>(ReadInt(LocalInputGain));
}
bool PelmarinConfig::IsLocalMute(bool input) const
{
  // True asks for the input side, false for the output side; SetLocalMute() uses the same order.
  return ReadBool(input ? LocalInputMute : LocalOutputMute);
}
int PelmarinConfig::GetBandwidth() const
{
  return static_cast<int>(ReadInt(Bandwidth));
}
int PelmarinConfig::GetCodecFrameSize() const
{
  return static_cast<int>(ReadInt(FrameSize));
}

// Both jitter limits sit in one key as a range text; index 0 is its first number, and
// GetMaxJitter() takes the second with index 1.
unsigned PelmarinConfig::GetMinJitter() const
{
  return ConfigText::RangeNumber(std::string(ReadText(Jitter)), 0);
}
unsigned PelmarinConfig::GetMaxJitter() const
{
  return ConfigText::RangeNumber(std::string(ReadText(Jitter)), 1);
}

// Always returns two entries, the first and the second number of the range text.
PDWORDArray PelmarinConfig::GetRtpPortRange() const
{
  const std::string text(ReadText(RtpPorts));
  PDWORDArray ports(2);
  ports.SetAt(0, ConfigText::RangeNumber(text, 0));
  ports.SetAt(1, ConfigText::RangeNumber(text, 1));
  return ports;
}

// A stored list replaces the built-in one, it is not added to it. To drop one more codec, the
// stored text has to repeat the built-in names as well. An empty text counts as no list.
PStringArray PelmarinConfig::GetDeleteCodecs() const
{
  static const char* const builtIn[] = {"G.723.1",
                                        "G.728",
                                        "GSM-06.10",
                                        "G.726-40k",
                                        "G.726-32k",
                                        "G.726-24k",
                                        "G.726-16k",
                                        "MS-GSM",
                                        "MS-IMA-ADPCM",
                                        "LPC-10",
                                        "iLBC-13k3",
                                        "iLBC-15k2",
                                        "RGB32",
                                        "RGB24",
                                        "YUV420P",
                                        "H.261(QCIF)",
                                        "H.261(CIF)",
                                        "UserInput/basicString",
                                        "UserInput/iA5String",
                                        "UserInput/generalString",
                                        "UserInput/dtmf",
                                        "UserInput/hookflash",
                                        "UserInput/RFC2833"};
  const std::string text(ReadText(DeleteCodecs));
  if (text.empty())
    return PStringArray(PARRAYSIZE(builtIn), builtIn);
  return PStringArray(ConfigText::Split(text, ";\n"));
}

// In advanced mode the codec name is stored as a whole. In simple mode it is put together from the
// family and the rate at the bandwidth index: family "SpeexNarrow" with rates "8;11;15" and index
// 1 gives "SpeexNarrow-11k".
PString PelmarinConfig::GetCodec() const
{
  if (IsAdvancedMode())
    return ReadText(Codec);
  PString family = ReadText(CodecFamily);
  return family + "-" + GetCodecRate(family, GetBandwidth()) + "k";
}

// The reverse of GetCodec() in advanced mode: the part before the first dash, so "SpeexNarrow-11k"
// gives "SpeexNarrow". A name without a dash is its own family. In simple mode the family has its
// own key.
PString PelmarinConfig::GetCodecFamily() const
{
  if (!IsAdvancedMode())
    return ReadText(CodecFamily);
  PString codec = ReadText(Codec);
  PINDEX dash = codec.Find('-');
  return dash == P_MAX_INDEX ? codec : codec.Left(dash);
}

// The stored rates of a family are one text split at ";", with the index picking an entry: index 2
// of "8;11;15" gives "15". The key in the store is the family name itself.
PString PelmarinConfig::GetCodecRate(const PString& family, int index) const
{
  const char* dflt = "";
  // Finds the built-in rates by comparing the family with the row keys. An unknown family keeps an
  // empty default, but may still have rates in the store.
  for (const Setting* row : {&RatesSpeexNarrow, &RatesSpeexWide, &RatesSpeexUWide, &RatesG722, &RatesLinear})
    if (family == row->key)
      dflt = row->defaultValue;
  PString rates = dflt;
  PConfig* config = m_config.load();
  // The family can come from a stored codec name, so it is checked before it serves as a key. One
  // section is used for all families, so the five rate rows have to share it.
  if (config != nullptr && ConfigText::IsSafeKey(std::string(family)))
    rates = config->GetString(RatesSpeexWide.section, family, dflt);
  std::vector<std::string> tokens = ConfigText::Split(std::string(rates), ";");
  // A single rate fits any bandwidth, so the index is not looked at, not even a negative one.
  if (tokens.size() == 1)
    return tokens[0];
  // The lower bound is tested first: a negative index cast to size_t would become a huge number.
  // An index past the list gives an empty text.
  if (index < 0 || static_cast<size_t>(index) >= tokens.size())
    return PString();
  return tokens[static_cast<size_t>(index)];
}

// "G.722" and "linear" have their own types; all other families, unknown ones included, get 512.
int PelmarinConfig::GetCodecType() const
{
  PString family = GetCodecFamily();
  if (family == "G.722")
    return 32;
  if (family == "linear")
    return 64;
  return 512;
}

// 16000 is the common case and also the answer for unknown families; only "SpeexNarrow" and
// "SpeexUWide" differ.
int PelmarinConfig::GetCodecSampleRate() const
{
  PString family = GetCodecFamily();
  if (family == "SpeexNarrow")
    return 8000;
  if (family == "SpeexUWide")
    return 32000;
  return 16000;
}

// ------------------------------------------------------------------ Client Config getters

bool PelmarinConfig::IsMediaIpEnabled() const
{
  return ReadBool(UseMediaIp);
}
PString PelmarinConfig::GetLoginServer() const
{
  return ReadText(LoginServer);
}
PString PelmarinConfig::GetLoginServerHost() const
{
  // SetLoginServer() trims only the ends of the whole address. Spaces next to the place where host
  // and port are split can still be there, so each part is trimmed again.
  return PString(ConfigText::HostPart(std::string(GetLoginServer()))).Trim();
}
PString PelmarinConfig::GetLoginServerPort() const
{
  return PString(ConfigText::PortPart(std::string(GetLoginServer()))).Trim();
}
PString PelmarinConfig::GetMediaServer() const
{
  return ReadText(MediaServer);
}
PString PelmarinConfig::GetMediaServerHost() const
{
  return ConfigText::HostPart(std::string(GetMediaServer()));
}
PString PelmarinConfig::GetMediaServerPort() const
{
  return ConfigText::PortPart(std::string(GetMediaServer()));
}
int PelmarinConfig::GetConfigIdleTime() const
{
  return static_cast<int>(ReadInt(IdleTime));
}
bool PelmarinConfig::IsAutoConnect() const
{
  return ReadBool(AutoConnect);
}

// Not const, because it adds the key with the value false if the store lacks it, so that the
// switch shows up in the file. This write goes past ApplySetter(): no log line and no change flag.
// The section is used directly, so the row must not be a per-user one.
bool PelmarinConfig::IsTalkLatchEnabled()
{
  PConfig* config = m_config.load();
  if (config != nullptr && !config->HasKey(TalkLatchEnabled.section, TalkLatchEnabled.key))
    config->SetBoolean(TalkLatchEnabled.section, TalkLatchEnabled.key, false);
  return ReadBool(TalkLatchEnabled);
}

PString PelmarinConfig::GetProductUpdateVersion() const
{
  return ReadText(UpdateVersion);
}
PString PelmarinConfig::GetProductUpdateUrl() const
{
  return ReadText(UpdateUrl);
}

// ------------------------------------------------------------------ other sections

int PelmarinConfig::GetQuintarNetworkTimeout() const
{
  return static_cast<int>(ReadInt(QntNetworkTimeout));
}
PString PelmarinConfig::GetNubraListenIP() const
{
  return ReadText(NubraListenIP);
}
int PelmarinConfig::GetNubraListenPort() const
{
  return static_cast<int>(ReadInt(NubraListenPort));
}
bool PelmarinConfig::IsTrunkhostAGCEnabled() const
{
  return ReadBool(TrunkhostAgc);
}
PString PelmarinConfig::GetTrunkhostPath() const
{
  return ReadText(TrunkhostPath);
}
bool PelmarinConfig::IsTrunkhostLocalDisable() const
{
  return ReadBool(TrunkhostLocalDisable);
}
PString PelmarinConfig::GetTrunkhostLastSelectedInputDevice() const
{
  return ReadText(TrunkhostLastInputDevice);
}
PString PelmarinConfig::GetTrunkhostLastSelectedOutputDevice() const
{
  return ReadText(TrunkhostLastOutputDevice);
}
bool PelmarinConfig::IsDebugMode() const
{
  return ReadBool(DebugMode);
}
PString PelmarinConfig::GetPasswordFileKey() const
{
  return ReadText(PasswordFileKey);
}
bool PelmarinConfig::IsEncryptionRequired() const
{
  return ReadBool(EncryptionRequired);
}
PString PelmarinConfig::GetIncomingMediaKey() const
{
  return ReadText(MediaKeyIncoming);
}
PString PelmarinConfig::GetPasswordSalt() const
{
  return ReadText(PasswordSalt);
}

// ------------------------------------------------------------------ per-user getters

AutoAnswerMode PelmarinConfig::GetAutoAnswerMode() const
{
  // Only the exact texts "All" and "Selected" turn auto answer on; everything else counts as off.
  PString mode = ReadText(AutoAnswer);
  if (mode == "All")
    return AUTOANSWER_ALL;
  if (mode == "Selected")
    return AUTOANSWER_SELECTED;
  return AUTOANSWER_OFF;
}

// Turns the stored text into numbers: "12;;34;" gives 12 and 34.
PDWORDArray PelmarinConfig::GetAutoAnswerContacts() const
{
  PDWORDArray ids;
  PINDEX count = 0;
  for (const std::string& token : ConfigText::Split(std::string(ReadText(AutoAnswerContacts)), ";")) {
    // The list is written with a ";" after each number, so an empty piece at the end is normal.
    // The separate counter keeps skipped pieces from leaving gaps in the array.
    if (token.empty())
      continue;
    ids.SetAt(count++, static_cast<DWORD>(ConfigText::ParseUnsigned(token)));
  }
  return ids;
}

// Compares texts, not numbers, so an entry has to be written the way std::to_string() writes it:
// "12" matches 12, but "012" or " 12" does not. SetAutoAnswerContacts() writes this form.
bool PelmarinConfig::IsAutoAnswerContact(DWORD id) const
{
  const std::string wanted = std::to_string(id);
  for (const std::string& token : ConfigText::Split(std::string(ReadText(AutoAnswerContacts)), ";"))
    if (token == wanted)
      return true;
  return false;
}

// Valid values are 1 to 11. Both 0 and values out of range end up as 4: a stored 12 first becomes
// 0 and then 4, while a stored 7 stays 7.
int PelmarinConfig::GetOnlineUserStatus() const
{
  long status = ReadInt(OnlineUserStatus);
  if (status < 0 || status > 11)
    status = 0;
  return status == 0 ? 4 : static_cast<int>(status);
}

PUInt64 PelmarinConfig::GetDefaultIFBConf() const
{
  // Read as text because the id is an unsigned 64-bit number, which a long cannot hold in full.
  return ConfigText::ParseUnsigned(std::string(ReadText(IfbConf)));
}

bool PelmarinConfig::IsAutoJoinIFB() const
{
  return ReadBool(IfbAutoJoin);
}
bool PelmarinConfig::GetOnAirStatus() const
{
  return ReadBool(IfbOnAir);
}

// ------------------------------------------------------------------ in memory

PString PelmarinConfig::GetDisplayName() const
{
  // The display name lives only in memory and does not go to the store. The lock keeps a reader
  // from copying the text while SetDisplayName() replaces it.
  TsaLockGuard guard(m_lock);
  return m_displayName;
}

void PelmarinConfig::SetDisplayName(const PString& name)
{
  TsaLockGuard guard(m_lock);
  m_displayName = name;
}

// ------------------------------------------------------------------ setters

namespace {
// Takes integers but not bool, which has its own overload. Enums do not match it either, so the
// setters cast a mode to int before logging it.
template <class T, class = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
std::string Str(T value)
{
  return std::to_string(value);
}
std::string Str(bool value)
{
  return value ? "1" : "0";
}
std::string Str(const PString& value)
{
  return std::string(value);
}
}  // namespace

// Declares row and looks it up only on the first call of the function around it. The name must
// therefore be the same on each call and be known to FindSetter().
#define KS_SETTER_ROW(name) static const Setter& row = FindSetter(name)

void PelmarinConfig::SetTraceLevel(int level)
{
  // Like the setters below, holds m_lock from reading the old value to the end of the write.
  // Otherwise two threads could both compare against a value that the other is about to replace.
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetTraceLevel");
  // The running trace levels change only if the value was really written; a skipped or refused
  // call leaves them alone.
  if (ApplySetter(row, GetTraceLevel() == level, Str(level), [&] { return WriteInt(*row.setting, level); })) {
    // PTrace runs one level below FCTrace: level 3 sets 3 and 2. Zero and negative levels set both
    // to 0, as a negative number turned into unsigned would become a huge level.
    FCTrace::Instance().SetLevel(static_cast<unsigned>(std::max(level, 0)));
    PTrace::SetLevel(level > 0 ? static_cast<unsigned>(level - 1) : 0u);
  }
}

// Shared by the five device setters. The setter's name picks the table row and also appears in the
// update message, so it must match the table exactly.
void PelmarinConfig::SelectDevice(const char* setterName, const PString& name, bool preferred, bool logUpdate,
                                  const char* prefText)
{
  TsaLockGuard guard(m_lock);
  // Not KS_SETTER_ROW: its static reference would keep the row of the first device setter called
  // and use it for all the others.
  const Setter& row = FindSetter(setterName);
  // One row serves both keys: setting holds the selected device and altSetting the preferred one.
  const Setting& setting = preferred ? *row.altSetting : *row.setting;
  const PString old = ReadDevice(setting);
  ApplySetter(row, old == name, Str(name) + prefText + Str(preferred), [&] {
    // Inside the write step, so it is logged only if the skip rule let the call through.
    if (logUpdate)
      CFGLOG(8, "[CORE][CONFIG]" << setterName << "(): Updating from '" << old << "' to '" << name << "'");
    // Adds the end mark that ReadDevice() cuts off again: "USB" is stored as "USB.", and an empty
    // name as ".".
    return WriteText(setting, name + ".");
  });
}

void PelmarinConfig::SelectPlayerSoundDevice(const PString& name, bool preferred)
{
  SelectDevice("SelectPlayerSoundDevice", name, preferred, true, ",isPref=");
}
void PelmarinConfig::SelectRecorderSoundDevice(const PString& name, bool preferred)
{
  SelectDevice("SelectRecorderSoundDevice", name, preferred, true, ",Pref:");
}
void PelmarinConfig::SelectRingDevice(const PString& name, bool preferred)
{
  SelectDevice("SelectRingDevice", name, preferred, false, ",Pref:");
}
void PelmarinConfig::SetPlayerHandsFreeDevice(const PString& name, bool preferred)
{
  SelectDevice("SetPlayerHandsFreeDevice", name, preferred, false, ",Pref:");
}
void PelmarinConfig::SetRecorderHandsFreeDevice(const PString& name, bool preferred)
{
  SelectDevice("SetRecorderHandsFreeDevice", name, preferred, true, ",Pref:");
}

void PelmarinConfig::SetUseHandsFree(bool use)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetUseHandsFree");
  ApplySetter(row, GetUseHandsFree() == use, Str(use), [&] { return WriteBool(*row.setting, use); });
}

void PelmarinConfig::SetSecondaryDeviceAvailable(bool available)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetSecondaryDeviceAvailable");
  ApplySetter(row, IsSecondaryDeviceAvailable() == available, Str(available),
              [&] { return WriteBool(*row.setting, available); });
}

void PelmarinConfig::SetVoipNetworkTimeout(unsigned seconds)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetVoipNetworkTimeout");
  // Widened to long long so that a negative stored value stays negative in the comparison.
  // Compared as unsigned, -1 would equal 4294967295.
  ApplySetter(row, static_cast<long long>(GetVoipNetworkTimeout()) == seconds, Str(seconds),
              [&] { return WriteInt(*row.setting, static_cast<long>(seconds)); });
}

void PelmarinConfig::SetIniVersion(const PString& version)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetIniVersion");
  ApplySetter(row, GetIniVersion() == version, Str(version), [&] { return WriteText(*row.setting, version); });
}

void PelmarinConfig::SetEncryption(EncryptionMode mode)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetEncryption");
  // The check sits in the write step, after skip rule and log line. GetEncryption() returns only
  // the two known modes, so an unknown one cannot count as equal and does get here. The exception
  // leaves the store and the flags as they were.
  ApplySetter(row, GetEncryption() == mode, Str(static_cast<int>(mode)), [&] {
    if (mode != ENCRYPTION_DISABLED && mode != ENCRYPTION_AES)
      throw FCInvalidParameter(__FILE__, __LINE__, "SetEncryption") << "Encryption Mode not supported";
    return WriteText(*row.setting, mode == ENCRYPTION_DISABLED ? "Disabled" : "AES");
  });
}

void PelmarinConfig::SetLossProtectionLevel(int level)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetLossProtectionLevel");
  // Follows the getter's rule: a level outside 0 to 5 is stored as 0, so 9 becomes 0.
  ApplySetter(row, GetLossProtectionLevel() == level, Str(level),
              [&] { return WriteInt(*row.setting, level < 0 || level > 5 ? 0 : level); });
}

void PelmarinConfig::SetAutoLogin(bool autoLogin)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetAutoLogin");
  // Passing false for equal switches the skip rule off: the value is logged and written on each
  // call, even if it did not change. The other setters that pass false behave the same way.
  ApplySetter(row, false, Str(autoLogin), [&] { return WriteBool(*row.setting, autoLogin); });
}

void PelmarinConfig::SetUserName(const PString& name)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetUserName");
  // A new name also switches the per-user section, so from the next access on all per-user
  // settings belong to the new user.
  ApplySetter(row, false, Str(name), [&] { return WriteText(*row.setting, name); });
}

void PelmarinConfig::SetArchiveChat(bool archive)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetArchiveChat");
  ApplySetter(row, false, Str(archive), [&] { return WriteBool(*row.setting, archive); });
}

void PelmarinConfig::SetAdvancedMode(bool advanced)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetAdvancedMode");
  // Besides its own value, this decides whether GetCodec() and GetCodecFamily() use the stored
  // codec name or the one built from family and bandwidth.
  ApplySetter(row, false, Str(advanced), [&] { return WriteBool(*row.setting, advanced); });
}

void PelmarinConfig::SetSoundChannelBufferLevel(int level)
{
  // Carries the result out of the locked block, so the updater is told only about a level that was
  // written.
  bool written;
  {
    TsaLockGuard guard(m_lock);
    KS_SETTER_ROW("SetSoundChannelBufferLevel");
    written = ApplySetter(row, GetSoundChannelBufferLevel() == level, Str(level),
                          [&] { return WriteInt(*row.setting, level); });
  }
  // The core takes its own locks; call it without ours.
  if (written)
    if (CSoundChannelBufferUpdater* updater = m_bufferUpdater.load())
      updater->UpdateIVRSoundChannelBuffer();
}

void PelmarinConfig::SetCodecSimpleMode(bool simple)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetCodecSimpleMode");
  ApplySetter(row, IsCodecSimpleMode() == simple, Str(simple), [&] { return WriteBool(*row.setting, simple); });
}

void PelmarinConfig::SetEchoTail(unsigned tail)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetEchoTail");
  // Stored within 128 to 1024: 50 becomes 128, and 5000 becomes 1024. The comparison uses the
  // value as passed, so 50 does not count as equal to a stored 128.
  ApplySetter(row, static_cast<long long>(GetEchoTail()) == tail, Str(tail),
              [&] { return WriteInt(*row.setting, static_cast<long>(std::clamp(tail, 128u, 1024u))); });
}

void PelmarinConfig::EnableEchoCancel(bool enable)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("EnableEchoCancel");
  ApplySetter(row, IsEchoCancelEnabled() == enable, Str(enable), [&] { return WriteBool(*row.setting, enable); });
}

void PelmarinConfig::EnableNoiseFilter(bool enable)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("EnableNoiseFilter");
  ApplySetter(row, IsNoiseFilterEnabled() == enable, Str(enable), [&] { return WriteBool(*row.setting, enable); });
}

void PelmarinConfig::EnableAGC(bool enable)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("EnableAGC");
  ApplySetter(row, IsAGCEnabled() == enable, Str(enable), [&] { return WriteBool(*row.setting, enable); });
}

void PelmarinConfig::EnableVAD(bool enable)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("EnableVAD");
  ApplySetter(row, IsVADEnabled() == enable, Str(enable), [&] { return WriteBool(*row.setting, enable); });
}

void PelmarinConfig::SetLocalOutputGain(int gain)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetLocalOutputGain");
  ApplySetter(row, false, Str(gain), [&] { return WriteInt(*row.setting, gain); });
}

void PelmarinConfig::SetLocalInputGain(int gain)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetLocalInputGain");
  ApplySetter(row, false, Str(gain), [&] { return WriteInt(*row.setting, gain); });
}

void PelmarinConfig::SetLocalMute(bool mute, bool input)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetLocalMute");
  // Here setting is the input side and altSetting the output side.
  const Setting& setting = input ? *row.setting : *row.altSetting;
  ApplySetter(row, false, Str(mute) + ",isInput:" + Str(input), [&] { return WriteBool(setting, mute); });
}

void PelmarinConfig::SetJitterRange(unsigned minJitter, unsigned maxJitter)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetJitterRange");
  // Both limits share one key, so the call counts as unchanged only if neither of them differs.
  const bool equal = GetMinJitter() == minJitter && GetMaxJitter() == maxJitter;
  ApplySetter(row, equal, Str(minJitter) + ",maxJitter=" + Str(maxJitter),
              [&] { return WriteText(*row.setting, ConfigText::RangeText(minJitter, maxJitter, 2000)); });
}

void PelmarinConfig::SetBandwidth(int index)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetBandwidth");
  // This is the position in the family's rate list that GetCodec() passes to GetCodecRate(), not a
  // rate.
  ApplySetter(row, GetBandwidth() == index, Str(index), [&] { return WriteInt(*row.setting, index); });
}

void PelmarinConfig::SetCodecFrameSize(int frameSize)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetCodecFrameSize");
  ApplySetter(row, GetCodecFrameSize() == frameSize, Str(frameSize), [&] { return WriteInt(*row.setting, frameSize); });
}

void PelmarinConfig::SetCodec(const PString& codec)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetCodec");
  ApplySetter(row, GetCodec() == codec, Str(codec), [&] { return WriteText(*row.setting, codec); });
}

void PelmarinConfig::SetCodecFamily(const PString& family)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetCodecFamily");
  ApplySetter(row, GetCodecFamily() == family, Str(family), [&] { return WriteText(*row.setting, family); });
}

void PelmarinConfig::SetSilenceDetectMode(SilenceDetectMode mode)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetSilenceDetectMode");
  ApplySetter(row, GetSilenceDetectMode() == mode, Str(static_cast<int>(mode)), [&] {
    // Indexed by the enum value, so the texts must stay in the order of the enum, starting at 0.
    // The range check has to come before the access to the array. SetAutoAnswerMode() follows the
    // same pattern.
    static const char* const names[] = {"Disabled", "Fixed", "Adaptive"};
    if (mode < SILENCE_DETECT_DISABLED || mode > SILENCE_DETECT_ADAPTIVE)
      throw FCInvalidParameter(__FILE__, __LINE__, "SetSilenceDetectMode") << "Silence Detect Mode not supported";
    return WriteText(*row.setting, names[mode]);
  });
}

void PelmarinConfig::EnableMediaIp(bool enable)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("EnableMediaIp");
  ApplySetter(row, IsMediaIpEnabled() == enable, Str(enable), [&] { return WriteBool(*row.setting, enable); });
}

void PelmarinConfig::SetLoginServer(const PString& address)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetLoginServer");
  // The address is trimmed when stored, but compared as passed: " host " is stored as "host" and
  // does not count as equal to it.
  ApplySetter(row, GetLoginServer() == address, Str(address), [&] { return WriteText(*row.setting, address.Trim()); });
}

void PelmarinConfig::SetMediaServer(const PString& address)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetMediaServer");
  ApplySetter(row, GetMediaServer() == address, Str(address), [&] { return WriteText(*row.setting, address); });
}

void PelmarinConfig::SetTalkLatchEnabled(bool enable)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetTalkLatchEnabled");
  ApplySetter(row, false, Str(enable), [&] { return WriteBool(*row.setting, enable); });
}

void PelmarinConfig::SetAutoConnect(bool autoConnect)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetAutoConnect");
  ApplySetter(row, false, Str(autoConnect), [&] { return WriteBool(*row.setting, autoConnect); });
  // Switching auto connect off also removes the password files. This does not depend on the result
  // of ApplySetter(), so it happens even if the setting could not be stored.
  if (!autoConnect)
    RemovePasswordFiles();
}

void PelmarinConfig::SetProductUpdateVersion(const PString& version)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetProductUpdateVersion");
  ApplySetter(row, false, Str(version), [&] { return WriteText(*row.setting, version); });
}

void PelmarinConfig::SetProductUpdateUrl(const PString& url)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetProductUpdateUrl");
  // Logged as the core logs the announcement: a secret in the address is masked.
  ApplySetter(row, false, FCRedact(Str(url)), [&] { return WriteText(*row.setting, url); });
}

void PelmarinConfig::SetTrunkhostLastSelectedInputDevice(const PString& device)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetTrunkhostLastSelectedInputDevice");
  ApplySetter(row, GetTrunkhostLastSelectedInputDevice() == device, Str(device),
              [&] { return WriteText(*row.setting, device); });
}

void PelmarinConfig::SetTrunkhostLastSelectedOutputDevice(const PString& device)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetTrunkhostLastSelectedOutputDevice");
  ApplySetter(row, GetTrunkhostLastSelectedOutputDevice() == device, Str(device),
              [&] { return WriteText(*row.setting, device); });
}

void PelmarinConfig::SetAutoAnswerMode(::AutoAnswerMode mode)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetAutoAnswerMode");
  ApplySetter(row, GetAutoAnswerMode() == mode, Str(static_cast<int>(mode)), [&] {
    static const char* const names[] = {"Off", "All", "Selected"};
    if (mode < AUTOANSWER_OFF || mode > AUTOANSWER_SELECTED)
      throw FCInvalidParameter(__FILE__, __LINE__, "SetAutoAnswerMode") << "AutoAnswer Mode unknown";
    return WriteText(*row.setting, names[mode]);
  });
}

void PelmarinConfig::SetAutoAnswerContacts(const PDWORDArray& ids)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetAutoAnswerContacts");
  std::string text;
  // Each number gets a ";" after it, the last one too: 12 and 34 give "12;34;". An empty array
  // gives an empty text, which reads back as no contacts.
  for (PINDEX i = 0; i < ids.GetSize(); ++i)
    text += std::to_string(ids.GetAt(i)) + ";";
  // The log gets the number of contacts, not the list itself.
  ApplySetter(row, false, Str(static_cast<long long>(ids.GetSize())), [&] { return WriteText(*row.setting, text); });
}

void PelmarinConfig::SetOnlineUserStatus(int status)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetOnlineUserStatus");
  // Stored as passed; GetOnlineUserStatus() applies the range when reading.
  ApplySetter(row, false, Str(status), [&] { return WriteInt(*row.setting, status); });
}

void PelmarinConfig::SetDefaultIFBConf(PUInt64 conferenceId)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetDefaultIFBConf");
  // The same text serves the log and the store. WriteInt() takes a long, which could not hold
  // every 64-bit id.
  const std::string text = std::to_string(conferenceId);
  ApplySetter(row, GetDefaultIFBConf() == conferenceId, text, [&] { return WriteText(*row.setting, text); });
}

void PelmarinConfig::SetAutoJoinIFB(bool autoJoin)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetAutoJoinIFB");
  ApplySetter(row, IsAutoJoinIFB() == autoJoin, Str(autoJoin), [&] { return WriteBool(*row.setting, autoJoin); });
}

void PelmarinConfig::SetOnAirStatus(bool onAir)
{
  TsaLockGuard guard(m_lock);
  KS_SETTER_ROW("SetOnAirStatus");
  ApplySetter(row, false, Str(onAir), [&] { return WriteBool(*row.setting, onAir); });
}

// ------------------------------------------------------------------ QuintarConfig

QuintarConfig::QuintarConfig(PelmarinConfig* owner) : m_owner(owner) {}

// The getters and setters below go through here, so an object built with a null owner works on the
// shared instance.
PelmarinConfig& QuintarConfig::Owner() const
{
  return m_owner != nullptr ? *m_owner : PelmarinConfig::Instance();
}

// Two rows are read here, unlike in PelmarinConfig: QntJitterMin gives the first number of its
// text, and QntJitterMax the second number of its own.
unsigned QuintarConfig::GetMinJitter() const
{
  return ConfigText::RangeNumber(std::string(Owner().ReadText(QntJitterMin)), 0);
}
unsigned QuintarConfig::GetMaxJitter() const
{
  return ConfigText::RangeNumber(std::string(Owner().ReadText(QntJitterMax)), 1);
}
int QuintarConfig::GetFrameSize() const
{
  return static_cast<int>(Owner().ReadInt(QntFrameSize));
}
EncryptionMode QuintarConfig::GetEncryption() const
{
  return Owner().ReadText(QntEncryption) == "Disabled" ? ENCRYPTION_DISABLED : ENCRYPTION_AES;
}
int QuintarConfig::GetLossProtectionLevel() const
{
  // The same range as in PelmarinConfig, but without the cap for the "linear" codec family.
  long level = Owner().ReadInt(QntLossProtection);
  return level < 0 || level > 5 ? 0 : static_cast<int>(level);
}
int QuintarConfig::GetSilenceDetectAdaptivePeriod() const
{
  return static_cast<int>(Owner().ReadInt(QntSildectAdaptivePeriod));
}
int QuintarConfig::GetSilenceDetectSignalDeadband() const
{
  return static_cast<int>(Owner().ReadInt(QntSildectSignalDeadband));
}
int QuintarConfig::GetSilenceDetectSilenceDeadband() const
{
  return static_cast<int>(Owner().ReadInt(QntSildectSilenceDeadband));
}
int QuintarConfig::GetSoundChannelBufferLevel() const
{
  long level = Owner().ReadInt(QntSoundChannelBuffer);
  return level < 0 || level > 2 ? 1 : static_cast<int>(level);
}
PString QuintarConfig::GetCodec() const
{
  return Owner().ReadText(QntCodec);
}
NetworkType QuintarConfig::GetNetworkType() const
{
  // The stored number is taken over as it is, without a check against the known network types.
  return static_cast<NetworkType>(Owner().ReadInt(QntNetworkType));
}

// Uses the owner's lock, so setters of both classes exclude each other, and the owner's
// ApplySetter(), so skip rules and flags work the same. Unlike those of PelmarinConfig, these
// setters return whether the value was written; false means skipped or refused.
bool QuintarConfig::SetJitterRange(unsigned minJitter, unsigned maxJitter)
{
  PelmarinConfig& owner = Owner();
  TsaLockGuard guard(owner.m_lock);
  KS_SETTER_ROW("QuintarConfig::SetJitterRange");
  const bool equal = GetMinJitter() == minJitter && GetMaxJitter() == maxJitter;
  return owner.ApplySetter(row, equal, Str(minJitter) + ",maxJitter=" + Str(maxJitter), [&] {
    return owner.WriteText(*row.setting, ConfigText::RangeText(minJitter, maxJitter, 1000));
  });
}

bool QuintarConfig::SetCodecFrameSize(int frameSize)
{
  PelmarinConfig& owner = Owner();
  TsaLockGuard guard(owner.m_lock);
  KS_SETTER_ROW("QuintarConfig::SetCodecFrameSize");
  return owner.ApplySetter(row, GetFrameSize() == frameSize, Str(frameSize),
                           [&] { return owner.WriteInt(*row.setting, frameSize); });
}

bool QuintarConfig::SetEncryption(EncryptionMode mode)
{
  PelmarinConfig& owner = Owner();
  TsaLockGuard guard(owner.m_lock);
  KS_SETTER_ROW("QuintarConfig::SetEncryption");
  return owner.ApplySetter(row, GetEncryption() == mode, Str(static_cast<int>(mode)), [&] {
    // Runs only if the skip rule lets the call through. An unknown mode differs from both values
    // GetEncryption() can return, so it is refused here and nothing is stored.
    if (mode != ENCRYPTION_DISABLED && mode != ENCRYPTION_AES)
      throw FCInvalidParameter(__FILE__, __LINE__, "QuintarConfig::SetEncryption") << "Encryption Mode not supported";
    return owner.WriteText(*row.setting, mode == ENCRYPTION_DISABLED ? "Disabled" : "AES");
  });
}

bool QuintarConfig::SetLossProtectionLevel(int level)
{
  PelmarinConfig& owner = Owner();
  TsaLockGuard guard(owner.m_lock);
  KS_SETTER_ROW("QuintarConfig::SetLossProtectionLevel");
  return owner.ApplySetter(row, GetLossProtectionLevel() == level, Str(level),
                           [&] { return owner.WriteInt(*row.setting, level < 0 || level > 5 ? 0 : level); });
}

bool QuintarConfig::SetSoundChannelBufferLevel(int level)
{
  PelmarinConfig& owner = Owner();
  bool written;
  {
    TsaLockGuard guard(owner.m_lock);
    KS_SETTER_ROW("QuintarConfig::SetSoundChannelBufferLevel");
    written = owner.ApplySetter(row, GetSoundChannelBufferLevel() == level, Str(level),
                                [&] { return owner.WriteInt(*row.setting, level); });
  }
  // Called after the block has released the owner's lock, for the same reason as in
  // PelmarinConfig, and only if the level was really written.
  if (written)
    if (CSoundChannelBufferUpdater* updater = owner.m_bufferUpdater.load())
      updater->UpdateQntSoundChannelBuffer();
  return written;
}

bool QuintarConfig::SetNetworkType(NetworkType type)
{
  PelmarinConfig& owner = Owner();
  TsaLockGuard guard(owner.m_lock);
  KS_SETTER_ROW("QuintarConfig::SetNetworkType");
  return owner.ApplySetter(row, GetNetworkType() == type, Str(static_cast<int>(type)),
                           [&] { return owner.WriteInt(*row.setting, static_cast<long>(type)); });
}
