// The panel program's settings ("softpanel.ini"), password store, chat and
// call history, and the platform and sound-device helpers.
//
// Threads: every getter is one or a few calls on the thread-safe PConfig; each
// setter (compare, log, write, flags) runs under m_lock so two setters never
// interleave. The change flags are atomic; the display name and the kept device
// lists are guarded by m_lock.
//
// The per-user section is named by General/"username". While that name is
// empty, or holds a character that cannot stand in a section name (a line
// break, "[" or "]"), there is no per-user section: its getters give their
// defaults and its setters write nothing.
#pragma once

#include <panelmodel/enums/PanelEnums.h>
#include <ptlib/array.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class PConfig;
class PelmarinConfig;

namespace ConfigTables {
struct Setting;
struct Setter;
}  // namespace ConfigTables
namespace SettingTexts {
struct TimeoutKey;
}  // namespace SettingTexts

// Re-applies the sound-channel buffer sizes of the running calls; the panel
// core implements it. Until one is installed the requests are dropped.
class CSoundChannelBufferUpdater {
 public:
  virtual ~CSoundChannelBufferUpdater() = default;
  virtual void UpdateIVRSoundChannelBuffer() = 0;
  virtual void UpdateQntSoundChannelBuffer() = 0;
};

// Names of the present sound devices; the media engine implements it. Without
// one the device lists are empty.
class CSoundDeviceLister {
 public:
  virtual ~CSoundDeviceLister() = default;
  virtual PStringArray GetPlayerDeviceNames() = 0;
  virtual PStringArray GetRecorderDeviceNames() = 0;
};

// The matrix settings in section "Quintar Config". No state of its own: every
// copy works on the configuration it was made from.
class QuintarConfig : public PObject {
  PCLASSINFO(QuintarConfig, PObject)

 public:
  explicit QuintarConfig(PelmarinConfig* owner = nullptr);

  unsigned GetMinJitter() const;
  unsigned GetMaxJitter() const;
  int GetFrameSize() const;
  EncryptionMode GetEncryption() const;
  int GetLossProtectionLevel() const;
  int GetSilenceDetectAdaptivePeriod() const;
  int GetSilenceDetectSignalDeadband() const;
  int GetSilenceDetectSilenceDeadband() const;
  int GetSoundChannelBufferLevel() const;
  PString GetCodec() const;
  NetworkType GetNetworkType() const;
  // Three buffer counts for a frame size in ms, or an empty array.
  PDWORDArray GetBufferList(int frameSize) const;
  int GetSoundChannelBufferSize() const;

  // Each returns true when it wrote the key.
  bool SetJitterRange(unsigned minJitter, unsigned maxJitter);
  bool SetCodecFrameSize(int frameSize);
  bool SetEncryption(EncryptionMode mode);
  bool SetLossProtectionLevel(int level);
  bool SetSoundChannelBufferLevel(int level);
  bool SetNetworkType(NetworkType type);

 private:
  PelmarinConfig& Owner() const;
  PelmarinConfig* m_owner;
};

class PelmarinConfig : public PObject {
  PCLASSINFO(PelmarinConfig, PObject)

 public:
  static constexpr int NotFoundIndex = 2147483647;

  // The process-wide instance; the main routine hands it the opened PConfig.
  static PelmarinConfig& Instance();

  // Separate instances are for tests and tools; the program uses Instance().
  PelmarinConfig();
  ~PelmarinConfig() override;
  PelmarinConfig(const PelmarinConfig&) = delete;
  PelmarinConfig& operator=(const PelmarinConfig&) = delete;

  // The opened "softpanel.ini" (default section "Settings"); not owned.
  void SetConfig(PConfig* config);
  PConfig* GetConfig() const { return m_config.load(); }
  // Whether a setting of the file holds a secret (a password, a key or a
  // token), never to be logged or shown.
  static bool IsSecretSetting(const std::string& section, const std::string& key);

  // ---- environment, injectable for tests
  // Folder checked for "advanced.ini"; empty means the program's own folder.
  void SetProgramFolder(const PString& folder);
  PString GetProgramFolder() const;
  // Folder the user data folder goes in: the platform's user configuration
  // folder unless set; empty when none is known.
  void SetUserConfigFolder(std::optional<PString> folder);
  PString GetUserConfigFolder() const;
  void SetSoundChannelBufferUpdater(CSoundChannelBufferUpdater* updater);
  void SetSoundDeviceLister(CSoundDeviceLister* lister);

