/*
 * Checks what the configuration getters return for an empty settings file, for odd or hand-written
 * values and for a file that starts with a byte-order mark. Tables pair a stored text with a read
 * function and the text expected, and the S overloads bring the results to one form so that a
 * single loop can compare them. Values get in through SetToConfigFile, or as a whole file put in
 * place between CloseConfig and OpenConfig, and come back through the public getters. Where log
 * lines are counted, TakeLog empties the captured log before the reads that matter.
 */
#include <keystation/configtables.h>

#include "configfixture.h"

#include <functional>
#include <set>
#include <sstream>

namespace {

using namespace ConfigTables;

// The overloads of S give the tables one text form to compare; callers cast enumerations to int
// first. Do not pass a plain char pointer: it converts to bool in preference to PString, so the
// result would be "1" whatever the text.
std::string S(int v)
{
  return std::to_string(v);
}
// A 64-bit value matches no integer overload exactly and the call would be ambiguous. The IfbConf
// row therefore casts to unsigned, which loses nothing of its expected 0; GetterRules compares the
// full 64-bit range without S.
std::string S(unsigned v)
{
  return std::to_string(v);
}
std::string S(bool v)
{
  return v ? "1" : "0";
}
// The stream drops trailing zeros, so -40.0f becomes "-40", where std::to_string would give
// "-40.000000". The expected texts of float getters rely on this short form.
std::string S(float v)
{
  std::ostringstream o;
  o << v;
  return o.str();
}
std::string S(const PString& v)
{
  return std::string(v);
}
// Joins the elements with commas and no trailing one: 3, 4 and 6 give "3,4,6". An empty array
// gives "", the same text as an empty PString.
std::string S(const PDWORDArray& v)
{
  std::string out;
  for (PINDEX i = 0; i < v.GetSize(); ++i)
    out += (i ? "," : "") + std::to_string(v.GetAt(i));
  return out;
}

// One expectation about a fresh configuration. The setting is held by address, because the
// coverage check below looks for that address in AllSettings(); a copy of a Setting would not
// count as covered.
struct DefaultRow {
  const Setting* setting;  // nullptr for texts that are not settings
  // Takes the configuration as an argument and captures nothing, so the same row can be read again
  // after the fixture's object has changed, as is done once a user name is set.
  std::function<std::string(PelmarinConfig&)> read;
  std::string expected;
};

// Builds the table anew on each call. A new setting needs a row here, or the coverage check of the
// first test fails with its section and key. Some rows join several getters that depend on one
// setting, such as "60,800" for the lowest and highest jitter, so that one text pins them
// together.
std::vector<DefaultRow> DefaultRows()
{
  using C = PelmarinConfig;
  // Some rows depend on others: the default codec "SpeexWide-9.80k" is the default family, a dash,
  // the family's rate at the default bandwidth 0, and "k". Changing the family, the bandwidth or
  // the rate table therefore also changes the codec row. A rate asked for an unknown family or
  // past the end of a list is empty, which the row expecting "|" shows for "Opus" and for index 3
  // of "SpeexWide".
  return {
      {nullptr, [](C& c) { return S(c.GetVersion()); }, "2.7.1.1"},
      {nullptr, [](C& c) { return S(c.GetAboutVersion()); }, "2.7.1.1_13537"},
      {nullptr, [](C& c) { return S(c.GetProductTitle()); }, "Marve-Nor Sonvera(TM)"},
      {nullptr, [](C& c) { return S(c.GetProductName()); }, "Sonvera (TM)"},
      {&TraceLevel, [](C& c) { return S(c.GetTraceLevel()); }, "2"},
      {&Encryption, [](C& c) { return S(int(c.GetEncryption())); }, "1"},
      {&DataTimeout, [](C& c) { return S(c.GetDataTimeout()); }, "30"},
      {&MediaTimeout, [](C& c) { return S(c.GetVoipNetworkTimeout()); }, "45"},
      {&LoginTimeout, [](C& c) { return S(c.GetLoginTimeout()); }, "3000"},
      {&PlayDevice, [](C& c) { return S(c.GetSelectedPlayerSoundDevice(false)); }, ""},
      {&PrefPlayDevice, [](C& c) { return S(c.GetSelectedPlayerSoundDevice(true)); }, ""},
      {&RecordDevice, [](C& c) { return S(c.GetSelectedRecorderSoundDevice(false)); }, ""},
      {&PrefRecordDevice, [](C& c) { return S(c.GetSelectedRecorderSoundDevice(true)); }, ""},
      {&RingDevice, [](C& c) { return S(c.GetSelectedRingDevice(false)); }, ""},
      {&PrefRingDevice, [](C& c) { return S(c.GetSelectedRingDevice(true)); }, ""},
      {&HandsFreePlayDevice, [](C& c) { return S(c.GetPlayerHandsFreeDevice(false)); }, ""},
      {&PrefHandsFreePlayDevice, [](C& c) { return S(c.GetPlayerHandsFreeDevice(true)); }, ""},
      {&HandsFreeRecordDevice, [](C& c) { return S(c.GetRecorderHandsFreeDevice(false)); }, ""},
      {&PrefHandsFreeRecordDevice, [](C& c) { return S(c.GetRecorderHandsFreeDevice(true)); }, ""},
      {&Sound2, [](C& c) { return S(c.GetSoundFile(2)); }, "piano.wav"},
      {&Sound3, [](C& c) { return S(c.GetSoundFile(3)); }, "cello.wav"},
      {&SoundOther, [](C& c) { return S(c.GetSoundFile(1)) + S(c.GetSoundFile(7)); }, "guitar.wavguitar.wav"},
      {&UseTos, [](C& c) { return S(c.IsTosEnabled()); }, "1"},
      {&Tos, [](C& c) { return S(c.GetTos()); }, "176"},
      {&SecondaryDeviceAvailable, [](C& c) { return S(c.IsSecondaryDeviceAvailable()); }, "0"},
      {&UseHandsFree, [](C& c) { return S(c.GetUseHandsFree()); }, "0"},
      {&IniVersion, [](C& c) { return S(c.GetIniVersion()); }, ""},
      {&MosId, [](C& c) { return S(c.GetMosID()); }, "mvr.sonvera.mos.1"},
      {&LossProtection, [](C& c) { return S(c.GetLossProtectionLevel()); }, "2"},
      {&AutoStart, [](C& c) { return S(c.IsAutoLogin()); }, "1"},
      {&UserName, [](C& c) { return S(c.GetUserName()); }, ""},
      {&ArchiveChat, [](C& c) { return S(c.IsArchiveChat()); }, "1"},
      {&AdvancedMode, [](C& c) { return S(c.IsAdvancedMode()); }, "0"},
      {&SoundChannelBuffer, [](C& c) { return S(c.GetSoundChannelBufferLevel()); }, "1"},
      {&SimpleAudioConfig, [](C& c) { return S(c.IsCodecSimpleMode()); }, "1"},
      {&SilenceDetect, [](C& c) { return S(int(c.GetSilenceDetectMode())); }, "0"},
      {&EchoTail, [](C& c) { return S(c.GetEchoTail()); }, "256"},
      {&EchoCancel, [](C& c) { return S(c.IsEchoCancelEnabled()); }, "1"},
      {&NoiseFilter, [](C& c) { return S(c.IsNoiseFilterEnabled()); }, "1"},
      {&Agc, [](C& c) { return S(c.IsAGCEnabled()); }, "0"},
      {&Vad, [](C& c) { return S(c.IsVADEnabled()); }, "1"},
      {&EchoSuppressDb, [](C& c) { return S(c.GetEchoSuppressDb()); }, "-40"},
      {&EchoSuppressActiveDb, [](C& c) { return S(c.GetEchoSuppressActiveDb()); }, "-15"},
      {&NoiseSuppressDb, [](C& c) { return S(c.GetNoiseSuppressDb()); }, "-15"},
      {&AgcLevel, [](C& c) { return S(c.GetAGCLevel()); }, "8000"},
      {&AgcMaxGainDb, [](C& c) { return S(c.GetAGCMaxGainDb()); }, "30"},
      {&AgcIncrementDbs, [](C& c) { return S(c.GetAGCIncrementDbs()); }, "12"},
      {&AgcDecrementDbs, [](C& c) { return S(c.GetAGCDecrementDbs()); }, "-40"},
      {&LocalOutputGain, [](C& c) { return S(c.GetLocalOutputGain()); }, "10"},
      {&LocalInputGain, [](C& c) { return S(c.GetLocalInputGain()); }, "20"},
      {&LocalInputMute, [](C& c) { return S(c.IsLocalMute(true)); }, "0"},
      {&LocalOutputMute, [](C& c) { return S(c.IsLocalMute(false)); }, "0"},
      {&Bandwidth, [](C& c) { return S(c.GetBandwidth()); }, "0"},
      {&FrameSize, [](C& c) { return S(c.GetCodecFrameSize()); }, "20"},
      {&Jitter, [](C& c) { return S(c.GetMinJitter()) + "," + S(c.GetMaxJitter()); }, "60,800"},
      {&RtpPorts, [](C& c) { return S(c.GetRtpPortRange()); }, "5000,5050"},
      {&DeleteCodecs,
       [](C& c) {
         // Pins the length and both ends of the list instead of all 23 names. Index 22 is the last
         // element, so a list that grows or shrinks must change the count, the index and the
         // expected text together.
         PStringArray list = c.GetDeleteCodecs();
         return S(int(list.GetSize())) + ":" + S(list[0]) + ":" + S(list[22]);
       },
       "23:G.723.1:UserInput/RFC2833"},
      {&Codec, [](C& c) { return S(c.GetCodec()); }, "SpeexWide-9.80k"},
      {&CodecFamily, [](C& c) { return S(c.GetCodecFamily()); }, "SpeexWide"},
      {&UseMediaIp, [](C& c) { return S(c.IsMediaIpEnabled()); }, "0"},
      {&LoginServer,
       [](C& c) { return S(c.GetLoginServer()) + "|" + S(c.GetLoginServerHost()) + "|" + S(c.GetLoginServerPort()); },
       "server.invalid:6001|server.invalid|6001"},
      {&MediaServer,
       [](C& c) { return S(c.GetMediaServer()) + "|" + S(c.GetMediaServerHost()) + "|" + S(c.GetMediaServerPort()); },
       "server.invalid:6001|server.invalid|6001"},
      {&IdleTime, [](C& c) { return S(c.GetConfigIdleTime()); }, "5"},
      {&AutoConnect, [](C& c) { return S(c.IsAutoConnect()); }, "1"},
      {&TalkLatchEnabled, [](C& c) { return S(c.IsTalkLatchEnabled()); }, "0"},  // a fresh file gains false
      {&UpdateVersion, [](C& c) { return S(c.GetProductUpdateVersion()); }, ""},
      {&UpdateUrl, [](C& c) { return S(c.GetProductUpdateUrl()); }, ""},
      {&QntNetworkTimeout, [](C& c) { return S(c.GetQuintarNetworkTimeout()); }, "10"},
      {&QntJitterMin, [](C& c) { return S(c.GetQuintarConfig().GetMinJitter()); }, "60"},
      {&QntJitterMax, [](C& c) { return S(c.GetQuintarConfig().GetMaxJitter()); }, "250"},
      {&QntFrameSize, [](C& c) { return S(c.GetQuintarConfig().GetFrameSize()); }, "16"},
      {&QntEncryption, [](C& c) { return S(int(c.GetQuintarConfig().GetEncryption())); }, "0"},
      {&QntLossProtection, [](C& c) { return S(c.GetQuintarConfig().GetLossProtectionLevel()); }, "0"},
      {&QntSildectAdaptivePeriod, [](C& c) { return S(c.GetQuintarConfig().GetSilenceDetectAdaptivePeriod()); }, "800"},
      {&QntSildectSignalDeadband, [](C& c) { return S(c.GetQuintarConfig().GetSilenceDetectSignalDeadband()); }, "10"},
      {&QntSildectSilenceDeadband, [](C& c) { return S(c.GetQuintarConfig().GetSilenceDetectSilenceDeadband()); },
       "400"},
      {&QntSoundChannelBuffer, [](C& c) { return S(c.GetQuintarConfig().GetSoundChannelBufferLevel()); }, "1"},
      {&QntCodec, [](C& c) { return S(c.GetQuintarConfig().GetCodec()); }, "G.722LL-64.00k"},
      {&QntNetworkType, [](C& c) { return S(int(c.GetQuintarConfig().GetNetworkType())); }, "3"},
      {&QntBufferListLan, [](C& c) { return S(c.GetQuintarConfig().GetBufferList(16)); }, "3,4,6"},
      {&QntBufferListWan, [](C& c) { return S(c.GetQuintarConfig().GetBufferList(24)); }, "4,5,7"},
      {&QntBufferListInternet, [](C& c) { return S(c.GetQuintarConfig().GetBufferList(40)); }, "5,6,8"},
      {&QntBufferLevelInternet, [](C& c) { return S(c.GetQuintarConfig().GetBufferList(20)); }, "2,3,5"},
      {&NubraListenIP, [](C& c) { return S(c.GetNubraListenIP()); }, "127.0.0.1"},
      {&NubraListenPort, [](C& c) { return S(c.GetNubraListenPort()); }, "8009"},
      {&TrunkhostAgc, [](C& c) { return S(c.IsTrunkhostAGCEnabled()); }, "0"},
      {&TrunkhostPath, [](C& c) { return S(c.GetTrunkhostPath()); }, "trunkhost/trunkhost"},
      {&TrunkhostLocalDisable, [](C& c) { return S(c.IsTrunkhostLocalDisable()); }, "0"},
      {&TrunkhostLastInputDevice, [](C& c) { return S(c.GetTrunkhostLastSelectedInputDevice()); }, ""},
      {&TrunkhostLastOutputDevice, [](C& c) { return S(c.GetTrunkhostLastSelectedOutputDevice()); }, ""},
      {&DebugMode, [](C& c) { return S(c.IsDebugMode()); }, "0"},
      {&PasswordFileKey, [](C& c) { return S(c.GetPasswordFileKey()); }, "9071305928463150"},
      {&EncryptionRequired, [](C& c) { return S(c.IsEncryptionRequired()); }, "1"},
      {&MediaKeyIncoming, [](C& c) { return S(c.GetIncomingMediaKey()); }, ""},
      {&PasswordSalt, [](C& c) { return S(c.GetPasswordSalt()); }, "7qtrelbnz"},
      {&RatesSpeexNarrow, [](C& c) { return S(c.GetCodecRate("SpeexNarrow", 0) + c.GetCodecRate("SpeexNarrow", 2)); },
       "8.0024.60"},
      {&RatesSpeexWide, [](C& c) { return S(c.GetCodecRate("SpeexWide", 1)); }, "16.80"},
      {&RatesSpeexUWide, [](C& c) { return S(c.GetCodecRate("SpeexUWide", 2)); }, "44.00"},
      {&RatesG722, [](C& c) { return S(c.GetCodecRate("G.722", 0)); }, "64.00"},
      {&RatesLinear, [](C& c) { return S(c.GetCodecRate("linear", 1)); }, "256.00"},
      {nullptr, [](C& c) { return S(c.GetCodecRate("Opus", 0)) + "|" + S(c.GetCodecRate("SpeexWide", 3)); }, "|"},
      {&AutoAnswer, [](C& c) { return S(int(c.GetAutoAnswerMode())); }, "0"},
      {&AutoAnswerContacts, [](C& c) { return S(c.GetAutoAnswerContacts()); }, ""},
      {&OnlineUserStatus, [](C& c) { return S(c.GetOnlineUserStatus()); }, "4"},
      {&IfbConf, [](C& c) { return S(unsigned(c.GetDefaultIFBConf())); }, "0"},
      {&IfbAutoJoin, [](C& c) { return S(c.IsAutoJoinIFB()); }, "0"},
      {&IfbOnAir, [](C& c) { return S(c.GetOnAirStatus()); }, "0"},
  };
}

// Runs the table twice, without a user and with one, then looks at the file itself to prove that a
// getter does not store the default it returns. The order matters: the check of the file comes
// after the reads whose traces it looks for.
TEST_F(ConfigFixture, EmptyFileYieldsEveryDefaultAndGainsOnlyTheTalkLatch)
{
  // The rows without a setting put a null pointer in here too. That does no harm, since the set is
  // only asked for addresses from AllSettings().
  std::set<const Setting*> covered;
  for (const DefaultRow& row : DefaultRows()) {
    EXPECT_EQ(row.read(*config), row.expected) << (row.setting ? row.setting->key : "(text)");
    covered.insert(row.setting);
  }
  // Turns the table into a complete list: a setting that is registered but has no row fails here
  // by name, even if its getter works.
  for (const Setting* setting : AllSettings())
    EXPECT_TRUE(covered.count(setting)) << "no default row for " << setting->section << "/" << setting->key;

  // Per-user defaults also hold with a user whose section does not exist yet.
  config->SetUserName("anna");
  // Only the rows of the per-user section are read again. Setting the user name has changed the
  // UserName row, which expects an empty text, so a second run over the whole table would fail on
  // it.
  for (const DefaultRow& row : DefaultRows()) {
    if (row.setting != nullptr && row.setting->section == UserSection) {
      EXPECT_EQ(row.read(*config), row.expected) << row.setting->key;
    }
  }

  // Reading wrote nothing but the talk latch (and the user name set above).
  OpenConfig();
  // OpenConfig has destroyed the former configuration and its store by now, so what they had to
  // write is in the file before it is read.
  std::string ini = ReadWhole(iniPath);
  EXPECT_NE(ini.find("talkLatchEnabled"), std::string::npos) << ini;
  // Per-user settings are stored in a section that bears the user's name, so they are looked up
  // under "anna" and not under the UserSection placeholder. The marker "<missing>" tells an absent
  // key from one stored with an empty text, which would also be a write.
  for (const Setting* setting : AllSettings()) {
    if (setting != &TalkLatchEnabled && setting != &UserName) {
      EXPECT_EQ(Stored(setting->section == UserSection ? "anna" : setting->section, setting->key), "<missing>")
          << setting->key;
    }
  }
}

// Pins how stored texts are read when they are incomplete, out of range, unknown or oddly spaced.
// The table covers simple mode, each case on a fresh file; the steps after it build on one another
// and keep the file of the last case.
TEST_F(ConfigFixture, GetterRules)
{
  // Numbers out of range do not get through: loss protection takes 4 but turns 9 into 0, and a
  // sound buffer of 3 reads as the default 1. A jitter of "70" or "70--900" keeps its lower bound
  // and gives 0 for the upper. Values compare with regard to case, unlike key names: "Disabled"
  // switches encryption off, while "disabled" leaves it at 1.
  const struct {
    const char *section, *key, *value;
    // A stored device name carries one closing character, which the getter cuts off. "Speakers  ."
    // gives "Speakers  ", the dot having shielded the blanks from trimming. "Speakers " is first
    // trimmed to "Speakers" and then loses its "s". The login server is also trimmed around its
    // colon, the media server only at its two ends, hence "host.example | 6001".
    std::function<std::string(PelmarinConfig&)> read;
    std::string expected;
  } cases[] = {
      {"Audio Config", "jitter", "70",
       [](PelmarinConfig& c) { return S(c.GetMinJitter()) + "," + S(c.GetMaxJitter()); }, "70,0"},
      {"Audio Config", "jitter", "70--900",
       [](PelmarinConfig& c) { return S(c.GetMinJitter()) + "," + S(c.GetMaxJitter()); }, "70,0"},
      {"Settings", "lossprotection", "9", [](PelmarinConfig& c) { return S(c.GetLossProtectionLevel()); }, "0"},
      {"Settings", "lossprotection", "4", [](PelmarinConfig& c) { return S(c.GetLossProtectionLevel()); }, "4"},
      {"General", "scbuffer", "3", [](PelmarinConfig& c) { return S(c.GetSoundChannelBufferLevel()); }, "1"},
      {"Quintar Config", "lossProtectionLevel", "6",
       [](PelmarinConfig& c) { return S(c.GetQuintarConfig().GetLossProtectionLevel()); }, "0"},
      {"Quintar Config", "jitter", "30-90",
       [](PelmarinConfig& c) {
         // With both bounds present the text is split at the dash: "30-90" gives 30 and 90. The
         // Quintar values come from their own section, so the jitter of "Audio Config" plays no
         // part here.
         return S(c.GetQuintarConfig().GetMinJitter()) + "," + S(c.GetQuintarConfig().GetMaxJitter());
       },
       "30,90"},
      {"Settings", "encryption", "Disabled", [](PelmarinConfig& c) { return S(int(c.GetEncryption())); }, "0"},
      {"Settings", "encryption", "disabled", [](PelmarinConfig& c) { return S(int(c.GetEncryption())); }, "1"},
      {"Audio Config", "silenceDetect", "Adaptive", [](PelmarinConfig& c) { return S(int(c.GetSilenceDetectMode())); },
       "2"},
      {"Audio Config", "silenceDetect", "fixed", [](PelmarinConfig& c) { return S(int(c.GetSilenceDetectMode())); },
       "0"},
      {"Settings", "playsounddevice", "Speakers ",  // blanks around a value are no part of it
       [](PelmarinConfig& c) { return S(c.GetSelectedPlayerSoundDevice()); }, "Speaker"},
      {"Settings", "playsounddevice", "Speakers  .",
       [](PelmarinConfig& c) { return S(c.GetSelectedPlayerSoundDevice()); }, "Speakers  "},
      {"Client Config", "loginserver", " host.example : 6001 ",
       [](PelmarinConfig& c) { return S(c.GetLoginServerHost()) + "|" + S(c.GetLoginServerPort()); },
       "host.example|6001"},
      {"Client Config", "mediaserver", " host.example : 6001 ",
       [](PelmarinConfig& c) { return S(c.GetMediaServerHost()) + "|" + S(c.GetMediaServerPort()); },
       "host.example | 6001"},
      {"Client Config", "loginserver", "hostonly",
       [](PelmarinConfig& c) { return S(c.GetLoginServerHost()) + "|" + S(c.GetLoginServerPort()); }, "hostonly|"},
      {"Codec Definition", "SpeexWide", "12.00", [](PelmarinConfig& c) { return S(c.GetCodecRate("SpeexWide", 2)); },
       "12.00"},
      {"Audio Config", "Bandwidth", "5", [](PelmarinConfig& c) { return S(c.GetCodec()); }, "SpeexWide-k"},
      {"Audio Config", "Bandwidth", "-1", [](PelmarinConfig& c) { return S(c.GetCodec()); }, "SpeexWide-k"},
      {"Audio Config", "codecFamily", "Opus",
       [](PelmarinConfig& c) { return S(c.GetCodecType()) + "," + S(c.GetCodecSampleRate()) + "," + S(c.GetCodec()); },
       "512,16000,Opus-k"},
      {"Audio Config", "codecFamily", "SpeexUWide",
       [](PelmarinConfig& c) { return S(c.GetCodecType()) + "," + S(c.GetCodecSampleRate()); }, "512,32000"},
      {"Audio Config", "codecFamily", "G.722",
       [](PelmarinConfig& c) { return S(c.GetCodecType()) + "," + S(c.GetCodecSampleRate()); }, "32,16000"},
      {"Audio Config", "codecFamily", "SpeexNarrow",
       [](PelmarinConfig& c) { return S(c.GetCodecType()) + "," + S(c.GetCodecSampleRate()); }, "512,8000"},
      {"Audio Config", "deleteCodecs", "G.728;GSM;LPC-10",
       [](PelmarinConfig& c) {
         // Three names separated by semicolons give three elements, and the second one shows that
         // the separators are not part of the names. A stored list replaces the default of 23
         // entries; it does not add to it.
         PStringArray l = c.GetDeleteCodecs();
         return S(int(l.GetSize())) + S(l[1]);
       },
       "3GSM"},
      {"Client Config", "talkLatchEnabled", "True", [](PelmarinConfig& c) { return S(c.IsTalkLatchEnabled()); }, "1"},
  };
  for (const auto& c : cases) {
    // Both objects are closed before the file is removed, so that neither still works on the old
    // one. The fresh file keeps a key of one case from reaching the next: a bandwidth of 5 left
    // behind would change the codec text of the later "Opus" case.
    CloseConfig();
    std::filesystem::remove(iniPath);
    OpenConfig();
    config->SetToConfigFile(c.section, c.key, c.value);
    EXPECT_EQ(c.read(*config), c.expected) << c.section << "/" << c.key << "=" << c.value;
  }

  // Advanced mode takes the codec and its family from "codec".
  config->SetAdvancedMode(true);
  // In simple mode the codec is put together from family and bandwidth; here it is one stored
  // text. The family is the part before the dash, so "linear-256.00k" gives "linear", although no
  // codecFamily is stored.
  config->SetToConfigFile("Audio Config", "codec", "linear-256.00k");
  EXPECT_EQ(config->GetCodec(), "linear-256.00k");
  EXPECT_EQ(config->GetCodecFamily(), "linear");
  // The same stored 4 reads as 4 in the table above, but as 1 here, with advanced mode on and the
  // linear codec chosen. The stored text alone does not decide the level.
  config->SetToConfigFile("Settings", "lossprotection", "4");
  EXPECT_EQ(config->GetLossProtectionLevel(), 1);
  EXPECT_EQ(config->GetCodecType(), 64);

  // Per-user rules.
  config->SetUserName("anna");
  // The section is named after the user, so SetUserName must come first for the getters to look
  // there. A status of 12 or 0 is out of range and gives the default 4, while 3 is taken as it is.
  config->SetToConfigFile("anna", "onlineuserstatus", "12");
  EXPECT_EQ(config->GetOnlineUserStatus(), 4);
  config->SetToConfigFile("anna", "onlineuserstatus", "0");
  EXPECT_EQ(config->GetOnlineUserStatus(), 4);
  config->SetToConfigFile("anna", "onlineuserstatus", "3");
  EXPECT_EQ(config->GetOnlineUserStatus(), 3);
  // The largest 64-bit value, 2^64 - 1. A getter that went through a signed or 32-bit number could
  // not return it unchanged.
  config->SetToConfigFile("anna", "ifb_conf", "18446744073709551615");
  EXPECT_EQ(config->GetDefaultIFBConf(), 18446744073709551615ull);
  config->SetToConfigFile("anna", "autoAnswerMode", "Selected");
  EXPECT_EQ(config->GetAutoAnswerMode(), AUTOANSWER_SELECTED);
}

// A login_timeout that is not a whole number above 0 would leave the log-in
// waiting for ever, a data_timeout of 0 or less would end each call's data
// link at its first silent second: the default is used and one line names
// the key and the text not taken, however often the setting is read. A
// missing key gives the default without a word.
TEST_F(ConfigFixture, ATimeOutThatIsNotAWholeNumberAboveZeroGivesTheDefaultWithOneLine)
{
  // Both time-outs follow the same rules and differ in key, default and wording, so every case
  // runs against each of them through a pointer to the getter.
  const struct {
    const char* key;
    int (PelmarinConfig::*read)() const;
    int dflt;
    std::string told;  // the end of the line naming a text not taken
    std::string tooLarge;  // the same for a whole number above INT_MAX
  } keys[] = {
      {"login_timeout", &PelmarinConfig::GetLoginTimeout, 3000,
       "' is not a whole number of milliseconds above 0: the log-in uses the default 3000",
       "' is too large (at most 2147483647 milliseconds): the log-in uses the default 3000"},
      {"data_timeout", &PelmarinConfig::GetDataTimeout, 30,
       "' is not a whole number of seconds above 0: the data link uses the default 30",
       "' is too large (at most 2147483647 seconds): the data link uses the default 30"},
  };
  // A null text means that the key is not written at all. This differs from "", where the key is
  // present without a text: that gives the default too, but with a log line.
  const char* const missing = nullptr;
  const struct {
    // A text counts as too large only if it is a whole number throughout: "99999999999" with an
    // "x" behind it is reported as no whole number. 2147483647 is the last value taken and
    // 2147483648 the first one refused. Leading zeros are allowed, so "007" gives 7, but a sign or
    // an exponent is not.
    const char* stored;
    // The value read; 0: not taken (the default, with a line); -1: the
    // default, without one; -2: too large (the default, with a line).
    int taken;
    const char* read = nullptr;  // the text as read and named, when not as stored
  } cases[] = {
      {"0", 0},
      {"abc", 0},
      {"-1", 0},
      {"12x", 0},
      {"", 0},
      {" \t ", 0, ""},  // blanks around a value are no part of it
      {"+5", 0},
      {"1e3", 0},
      {"2147483648", -2},
      {"99999999999999999999", -2},
      {"99999999999x", 0},
      {"1", 1},
      {" 4500 ", 4500},
      {"\t45\t", 45},
      {"007", 7},
      {"600000", 600000},
      {"2147483647", 2147483647},
      {missing, -1},
  };
  for (const auto& k : keys) {
    for (const auto& c : cases) {
      const std::string shown = c.stored != nullptr ? c.stored : "<missing>";
      SCOPED_TRACE(std::string(k.key) + " " + shown);
      CloseConfig();
      std::filesystem::remove(iniPath);
      OpenConfig();
      if (c.stored != nullptr)
        config->SetToConfigFile("Settings", k.key, c.stored);
      // Drops the lines written while the file was opened and the key was stored, so that the
      // comparison below sees those of the three reads alone.
      TakeLog();
      const int expected = c.taken > 0 ? c.taken : k.dflt;
      // Three reads must give the same value but a single line between them; one line for each
      // read would make the log comparison fail.
      for (int read = 0; read < 3; ++read)
        EXPECT_EQ(((*config).*k.read)(), expected);
      // Builds the line as the fixture's observer records it, with the level and a colon in front.
      // For "abc" it begins "2:[CORE][CONFIG]Settings/login_timeout 'abc' is not a whole number".
      // A text made of blanks is named by what is left after trimming, so its quotes are empty.
      const std::string line = "2:[CORE][CONFIG]Settings/" + std::string(k.key) + " '" +
          (c.read != nullptr ? c.read : shown) + (c.taken == -2 ? k.tooLarge : k.told);
      const std::vector<std::string> expectedLog =
          c.taken == 0 || c.taken == -2 ? std::vector<std::string>{line} : std::vector<std::string>{};
      // Compares the whole log and not just the presence of the line, so a repeated or an
      // additional line fails as well.
      EXPECT_EQ(TakeLog(), expectedLog);
    }
  }

  // Told again once a text taken came in between; each key is told of on
  // its own.
  config->SetToConfigFile("Settings", "login_timeout", "0");
  // The order of the reads decides the counts. The login time-out is told of at its first read,
  // stays silent at the second, is taken as 5000, and is told of again when 0 returns: two lines.
  // The data time-out stays at 0 throughout and is told of once, which also shows that the 5000 of
  // the other key does not reset it.
  config->SetToConfigFile("Settings", "data_timeout", "0");
  EXPECT_EQ(config->GetLoginTimeout(), 3000);
  EXPECT_EQ(config->GetDataTimeout(), 30);
  EXPECT_EQ(config->GetLoginTimeout(), 3000);
  config->SetToConfigFile("Settings", "login_timeout", "5000");
  EXPECT_EQ(config->GetLoginTimeout(), 5000);
  EXPECT_EQ(config->GetDataTimeout(), 30);
  config->SetToConfigFile("Settings", "login_timeout", "0");
  EXPECT_EQ(config->GetLoginTimeout(), 3000);
  EXPECT_EQ(config->GetDataTimeout(), 30);
  int toldLogIn = 0, toldData = 0;
  for (const std::string& line : TakeLog()) {
    toldLogIn += line.find("login_timeout '0'") != std::string::npos;
    toldData += line.find("data_timeout '0'") != std::string::npos;
  }
  EXPECT_EQ(toldLogIn, 2);
  EXPECT_EQ(toldData, 1);
}

// A settings file saved with a UTF-8 byte-order mark before its first
// section (as several editors save it) keeps that section: whichever section
// comes first, its keys read; a setter's write keeps the mark.
TEST_F(ConfigFixture, AByteOrderMarkBeforeTheFirstSectionKeepsIt)
{
  const std::string bom = "\xEF\xBB\xBF";
  // Each of the two sections comes first once, with line feeds in one file and carriage returns
  // added in the other. A mark read as part of the first line would hide that section's header,
  // and its key would fall back to the default.
  const struct {
    const char* first;
    std::string text;
  } cases[] = {
      {"Settings", bom + "[Settings]\ntracelevel=16\n[Control]\nnubraListenPort=18009\n"},
      {"Control", bom + "[Control]\r\nnubraListenPort=18009\r\n[Settings]\r\ntracelevel=16\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    CloseConfig();
    WriteWhole(iniPath, c.text);
    OpenConfig();
    // Both numbers differ from the defaults 2 and 8009, so a section that was lost could not pass
    // unnoticed.
    EXPECT_EQ(config->GetTraceLevel(), 16);
    EXPECT_EQ(config->GetNubraListenPort(), 18009);
    config->SetEchoTail(512);
    // Closed first, so that the setter's write is complete in the file before its bytes are read.
    CloseConfig();
    const std::string written = ReadWhole(iniPath);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for a prefix: the mark, then the header of the first section, with nothing between
    // them.
    EXPECT_EQ(written.rfind(bom + "[" + c.first + "]", 0), 0u) << written;
    OpenConfig();
    EXPECT_EQ(config->GetEchoTail(), 512);
    EXPECT_EQ(config->GetNubraListenPort(), 18009);
  }
}

// Reads a file as a person might leave it. Each value differs from its default, so a key that was
// not recognised shows up as a wrong result.
TEST_F(ConfigFixture, HandWrittenIniWithBlankEndedKeysAndWordBooleans)
{
  CloseConfig();
  WriteWhole(iniPath,
             "[Audio Config]\n"
             "echoSupressActiveDb =-7\n"
             "noiseSuppressDb =-9\n"
             "noiseSuppressDb=-3\n"
             "echocancel=False\n"
             "agc=True\n"
             "\n"
             "[Settings]\n"
             "usetos=False\n"
             "TraceLevel=16\n"
             "recordsounddevice=Mic (2- USB).\n"
             "[General]\n"
             "username=anna\n"
             "[anna]\n"
             "ifb_onair=True\n"
             "autoAnswerContacts=5;7;\n");
  OpenConfig();
  EXPECT_EQ(config->GetEchoSuppressActiveDb(), -7);
  // The key stands in the file twice, once with a blank before the equals sign. Both spellings
  // name the same key, and the first one wins: -9 and not -3.
  EXPECT_EQ(config->GetNoiseSuppressDb(), -9);
  EXPECT_FALSE(config->IsEchoCancelEnabled());
  EXPECT_TRUE(config->IsAGCEnabled());
  EXPECT_FALSE(config->IsTosEnabled());
  EXPECT_EQ(config->GetTraceLevel(), 16);  // key names compare without regard to case
  EXPECT_EQ(config->GetSelectedRecorderSoundDevice(), "Mic (2- USB)");
  EXPECT_TRUE(config->GetOnAirStatus());
  // The semicolon at the end of "5;7;" adds no third contact. Read as an empty number it would be
  // contact 0, which the last check of this test rules out.
  EXPECT_EQ(S(config->GetAutoAnswerContacts()), "5,7");
  EXPECT_TRUE(config->IsAutoAnswerContact(7));
  EXPECT_FALSE(config->IsAutoAnswerContact(0));
}

}  // namespace
