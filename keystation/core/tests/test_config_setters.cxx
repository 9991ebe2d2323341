/*
 * Checks what the setters of the configuration write to the ini file, log, flag as changed and
 * refuse. A table of cases, matched by name with the setter rows of ConfigTables, drives the main
 * test: each case runs once with the value already in place and once with another, on a fresh file
 * both times. The later tests cover what a table row cannot show, such as clamping, exceptions,
 * callbacks, per-user sections and text that would break the ini format. Log lines and change
 * flags add up in the fixture, so tests drain or reset them before the step they judge.
 */
#include <keystation/configtables.h>

#include "configfixture.h"

#include <basekit/fcThrowable.h>
#include <ptlib/trace.h>

#include <functional>
#include <set>
#include <sys/stat.h>

namespace {

using namespace ConfigTables;
using C = PelmarinConfig;

// SetAt lengthens the array as needed, so an empty list gives an array of size 0.
PDWORDArray Ids(std::initializer_list<DWORD> ids)
{
  PDWORDArray array;
  PINDEX i = 0;
  for (DWORD id : ids)
    array.SetAt(i++, id);
  return array;
}

// One row of input for the table test. The name must match a setter row, since that row supplies
// the expected skip rule, log text and flags.
struct SetterCase {
  const char* name;
  std::function<void(C&)> same;  // writes the value the file already reads
  std::function<void(C&)> different;  // writes another value
  // Section and key belong to the write made by `different`, which need not be the key that `same`
  // touches. The section anna marks a per-user setting, for which the test sets that user name
  // first.
  const char* section;
  const char* key;
  const char* stored;  // text stored by `different`
};

// The `same` calls pass what an empty file reads as, for example 256 for the echo tail. The
// `different` calls often pick a value whose stored text shows a conversion: 2000 becomes 1024,
// the range 900 and 100 becomes 100-900, a loss protection level of 7 becomes 0, and device names
// gain a final dot.
std::vector<SetterCase> SetterCases()
{
  // Returns the Quintar part by value; writes made through this temporary still reach the file
  // that the config uses.
  auto qnt = [](C& c) { return c.GetQuintarConfig(); };
  return {
      {"SetTraceLevel", [](C& c) { c.SetTraceLevel(2); }, [](C& c) { c.SetTraceLevel(16); }, "Settings", "tracelevel",
       "16"},
      {"SelectPlayerSoundDevice", [](C& c) { c.SelectPlayerSoundDevice(""); },
       [](C& c) { c.SelectPlayerSoundDevice("Spk"); }, "Settings", "playsounddevice", "Spk."},
      {"SelectRecorderSoundDevice", [](C& c) { c.SelectRecorderSoundDevice(""); },
       [](C& c) { c.SelectRecorderSoundDevice("Mic"); }, "Settings", "recordsounddevice", "Mic."},
      {"SelectRingDevice", [](C& c) { c.SelectRingDevice(""); }, [](C& c) { c.SelectRingDevice("Bell", true); },
       "Settings", "prefringsounddevice", "Bell."},
      {"SetPlayerHandsFreeDevice", [](C& c) { c.SetPlayerHandsFreeDevice(""); },
       [](C& c) { c.SetPlayerHandsFreeDevice("HF"); }, "Settings", "handsfreeplaydevice", "HF."},
      {"SetRecorderHandsFreeDevice", [](C& c) { c.SetRecorderHandsFreeDevice(""); },
       [](C& c) { c.SetRecorderHandsFreeDevice("HM"); }, "Settings", "handsfreerecorddevice", "HM."},
      {"SetUseHandsFree", [](C& c) { c.SetUseHandsFree(false); }, [](C& c) { c.SetUseHandsFree(true); }, "Settings",
       "usehandsfree", "True"},
      {"SetSecondaryDeviceAvailable", [](C& c) { c.SetSecondaryDeviceAvailable(false); },
       [](C& c) { c.SetSecondaryDeviceAvailable(true); }, "Settings", "secondarydeviceavailable", "True"},
      {"SetVoipNetworkTimeout", [](C& c) { c.SetVoipNetworkTimeout(45); }, [](C& c) { c.SetVoipNetworkTimeout(60); },
       "Settings", "media_timeout", "60"},
      {"SetIniVersion", [](C& c) { c.SetIniVersion(""); }, [](C& c) { c.SetIniVersion("2.7.1.1_13537"); }, "Settings",
       "version", "2.7.1.1_13537"},
      {"SetEncryption", [](C& c) { c.SetEncryption(ENCRYPTION_AES); },
       [](C& c) { c.SetEncryption(ENCRYPTION_DISABLED); }, "Settings", "encryption", "Disabled"},
      {"SetLossProtectionLevel", [](C& c) { c.SetLossProtectionLevel(2); }, [](C& c) { c.SetLossProtectionLevel(7); },
       "Settings", "lossprotection", "0"},
      {"SetAutoLogin", [](C& c) { c.SetAutoLogin(true); }, [](C& c) { c.SetAutoLogin(false); }, "General", "autostart",
       "False"},
      {"SetUserName", [](C& c) { c.SetUserName(""); }, [](C& c) { c.SetUserName("bob"); }, "General", "username",
       "bob"},
      {"SetArchiveChat", [](C& c) { c.SetArchiveChat(true); }, [](C& c) { c.SetArchiveChat(false); }, "General",
       "archiveChat", "False"},
      {"SetAdvancedMode", [](C& c) { c.SetAdvancedMode(false); }, [](C& c) { c.SetAdvancedMode(true); }, "General",
       "AdvancedMode", "True"},
      {"SetSoundChannelBufferLevel", [](C& c) { c.SetSoundChannelBufferLevel(1); },
       [](C& c) { c.SetSoundChannelBufferLevel(2); }, "General", "scbuffer", "2"},
      {"SetCodecSimpleMode", [](C& c) { c.SetCodecSimpleMode(true); }, [](C& c) { c.SetCodecSimpleMode(false); },
       "General", "simpleaudioconfig", "False"},
      {"SetEchoTail", [](C& c) { c.SetEchoTail(256); }, [](C& c) { c.SetEchoTail(2000); }, "Audio Config", "echotail",
       "1024"},
      {"EnableEchoCancel", [](C& c) { c.EnableEchoCancel(true); }, [](C& c) { c.EnableEchoCancel(false); },
       "Audio Config", "echocancel", "False"},
      {"EnableNoiseFilter", [](C& c) { c.EnableNoiseFilter(true); }, [](C& c) { c.EnableNoiseFilter(false); },
       "Audio Config", "noisefilter", "False"},
      {"EnableAGC", [](C& c) { c.EnableAGC(false); }, [](C& c) { c.EnableAGC(true); }, "Audio Config", "agc", "True"},
      {"EnableVAD", [](C& c) { c.EnableVAD(true); }, [](C& c) { c.EnableVAD(false); }, "Audio Config", "vad", "False"},
      {"SetLocalOutputGain", [](C& c) { c.SetLocalOutputGain(10); }, [](C& c) { c.SetLocalOutputGain(5); },
       "Audio Config", "localoutputgain", "5"},
      {"SetLocalInputGain", [](C& c) { c.SetLocalInputGain(20); }, [](C& c) { c.SetLocalInputGain(7); }, "Audio Config",
       "localinputgain", "7"},
      {"SetLocalMute", [](C& c) { c.SetLocalMute(false, true); }, [](C& c) { c.SetLocalMute(true, false); },
       "Audio Config", "localoutputmute", "True"},
      {"SetJitterRange", [](C& c) { c.SetJitterRange(60, 800); }, [](C& c) { c.SetJitterRange(900, 100); },
       "Audio Config", "jitter", "100-900"},
      {"SetBandwidth", [](C& c) { c.SetBandwidth(0); }, [](C& c) { c.SetBandwidth(2); }, "Audio Config", "Bandwidth",
       "2"},
      {"SetCodecFrameSize", [](C& c) { c.SetCodecFrameSize(20); }, [](C& c) { c.SetCodecFrameSize(40); },
       "Audio Config", "framesize", "40"},
      {"SetCodec", [](C& c) { c.SetCodec("SpeexWide-9.80k"); }, [](C& c) { c.SetCodec("G.722-64.00k"); },
       "Audio Config", "codec", "G.722-64.00k"},
      {"SetCodecFamily", [](C& c) { c.SetCodecFamily("SpeexWide"); }, [](C& c) { c.SetCodecFamily("G.722"); },
       "Audio Config", "codecFamily", "G.722"},
      {"SetSilenceDetectMode", [](C& c) { c.SetSilenceDetectMode(SILENCE_DETECT_DISABLED); },
       [](C& c) { c.SetSilenceDetectMode(SILENCE_DETECT_ADAPTIVE); }, "Audio Config", "silenceDetect", "Adaptive"},
      {"EnableMediaIp", [](C& c) { c.EnableMediaIp(false); }, [](C& c) { c.EnableMediaIp(true); }, "Client Config",
       "usemediaip", "True"},
      {"SetLoginServer", [](C& c) { c.SetLoginServer("server.invalid:6001"); },
       [](C& c) { c.SetLoginServer(" a.example:7000 "); }, "Client Config", "loginserver", "a.example:7000"},
      {"SetMediaServer", [](C& c) { c.SetMediaServer("server.invalid:6001"); },
       [](C& c) { c.SetMediaServer("m.example:7000"); }, "Client Config", "mediaserver", "m.example:7000"},
      {"SetTalkLatchEnabled", [](C& c) { c.SetTalkLatchEnabled(true); }, [](C& c) { c.SetTalkLatchEnabled(false); },
       "Client Config", "talkLatchEnabled", "False"},
      {"SetAutoConnect", [](C& c) { c.SetAutoConnect(true); }, [](C& c) { c.SetAutoConnect(false); }, "Client Config",
       "autoconnect", "False"},
      {"SetProductUpdateVersion", [](C& c) { c.SetProductUpdateVersion(""); },
       [](C& c) { c.SetProductUpdateVersion("3.0"); }, "Client Config", "updateVersion", "3.0"},
      {"SetProductUpdateUrl", [](C& c) { c.SetProductUpdateUrl(""); },
       [](C& c) { c.SetProductUpdateUrl("http://u/x"); }, "Client Config", "updateURL", "http://u/x"},
      {"SetTrunkhostLastSelectedInputDevice", [](C& c) { c.SetTrunkhostLastSelectedInputDevice(""); },
       [](C& c) { c.SetTrunkhostLastSelectedInputDevice("in"); }, "trunkhost", "lastSelectedInputDevice", "in"},
      {"SetTrunkhostLastSelectedOutputDevice", [](C& c) { c.SetTrunkhostLastSelectedOutputDevice(""); },
       [](C& c) { c.SetTrunkhostLastSelectedOutputDevice("out"); }, "trunkhost", "lastSelectedOutputDevice", "out"},
      {"SetAutoAnswerMode", [](C& c) { c.SetAutoAnswerMode(AUTOANSWER_OFF); },
       [](C& c) { c.SetAutoAnswerMode(AUTOANSWER_ALL); }, "anna", "autoAnswerMode", "All"},
      {"SetAutoAnswerContacts", [](C& c) { c.SetAutoAnswerContacts(PDWORDArray()); },
       [](C& c) {
         // Each id is followed by a semicolon, the last one included, giving 5;7; for these two.
         c.SetAutoAnswerContacts(Ids({5, 7}));
       },
       "anna", "autoAnswerContacts", "5;7;"},
      {"SetOnlineUserStatus", [](C& c) { c.SetOnlineUserStatus(4); }, [](C& c) { c.SetOnlineUserStatus(3); }, "anna",
       "onlineuserstatus", "3"},
      {"SetDefaultIFBConf", [](C& c) { c.SetDefaultIFBConf(0); }, [](C& c) { c.SetDefaultIFBConf(4294967297ull); },
       "anna", "ifb_conf", "4294967297"},
      {"SetAutoJoinIFB", [](C& c) { c.SetAutoJoinIFB(false); }, [](C& c) { c.SetAutoJoinIFB(true); }, "anna",
       "ifb_autojoin", "True"},
      {"SetOnAirStatus", [](C& c) { c.SetOnAirStatus(false); }, [](C& c) { c.SetOnAirStatus(true); }, "anna",
       "ifb_onair", "True"},
      {"QuintarConfig::SetJitterRange", [=](C& c) { EXPECT_FALSE(qnt(c).SetJitterRange(60, 250)); },
       [=](C& c) { EXPECT_TRUE(qnt(c).SetJitterRange(100, 5000)); }, "Quintar Config", "jitter", "100-1000"},
      {"QuintarConfig::SetCodecFrameSize", [=](C& c) { EXPECT_FALSE(qnt(c).SetCodecFrameSize(16)); },
       [=](C& c) { EXPECT_TRUE(qnt(c).SetCodecFrameSize(24)); }, "Quintar Config", "frameSize", "24"},
      {"QuintarConfig::SetEncryption", [=](C& c) { EXPECT_FALSE(qnt(c).SetEncryption(ENCRYPTION_DISABLED)); },
       [=](C& c) { EXPECT_TRUE(qnt(c).SetEncryption(ENCRYPTION_AES)); }, "Quintar Config", "encryption", "AES"},
      {"QuintarConfig::SetLossProtectionLevel", [=](C& c) { EXPECT_FALSE(qnt(c).SetLossProtectionLevel(0)); },
       [=](C& c) { EXPECT_TRUE(qnt(c).SetLossProtectionLevel(3)); }, "Quintar Config", "lossProtectionLevel", "3"},
      {"QuintarConfig::SetSoundChannelBufferLevel", [=](C& c) { EXPECT_FALSE(qnt(c).SetSoundChannelBufferLevel(1)); },
       [=](C& c) { EXPECT_TRUE(qnt(c).SetSoundChannelBufferLevel(0)); }, "Quintar Config", "scbuffer", "0"},
      {"QuintarConfig::SetNetworkType", [=](C& c) { EXPECT_FALSE(qnt(c).SetNetworkType(NetworkType(3))); },
       [=](C& c) { EXPECT_TRUE(qnt(c).SetNetworkType(NetworkType(1))); }, "Quintar Config", "networktype", "1"},
  };
}

class SetterFixture : public ConfigFixture {
 protected:
  // Puts the config back to defaults by deleting the file between closing and reopening it. The
  // user name is set before the log is drained, so its line is not taken for one of the setter
  // under test.
  void Fresh(bool withUser)
  {
    CloseConfig();
    std::filesystem::remove(iniPath);
    OpenConfig();
    if (withUser)
      config->SetUserName("anna");
    TakeLog();
  }
  // Looks for a line that starts with level, colon and the row's text; what follows may carry the
  // values and is not compared. The search empties the log, so a second search after the same
  // setter call would find nothing.
  bool LoggedSetterLine(const Setter& row)
  {
    const std::string prefix = std::to_string(row.logLevel) + ":" + row.logText;
    for (const std::string& line : TakeLog())
      if (line.rfind(prefix, 0) == 0)
        return true;
    return false;
  }
};

// Takes the expected result from the setter table, so changing a row's skip rule, log level or
// flags there changes what this test demands.
TEST_F(SetterFixture, EverySetterFollowsItsSkipRuleAndFlags)
{
  std::set<std::string> tested;
  for (const SetterCase& c : SetterCases()) {
    const Setter& row = FindSetter(c.name);
    tested.insert(c.name);
    const bool perUser = std::string(c.section) == "anna";
    SCOPED_TRACE(c.name);

    // The value already in place.
    Fresh(perUser);
    c.same(*config);
    const bool logged = LoggedSetterLine(row);
    // Looks under the key of the setter row, not that of the case. For the ring device the case
    // names prefringsounddevice, but its `same` call leaves out the preferred argument and would
    // write ringsounddevice. UserSection stands for the section of the current user, here anna.
    const bool written =
        Stored(row.setting->section == UserSection ? "anna" : row.setting->section, row.setting->key) != "<missing>";
    // Yes returns before logging, AfterLog logs and then returns, and No writes even an equal
    // value.
    switch (row.skip) {
      case SkipRule::Yes:
        EXPECT_FALSE(logged);
        EXPECT_FALSE(written);
        break;
      case SkipRule::AfterLog:
        EXPECT_TRUE(logged);
        EXPECT_FALSE(written);
        break;
      case SkipRule::No:
        // A log level of 0 marks a setter that writes no line of its own.
        EXPECT_EQ(logged, row.logLevel != 0);
        EXPECT_TRUE(written);
        break;
    }
    // An unchanged value raises no flag unless the setter writes it anyway.
    EXPECT_EQ(Flags(), row.skip == SkipRule::No ? row.flags : 0);

    // Another value.
    Fresh(perUser);
    c.different(*config);
    EXPECT_EQ(LoggedSetterLine(row), row.logLevel != 0);
    EXPECT_EQ(Stored(c.section, c.key), c.stored);
    EXPECT_EQ(Flags(), row.flags);
    config->ResetConnectionConfigChanged();
    config->ResetQntConnectionConfigChanged();
    config->ResetSoundChannelConfigChanged();
    EXPECT_EQ(Flags(), 0);
  }
  // Catches a setter added to the table without a case here.
  for (const Setter& row : AllSetters())
    EXPECT_TRUE(tested.count(row.name)) << "no case for " << row.name;
}

// One setting drives two trace systems with different scales: 16 gives 16 in FCTrace but 15 in
// PTrace, and 0 must leave PTrace at 0 rather than go below it.
TEST_F(ConfigFixture, TraceLevelSetsBothTraces)
{
  config->SetTraceLevel(16);
  EXPECT_EQ(FCTrace::Instance().GetLevel(), 16u);
  EXPECT_EQ(PTrace::GetLevel(), 15u);
  config->SetTraceLevel(0);
  EXPECT_EQ(PTrace::GetLevel(), 0u);
}

TEST_F(ConfigFixture, ClampingAndComparisons)
{
  // The echo tail is held between 128 and 1024: 64 is raised, 2000 is cut.
  config->SetEchoTail(64);
  EXPECT_EQ(Stored("Audio Config", "echotail"), "128");
  config->SetEchoTail(2000);
  EXPECT_EQ(Stored("Audio Config", "echotail"), "1024");
  config->ResetSoundChannelConfigChanged();
  config->SetEchoTail(2000);  // compared before clamping: 2000 != 1024, so it writes again
  EXPECT_EQ(config->HasSoundChannelConfigChanged(), 1);

  // The upper limit depends on the owner: the same call stores 2000 here and 1000 in the Quintar
  // section.
  config->SetJitterRange(100, 5000);
  EXPECT_EQ(Stored("Audio Config", "jitter"), "100-2000");
  QuintarConfig quintar = config->GetQuintarConfig();
  EXPECT_TRUE(quintar.SetJitterRange(100, 5000));
  EXPECT_EQ(Stored("Quintar Config", "jitter"), "100-1000");
  // False means nothing was written, because 100-1000 is already the stored range.
  EXPECT_FALSE(quintar.SetJitterRange(100, 1000));

  // Hands-free reads false until a secondary device is present, so setting false always logs.
  config->SetUseHandsFree(true);
  EXPECT_EQ(Stored("Settings", "usehandsfree"), "True");
  EXPECT_FALSE(config->GetUseHandsFree());
  config->SetSecondaryDeviceAvailable(true);
  EXPECT_TRUE(config->GetUseHandsFree());

  config->SelectRingDevice("Speakers (3- USB)");
  // The dot is part of the stored text only; the getter removes it. The repeated call below
  // compares the plain name, finds it equal and stays silent.
  EXPECT_EQ(Stored("Settings", "ringsounddevice"), "Speakers (3- USB).");
  EXPECT_EQ(config->GetSelectedRingDevice(), "Speakers (3- USB)");
  TakeLog();
  config->SelectRingDevice("Speakers (3- USB)");
  EXPECT_TRUE(TakeLog().empty());

  config->SelectPlayerSoundDevice("A");
  TakeLog();
  // A real change leaves two lines: the old and new name at level 8, the setting at level 4.
  config->SelectPlayerSoundDevice("B");
  EXPECT_TRUE(Logged("8:[CORE][CONFIG]SelectPlayerSoundDevice(): Updating from 'A' to 'B'"));
  EXPECT_TRUE(Logged("4:[CORE][CONFIG]SelectPlayerSoundDevice:B,isPref=0"));
}

// A cast can hand an enumerated setter a number it has no text for. The setter then logs the raw
// number and throws before it stores anything or raises a flag, so the earlier setting stays in
// force.
TEST_F(ConfigFixture, UnsupportedEnumeratedValuesThrowAfterTheLogLine)
{
  const struct {
    std::function<void(C&)> call;
    const char* logLine;
    const char* text;
    const char *section, *key;
  } cases[] = {
      {[](C& c) { c.SetEncryption(EncryptionMode(2)); }, "4:[CORE][CONFIG]SetEncryption:2",
       "Encryption Mode not supported", "Settings", "encryption"},
      {[](C& c) { c.GetQuintarConfig().SetEncryption(EncryptionMode(5)); },
       "4:[CORE][CONFIG_QNT]SetEncryption: eMode=5", "Encryption Mode not supported", "Quintar Config", "encryption"},
      {[](C& c) { c.SetSilenceDetectMode(SilenceDetectMode(3)); }, "4:[CORE][CONFIG]SetSilenceDetectMode:3",
       "Silence Detect Mode not supported", "Audio Config", "silenceDetect"},
      {[](C& c) { c.SetAutoAnswerMode(AutoAnswerMode(-1)); }, "4:[CORE][CONFIG]SetAutoAnswerMode:-1",
       "AutoAnswer Mode unknown", "anna", "autoAnswerMode"},
  };
  // Without a user name the auto answer mode would have no section to go to, and finding no entry
  // under anna would prove nothing.
  config->SetUserName("anna");
  for (const auto& c : cases) {
    TakeLog();
    try {
      c.call(*config);
      ADD_FAILURE() << "no exception for " << c.logLine;
    } catch (const FCInvalidParameter& e) {
      EXPECT_EQ(e.GetThrowId(), 10);
      EXPECT_EQ(e.GetAdditionalText(), c.text);
    }
    EXPECT_TRUE(Logged(c.logLine)) << c.logLine;
    EXPECT_EQ(Stored(c.section, c.key), "<missing>");
    EXPECT_EQ(Flags(), 0);
  }
}

struct RecordingUpdater : CSoundChannelBufferUpdater {
  void UpdateIVRSoundChannelBuffer() override { ++ivr; }
  void UpdateQntSoundChannelBuffer() override { ++qnt; }
  int ivr = 0, qnt = 0;
};

TEST_F(ConfigFixture, BufferLevelSettersAskTheCoreToReapplySizes)
{
  RecordingUpdater updater;
  config->SetSoundChannelBufferLevel(2);  // no updater yet: nothing to call
  config->SetSoundChannelBufferUpdater(&updater);
  // Level 2 is already stored, so the setter skips and the count stays 0.
  config->SetSoundChannelBufferLevel(2);
  EXPECT_EQ(updater.ivr, 0);
  config->SetSoundChannelBufferLevel(0);
  EXPECT_EQ(updater.ivr, 1);
  // Level 1 is what an empty file reads as, so this call does nothing and the count of 1 comes
  // from the next one.
  EXPECT_FALSE(config->GetQuintarConfig().SetSoundChannelBufferLevel(1));
  EXPECT_TRUE(config->GetQuintarConfig().SetSoundChannelBufferLevel(2));
  EXPECT_EQ(updater.qnt, 1);
  // The updater is a local object, so the config must let go of it before it is destroyed.
  config->SetSoundChannelBufferUpdater(nullptr);
}

// Turning automatic connection off deletes the stored password along with a leftover temporary
// file beside it; turning it on leaves the password alone.
TEST_F(ConfigFixture, AutoConnectOffRemovesThePasswordFile)
{
  config->SetPassword("secret");
  const std::string path(config->GetPasswordFilePath());
  ASSERT_TRUE(std::filesystem::exists(path));
  config->SetAutoConnect(true);
  EXPECT_TRUE(std::filesystem::exists(path));
  WriteWhole(path + ".tmp", "stray");
  config->SetAutoConnect(false);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  config->SetAutoConnect(false);  // a missing file is no error
  EXPECT_EQ(Stored("Client Config", "autoconnect"), "False");
}

TEST_F(ConfigFixture, PerUserSectionNeedsAUsableUserName)
{
  // No user name: per-user setters write nothing, getters give defaults.
  config->SetOnlineUserStatus(3);
  config->SetOnAirStatus(true);
  EXPECT_EQ(config->GetOnlineUserStatus(), 4);
  EXPECT_FALSE(config->GetOnAirStatus());
  EXPECT_EQ(config->GetUserSectionName(), "");
  // Searches the whole file, since a write with an empty user name could land under any header.
  EXPECT_EQ(ReadWhole(iniPath).find("onlineuserstatus"), std::string::npos);

  config->SetUserName("anna");
  config->SetOnlineUserStatus(3);
  EXPECT_EQ(config->GetOnlineUserStatus(), 3);
  EXPECT_EQ(Stored("anna", "onlineuserstatus"), "3");
  config->SetUserName("bob");
  EXPECT_EQ(config->GetOnlineUserStatus(), 4);  // each user has a section of its own

  // A name that cannot be a section name has no section.
  config->SetUserName("x]y");
  EXPECT_EQ(config->GetUserSectionName(), "");
  config->SetOnAirStatus(true);
  EXPECT_FALSE(config->GetOnAirStatus());
}

// Some text changes the structure of an ini file when written as it is: a line break in a user
// name could start a [Settings] header followed by tracelevel=255. Such a write must be dropped
// whole, so that the getters give their defaults and not a shortened or altered text.
TEST_F(ConfigFixture, LineBreaksAndBracketsCannotInjectIniLines)
{
  config->SetUserName("eve\n[Settings]\ntracelevel=255");
  config->SetLoginServer("host:1\r\n[General]\nusername=mallory");
  config->SetToConfigFile("Settings]\n[Evil", "k", "v");
  config->SetToConfigFile("Settings", "k\nx", "v");
  // A key with an equals sign would read back as key k with value x=v.
  config->SetToConfigFile("Settings", "k=x", "v");
  config->SetToConfigFile("Settings", "mosid", "a\nb=c");
  config->SetToConfigFile("Settings", " [Evil2]", "v");  // a header once the line is read back
  config->SelectPlayerSoundDevice("Spk\n[X]");
  // Opens the file again, so that the checks judge what a later start would find and not what is
  // held in memory.
  OpenConfig();
  EXPECT_EQ(config->GetUserName(), "");
  EXPECT_EQ(config->GetTraceLevel(), 2);
  EXPECT_EQ(config->GetLoginServer(), "server.invalid:6001");
  EXPECT_EQ(config->GetMosID(), "mvr.sonvera.mos.1");
  EXPECT_EQ(config->GetSelectedPlayerSoundDevice(), "");
  const std::string ini = ReadWhole(iniPath);
  EXPECT_EQ(ini.find("Evil"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("mallory"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("[X]"), std::string::npos) << ini;
}

TEST_F(ConfigFixture, SecretsAreNotLogged)
{
  config->SetToConfigFile("Advanced", "passwordFileKey", "0123456789abcdef");
  config->SetPassword("hunter2-secret");
  for (const std::string& line : TakeLog()) {
    EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
    // Only the beginning of the password is searched for, so a shortened copy would be found too.
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
  // Shows that the password was really stored; a refused one would be missing from the log as
  // well.
  EXPECT_EQ(config->GetPassword(), "hunter2-secret");
}

}  // namespace