  // Receives every log line of the configuration (level, text); for tests.
  using LogObserver = std::function<void(int level, const std::string& text)>;
  static void SetLogObserver(LogObserver observer);

  // ---- data folder
  // Empty when there is no program folder with "advanced.ini" and no user
  // configuration folder: then no user data is read or written.
  PString GetUserDataPath() const;
  bool HasAdvancedIni() const;
  // Creates the user data folder with "softpaneldata" and "softpanellog"; false
  // when one of them cannot be made.
  bool CreateUserDataFolders() const;

  // ---- fixed texts
  PString GetVersion() const;
  PString GetAboutVersion() const;
  PString GetProductTitle() const;
  PString GetProductName() const;
  PString GetProductDesc() const;
  PString GetManufacturerName() const;
  PString GetWebsite() const;
  PString GetCopyRight() const;
  static PString GetPlaceholderServerHost();

  // ---- Settings
  int GetTraceLevel() const;
  EncryptionMode GetEncryption() const;
  // The silence in seconds after which a call's data link ends. A stored
  // text that is not a whole number from 1 to INT_MAX gives the default (30),
  // and one level-2 line names the key and the text not taken (once while
  // that text stays): 0 or less would end the link at its first silent
  // second, and with it the call.
  int GetDataTimeout() const;
  int GetVoipNetworkTimeout() const;
  // The log-in step time-out in milliseconds, read as GetDataTimeout reads
  // its key (default 3000): a zero interval would leave the log-in waiting
  // for ever.
  int GetLoginTimeout() const;
  PString GetSelectedPlayerSoundDevice(bool preferred = false) const;
  PString GetSelectedRecorderSoundDevice(bool preferred = false) const;
  PString GetSelectedRingDevice(bool preferred = false) const;
  PString GetPlayerHandsFreeDevice(bool preferred = false) const;
  PString GetRecorderHandsFreeDevice(bool preferred = false) const;
  PString GetSoundFile(int n) const;
  bool IsTosEnabled() const;
  int GetTos() const;
  bool IsSecondaryDeviceAvailable() const;
  bool GetUseHandsFree() const;
  PString GetIniVersion() const;
  PString GetMosID() const;
  int GetLossProtectionLevel() const;

  // ---- General
  bool IsAutoLogin() const;
  PString GetUserName() const;
  bool IsArchiveChat() const;
  bool IsAdvancedMode() const;
  int GetSoundChannelBufferLevel() const;
  bool IsCodecSimpleMode() const;

  // ---- Audio Config
  SilenceDetectMode GetSilenceDetectMode() const;
  int GetEchoTail() const;
  bool IsEchoCancelEnabled() const;
  bool IsNoiseFilterEnabled() const;
  bool IsAGCEnabled() const;
  bool IsVADEnabled() const;
  int GetEchoSuppressDb() const;
  int GetEchoSuppressActiveDb() const;
  int GetNoiseSuppressDb() const;
  float GetAGCLevel() const;
  int GetAGCMaxGainDb() const;
  int GetAGCIncrementDbs() const;
  int GetAGCDecrementDbs() const;
  int GetLocalOutputGain() const;
  int GetLocalInputGain() const;
  bool IsLocalMute(bool input) const;
  int GetBandwidth() const;
  int GetCodecFrameSize() const;
  unsigned GetMinJitter() const;
  unsigned GetMaxJitter() const;
  PDWORDArray GetRtpPortRange() const;
  PStringArray GetDeleteCodecs() const;
  PString GetCodec() const;
  PString GetCodecFamily() const;
  PString GetCodecRate(const PString& family, int index) const;
  int GetCodecType() const;
  int GetCodecSampleRate() const;

  // ---- Client Config
  bool IsMediaIpEnabled() const;
  PString GetLoginServer() const;
  PString GetLoginServerHost() const;
  PString GetLoginServerPort() const;
  PString GetMediaServer() const;
  PString GetMediaServerHost() const;
  PString GetMediaServerPort() const;
  int GetConfigIdleTime() const;
  bool IsAutoConnect() const;
  bool IsTalkLatchEnabled();
  PString GetProductUpdateVersion() const;
  PString GetProductUpdateUrl() const;

  // ---- Quintar Config, Control, trunkhost, Advanced
  int GetQuintarNetworkTimeout() const;
  QuintarConfig GetQuintarConfig() const { return m_quintar; }
  PString GetNubraListenIP() const;
  int GetNubraListenPort() const;
  bool IsTrunkhostAGCEnabled() const;
  PString GetTrunkhostPath() const;
  bool IsTrunkhostLocalDisable() const;
  PString GetTrunkhostLastSelectedInputDevice() const;
  PString GetTrunkhostLastSelectedOutputDevice() const;
  bool IsDebugMode() const;
  // The 16-character AES key of the password file (Advanced/"passwordFileKey").
  PString GetPasswordFileKey() const;
  // Whether the IAX2 endpoint refuses calls in clear (Advanced/"encryptionRequired").
  bool IsEncryptionRequired() const;
  // The media key tried on an encrypted incoming call (Advanced/"mediakeyIncoming");
  // empty: no incoming call is accepted.
  PString GetIncomingMediaKey() const;
  // The salt of the log-in's password digest, shared with the conference-control
  // server (Advanced/"passwordSalt").
  PString GetPasswordSalt() const;

  // ---- per-user section
  AutoAnswerMode GetAutoAnswerMode() const;
  PDWORDArray GetAutoAnswerContacts() const;
  bool IsAutoAnswerContact(DWORD id) const;
  int GetOnlineUserStatus() const;
  PUInt64 GetDefaultIFBConf() const;
  bool IsAutoJoinIFB() const;
  bool GetOnAirStatus() const;
  // The per-user section name, or empty when there is none (see above).
  PString GetUserSectionName() const;

  // ---- any key
  PString GetFromConfigFile(const PString& section, const PString& key, const PString& dflt) const;
  void SetToConfigFile(const PString& section, const PString& key, const PString& value);

  // ---- in memory
  PString GetDisplayName() const;
  void SetDisplayName(const PString& name);

  // ---- setters
  void SetTraceLevel(int level);
  void SelectPlayerSoundDevice(const PString& name, bool preferred = false);
  void SelectRecorderSoundDevice(const PString& name, bool preferred = false);
  void SelectRingDevice(const PString& name, bool preferred = false);
  void SetPlayerHandsFreeDevice(const PString& name, bool preferred = false);
  void SetRecorderHandsFreeDevice(const PString& name, bool preferred = false);
  void SetUseHandsFree(bool use);
  void SetSecondaryDeviceAvailable(bool available);
  void SetVoipNetworkTimeout(unsigned seconds);
  void SetIniVersion(const PString& version);
  void SetEncryption(EncryptionMode mode);
  void SetLossProtectionLevel(int level);
  void SetAutoLogin(bool autoLogin);
  void SetUserName(const PString& name);
  void SetArchiveChat(bool archive);
  void SetAdvancedMode(bool advanced);
  void SetSoundChannelBufferLevel(int level);
  void SetCodecSimpleMode(bool simple);
  void SetEchoTail(unsigned tail);
  void EnableEchoCancel(bool enable);
  void EnableNoiseFilter(bool enable);
  void EnableAGC(bool enable);
  void EnableVAD(bool enable);
  void SetLocalOutputGain(int gain);
  void SetLocalInputGain(int gain);
  void SetLocalMute(bool mute, bool input);
  void SetJitterRange(unsigned minJitter, unsigned maxJitter);
  void SetBandwidth(int index);
  void SetCodecFrameSize(int frameSize);
  void SetCodec(const PString& codec);
  void SetCodecFamily(const PString& family);
  void SetSilenceDetectMode(SilenceDetectMode mode);
  void EnableMediaIp(bool enable);
  void SetLoginServer(const PString& address);
  void SetMediaServer(const PString& address);
  void SetTalkLatchEnabled(bool enable);
  void SetAutoConnect(bool autoConnect);
  void SetProductUpdateVersion(const PString& version);
  void SetProductUpdateUrl(const PString& url);
  void SetTrunkhostLastSelectedInputDevice(const PString& device);
  void SetTrunkhostLastSelectedOutputDevice(const PString& device);
  void SetAutoAnswerMode(AutoAnswerMode mode);
  void SetAutoAnswerContacts(const PDWORDArray& ids);
  void SetOnlineUserStatus(int status);
  void SetDefaultIFBConf(PUInt64 conferenceId);
  void SetAutoJoinIFB(bool autoJoin);
  void SetOnAirStatus(bool onAir);

  // ---- change flags
  int HasConnectionConfigChanged() const { return m_connectionConfigChanged.load(); }
  int HasQntConnectionConfigChanged() const { return m_qntConnectionConfigChanged.load(); }
  int HasSoundChannelConfigChanged() const { return m_soundChannelConfigChanged.load(); }
  void ResetConnectionConfigChanged() { m_connectionConfigChanged.store(0); }
  void ResetQntConnectionConfigChanged() { m_qntConnectionConfigChanged.store(0); }
  void ResetSoundChannelConfigChanged() { m_soundChannelConfigChanged.store(0); }

  // ---- password store ("jaetun.log" in the user data folder). The file
  // paths below are empty when there is no user data folder.
  void SetPassword(const PString& password);
  PString GetPassword() const;
  PString GetPasswordFilePath() const;

  // ---- chat and call history ("softpaneldata" in the user data folder)
  PStringArray GetHistory(const PString& userName) const;
  void AddHistory(const PString& userName, const PString& line);
  void ClearHistory(const PString& userName);
  PStringArray GetChatHistory(const PString& userName, const PString& contactId) const;
  void AddChatHistory(const PString& userName, const PString& contactId, const PString& message, int sent);
  void ClearChatHistory(const PString& userName, const PString& contactId);
  PString GetHistoryFilePath(const PString& userName) const;
  PString GetChatFilePath(const PString& userName, const PString& contactId) const;

  // ---- platform and sound devices
  // The platform type (PlatformOS::OSType): 3, Linux.
  int GetOSType() const;
  // The name as the sound channels use it: unchanged on this platform.
  PString TruncateDeviceName(const PString& name) const;
  PStringArray GetPlayerSoundDevices() const;
  PStringArray GetRecorderSoundDevices() const;
  int FindClosestDeviceId(const PStringArray& devices, const PString& name) const;
  void CheckPreferedDevices();
  void SetLastPlayerSoundDevices(const PStringArray& devices);
  void SetLastRecorderSoundDevices(const PStringArray& devices);
  PStringArray GetLastPlayerSoundDevices() const;
  PStringArray GetLastRecorderSoundDevices() const;
  int GetIVRSoundChannelBufferSize() const;

 private:
  friend class QuintarConfig;

  // Section name of a row (resolves the per-user section); empty when none.
  PString SectionOf(const ConfigTables::Setting& setting) const;
  PString ReadText(const ConfigTables::Setting& setting) const;
  PString ReadText(const ConfigTables::Setting& setting, const PString& dflt) const;
  long ReadInt(const ConfigTables::Setting& setting) const;
  bool ReadBool(const ConfigTables::Setting& setting) const;
  double ReadReal(const ConfigTables::Setting& setting) const;
  PString ReadDevice(const ConfigTables::Setting& setting) const;
  // A time-out by the rule the GUI applies too (SettingTexts::ReadTimeout):
  // a text not taken gives the default and one level-2 line, once while the
  // same text stays stored.
  int ReadTimeout(const ConfigTables::Setting& setting, const SettingTexts::TimeoutKey& key) const;
  bool WriteText(const ConfigTables::Setting& setting, const PString& value);
  bool WriteInt(const ConfigTables::Setting& setting, long value);
  bool WriteBool(const ConfigTables::Setting& setting, bool value);
  void RaiseFlags(int flags);

  // The shared setter pattern: skip rule, log line, write, flags. Returns true
  // when the key was written.
  bool ApplySetter(const ConfigTables::Setter& row, bool equal, const std::string& logValue,
                   const std::function<bool()>& write);

  void SelectDevice(const char* setterName, const PString& name, bool preferred, bool logUpdate, const char* prefText);
  PStringArray FilterDeviceList(PStringArray devices) const;
  PString SoftPanelDataFolder() const;
  // name inside the user data folder; empty when there is none.
  PString InUserDataFolder(const char* name) const;
  void RemovePasswordFiles() const;

  std::atomic<PConfig*> m_config{nullptr};
  std::atomic<int> m_connectionConfigChanged{0};
  std::atomic<int> m_qntConnectionConfigChanged{0};
  std::atomic<int> m_soundChannelConfigChanged{0};
  QuintarConfig m_quintar;
  std::atomic<CSoundChannelBufferUpdater*> m_bufferUpdater{nullptr};
  std::atomic<CSoundDeviceLister*> m_deviceLister{nullptr};

  mutable TsaRecursiveMutex m_lock;
  PString m_displayName TSA_GUARDED_BY(m_lock);
  PStringArray m_lastPlayerSoundDevices TSA_GUARDED_BY(m_lock);
  PStringArray m_lastRecorderSoundDevices TSA_GUARDED_BY(m_lock);
  PString m_programFolder TSA_GUARDED_BY(m_lock);
  std::optional<PString> m_userConfigFolder TSA_GUARDED_BY(m_lock);
  // Per time-out key, the last text not taken, already logged.
  mutable std::map<std::string, std::string> m_timeoutsRefused TSA_GUARDED_BY(m_lock);
};
