// The configuration-string pair over a real ini file in a temporary folder,
// with the process's event manager delivering what it posts.
#include <trunkhost/globalConfiguration.h>
#include <trunkhost/trunkhostConfig.h>

#include <basekit/fcEvent.h>

#include <ptlib/config.h>
#include <ptlib/tsamutex.h>

#include <testsupport/soapPeers.h>
#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace Global = TrunkhostGlobalConfiguration;

// Records the events of the configuration class that reach the handler.
struct EventLog {
  TsaMutex lock;
  std::vector<int> subclasses TSA_GUARDED_BY(lock);

  static void Handler(void* self, fcEvent& event)
  {
    auto* log = static_cast<EventLog*>(self);
    TsaLockGuard guard(log->lock);
    log->subclasses.push_back(event.GetSubClass());
  }
  size_t Count()
  {
    TsaLockGuard guard(lock);
    return subclasses.size();
  }
  std::vector<int> Seen()
  {
    TsaLockGuard guard(lock);
    return subclasses;
  }
};

// The lines of a captured log that do not begin as the logger begins each
// record (its date and time), the mark of a new capture aside.
std::string LinesNotTheLoggers(const std::string& text)
{
  static const std::regex record(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (TID|ThreadID)=0x[0-9a-f]{8}[ \t])");
  std::string others;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(at, end - at);
    if (!line.empty() && line != "----------->Log Reinitialized Here<-----------" && !std::regex_search(line, record))
      others += line + "\n";
    at = end + 1;
  }
  return others;
}

class GlobalConfigurationTest : public testing::Test {
 protected:
  void SetUp() override
  {
    OpenFile();
    ASSERT_TRUE(
        fcEventManager::Instance().RegisterEvent(Global::kEventId, Global::kEventClass, &EventLog::Handler, &m_events));
  }
  void TearDown() override
  {
    fcEventManager::Instance().DeregisterEvent(Global::kEventId, Global::kEventClass, &EventLog::Handler);
    TrunkhostConfig::Instance().Attach(nullptr);
  }
  // A fresh settings file.
  void OpenFile()
  {
    TrunkhostConfig::Instance().Attach(nullptr);
    testsupport::TempFolder::Write(Path(), "[Audio]\ncodec=64\n[Control]\nnubraAccessToken=OLDSECRET1\n");
    m_file = std::make_unique<PConfig>(PString(Path()), PString("Settings"));
    TrunkhostConfig::Instance().Attach(m_file.get());
  }
  std::string Path() const { return m_dir.File("trunkhost.ini"); }
  // What a fresh process would read from the file.
  std::string Stored(const char* section, const char* key) const
  {
    PConfig fresh(PString(Path()), PString("Settings"));
    return std::string(fresh.GetString(section, key, "(none)"));
  }

  testsupport::TempFolder m_dir;
  std::unique_ptr<PConfig> m_file;
  EventLog m_events;
};

TEST_F(GlobalConfigurationTest, StringsAreAppliedAndEveryOnePostsTheEvent)
{
  const struct {
    const char* text;
    bool parsed;
    const char* codec;  // Audio/codec afterwards
    const char* frames;  // Audio/codecFrameDuration afterwards
  } cases[] = {
      {"Audio|codec=32,codecFrameDuration=10", true, "32", "10"},
      {" Audio : codec ~ 512 ", true, "512", "(none)"},
      {"Audio|codec=256;Broken;Audio|codecFrameDuration=40", false, "256", "40"},
      {"Audio|codec=,codecFrameDuration=30", false, "64", "30"},
      {"other#Audio|codec=32", false, "64", "(none)"},
      {"Audio|codec=64", true, "64", "(none)"},  // already set: no failure
      {"Sec]x|k=v;Audio|codec=32", false, "32", "(none)"},  // a section name the file refuses
      {"Control|nubraListenPort=70000;Audio|codec=32", false, "32", "(none)"},
      {"Connection|ivpBaseListenPort=6001x,x=1;Audio|codecFrameDuration=10", false, "64", "10"},
      {"control|NUBRALISTENPORT=-1", false, "64", "(none)"},  // names compare ignoring case
      {"Control|nubraListenPort=0;Connection|ivpBaseListenPort=65535", true, "64", "(none)"},
      {"", true, "64", "(none)"},
      {nullptr, true, "64", "(none)"},
  };
  size_t posted = 0;
  for (const auto& c : cases) {
    OpenFile();
    EXPECT_EQ(Global::Set(c.text), c.parsed) << (c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(Stored("Audio", "codec"), c.codec) << (c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(Stored("Audio", "codecFrameDuration"), c.frames) << (c.text != nullptr ? c.text : "(null)");
    ++posted;
    ASSERT_TRUE(testsupport::WaitFor([&] { return m_events.Count() >= posted; }))
        << "no event for " << (c.text != nullptr ? c.text : "(null)");
  }
  for (int subclass : m_events.Seen())
    EXPECT_EQ(subclass, Global::kEventSubclass);
}

// A port setting the program would refuse at start is not stored; the
// file keeps what it held.
TEST_F(GlobalConfigurationTest, RefusedPortsLeaveTheFileAsItWas)
{
  for (const char* text : {"Control|nubraListenPort=70000", "Connection|ivpBaseListenPort=abc",
                           "Control|nubraListenPort=65536", "Connection|ivpBaseListenPort=123456"}) {
    OpenFile();
    const std::string before = testsupport::TempFolder::Read(Path());
    EXPECT_FALSE(Global::Set(text)) << text;
    EXPECT_EQ(testsupport::TempFolder::Read(Path()), before) << text;
  }
}

// Without a settings file nothing is stored, and the string says so.
TEST_F(GlobalConfigurationTest, WithoutAFileNothingIsStoredAndTheAnswerSaysSo)
{
  TrunkhostConfig::Instance().Attach(nullptr);
  EXPECT_FALSE(Global::Set("Connection|encryption=1"));
  std::string value = "stale";
  EXPECT_FALSE(Global::Get("Connection:encryption", value));
  EXPECT_EQ(value, "");
  EXPECT_TRUE(Global::Set("helper#Audio|in_x=1")) << "helper values are never kept, with or without a file";
  EXPECT_EQ(TrunkhostConfig::Instance().SetEncryption(1), 0) << "a setter that stored nothing says so";
  EXPECT_EQ(TrunkhostConfig::Instance().SetCodecSamplingRate(12345), 0);
  EXPECT_EQ(TrunkhostConfig::Instance().SetNoiseFilter(1), 0);
  EXPECT_EQ(TrunkhostConfig::Instance().SetJitterBufferParameters(1, 2, 3, 4, 0), 0);
}

// A settings file that cannot be written, whoever runs the test (CI runs as
// root, for whom a read-only mode changes nothing): its folder is replaced
// by a plain file while it is open, so every write fails with ENOTDIR. The
// string answers false with one level-2 line naming the file, the reason
// and each value; nothing reads back that the file does not hold, the
// setters say kNotStored, and the port line of a stored port is not logged.
// Once the folder is back the file holds what it held.
TEST_F(GlobalConfigurationTest, AFileThatCannotBeWrittenKeepsWhatItHolds)
{
  const std::string folder = m_dir.File("settings");
  const std::string moved = m_dir.File("settings.away");
  const std::string path = folder + "/trunkhost.ini";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string ini = "[Audio]\njbMinimumJitter=10\n[Control]\nnubraListenPort=18009\n";
  ASSERT_TRUE(testsupport::TempFolder::Write(path, ini));
  TrunkhostConfig::Instance().Attach(nullptr);
  auto file = std::make_unique<PConfig>(PString(path), PString("Settings"));
  TrunkhostConfig& config = TrunkhostConfig::Instance();
  config.Attach(file.get());
  ASSERT_EQ(config.GetJbMinimumJitter(), 10);

  ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(testsupport::TempFolder::Write(folder, "not a folder"));
  testsupport::LogCapture log;
  EXPECT_FALSE(Global::Set("Settings|ro=1;Audio|codec=32,jbMinimumJitter=45;Control|nubraListenPort=23051"));
  std::string value = "stale";
  EXPECT_FALSE(Global::Get("Settings:ro", value));
  EXPECT_EQ(value, "");
  EXPECT_EQ(config.SetJitterBufferParameters(45, 50, 200, 300, 1), TrunkhostConfig::kNotStored);
  EXPECT_EQ(config.SetCodec(32), TrunkhostConfig::kNotStored);
  EXPECT_EQ(config.SetNoiseFilter(1), TrunkhostConfig::kNotStored);
  EXPECT_EQ(config.SetMasterUserName("Master"), TrunkhostConfig::kNotStored);
  EXPECT_EQ(config.GetJbMinimumJitter(), 0) << "what the file holds now: nothing can be read";
  EXPECT_EQ(config.GetCodec(), 64);
  EXPECT_EQ(std::string(config.GetMasterUserName()), "");
  EXPECT_NE(config.WhyNotStored().find("the settings file " + path + " could not be written"), std::string::npos)
      << config.WhyNotStored();

  ASSERT_EQ(::unlink(folder.c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), folder.c_str()), 0);
  EXPECT_EQ(testsupport::TempFolder::Read(path), ini);
  EXPECT_EQ(config.GetJbMinimumJitter(), 10);
  EXPECT_EQ(config.GetNubraListenPort(), 18009);
  EXPECT_FALSE(Global::Get("Settings:ro", value));

  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  const std::string text = log.Text();
  EXPECT_EQ(log.Count("SetGlobalConfiguration() not stored ("), 1) << text;
  EXPECT_NE(text.find("Trace:2\tGeneral SetGlobalConfiguration() not stored ("), std::string::npos) << "level 2";
  EXPECT_NE(text.find("SetGlobalConfiguration() not stored (Settings|ro, Audio|codec, Audio|jbMinimumJitter, "
                      "Control|nubraListenPort): the settings file " +
                      path + " could not be written: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Not a directory"), std::string::npos) << text;
  EXPECT_EQ(text.find("is now 23051"), std::string::npos) << "a port not stored is not announced";
  config.Attach(nullptr);
}

// A port setting stored is announced at level 2: it takes effect at the
// next start, and a controlling panel needs the same control port.
TEST_F(GlobalConfigurationTest, AStoredPortSaysWhenItTakesEffect)
{
  testsupport::LogCapture log;
  EXPECT_TRUE(Global::Set("Control|nubraListenPort=23051;Connection|ivpBaseListenPort=16001"));
  EXPECT_TRUE(Global::Set("Control|nubraListenPort=23051"));  // already set: not announced again
  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  EXPECT_EQ(log.Count("SetGlobalConfiguration() Control|nubraListenPort is now 23051: the interface-control service "
                      "moves to it at the trunk host's next start; a panel controlling this trunk host needs the "
                      "same port ([Control] nubraListenPort of its softpanel.ini)"),
            1)
      << log.Text();
  EXPECT_EQ(log.Count("SetGlobalConfiguration() Connection|ivpBaseListenPort is now 16001: the calls move to it at "
                      "the trunk host's next start"),
            1)
      << log.Text();
}

// The parser removes blanks, tabs, CRs and LFs wherever they stand and
// compares names ignoring case, so each of these forms reaches a secret's
// key (stored under it, or taken in the helper context). Its value reaches
// no log line at any level, the string's own line included; and pieces
// that do not parse, or that hold a value separator in a name, keep a
// secret they hold out of the log too. Every line the string writes stays
// one line.
TEST_F(GlobalConfigurationTest, NoFormOfASecretsKeyThatTheParserFoldsLogsItsValue)
{
  const struct {
    const char* text;
    const char* secret;
    const char* key;  // [Connection] or [Control] key it is stored under; null: not stored
    const char* section;
    const char* logged = nullptr;  // a line that shows the value masked
  } cases[] = {
      {"Connection|noLogin MediaKey=SECRETA1", "SECRETA1", "noLoginMediaKey", "Connection",
       "configString=Connection|noLogin MediaKey=***"},
      {"Connection|noLoginMedia\tKey=SECRETA2", "SECRETA2", "noLoginMediaKey", "Connection",
       "calling SetString( section=Connection, key=noLoginMediaKey, oldValue =, newValue=*** )"},
      {"Connection|noLoginMedia\nKey=SECRETA3", "SECRETA3", "noLoginMediaKey", "Connection"},
      {"Connection|noLoginMedia\r\nKey~SECRETA4", "SECRETA4", "noLoginMediaKey", "Connection"},
      {"Connection|noLoginMedia\rKey = SECRET A5", "SECRETA5", "noLoginMediaKey", "Connection"},
      {"Control|nubraConnection Token=SECRETB1", "SECRETB1", "nubraConnectionToken", "Control"},
      {"Connection|ivpCandidate\tKey=SECRETB2", "SECRETB2", "ivpCandidateKey", "Connection"},
      {" Con trol : NUBRA access\tTOKEN ~ SECRETB3", "SECRETB3", "nubraAccessToken", "Control"},
      {"Connection||log\r\nin\tSalt==SECRETB4", "SECRETB4", "loginSalt", "Connection"},
      {"Audio|codec=32,\r\n\tlogin Salt=SECRETB5;Connection|encryption=0,login Salt=SECRETB6", "SECRETB6", "loginSalt",
       "Connection"},
      {"Audio|codec=32,\r\n\tlogin Salt=SECRETB5;Connection|encryption=0,login Salt=SECRETB6", "SECRETB5", nullptr,
       nullptr},
      {"helper#Control|nubraAccessToken=SECRETC3", "SECRETC3", nullptr, nullptr,
       "Setting (key=nubraAccessToken to value=*** in helper context"},
      {"helper@Control:nubra Access\tToken~SECRETC4", "SECRETC4", nullptr, nullptr},
      {"helper#in_x|nubraconnectiontoken=SECRETC5", "SECRETC5", nullptr, nullptr},
      // Pieces that do not parse, or names holding a value separator.
      {"Control|nubraAccessToken=SECRETD1|x", "SECRETD1", nullptr, nullptr},
      {"Control|nubraAccessToken=SECRETD2=x", "SECRETD2", nullptr, nullptr},
      {"Control|nubraAccessToken=SECRETD3~x", "SECRETD3", nullptr, nullptr},
      {"Control:nubraAccessToken=SECRETD4|k=v", "SECRETD4", nullptr, nullptr},
      {"other#Control|nubraAccessToken=SECRETD5", "SECRETD5", nullptr, nullptr},
      {"Control|#nubraAccessToken=SECRETD6", "SECRETD6", nullptr, nullptr},
      {"Control|x~nubraAccessToken~SECRETD7=v", "SECRETD7", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    OpenFile();
    testsupport::LogCapture log;
    Global::Set(c.text);
    if (c.key != nullptr) {
      EXPECT_EQ(Stored(c.section, c.key), c.secret) << c.text;
      EXPECT_TRUE(TrunkhostConfig::IsSecretKey(c.section, c.key)) << c.text;
    }
    ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
    const std::string text = log.Text();
    EXPECT_EQ(text.find(c.secret), std::string::npos) << c.text << "\n" << text;
    EXPECT_EQ(log.Count("configString="), 1) << c.text << "\n" << text;
    EXPECT_EQ(TrunkhostConfig::RedactConfigurationString(c.text).find(c.secret), std::string::npos) << c.text;
    EXPECT_EQ(LinesNotTheLoggers(text), "") << c.text;
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(c.logged), 1) << c.text << "\n" << text;
    }
  }
  // The line writes the string as it came, with its controls escaped and
  // only the secret values masked.
  testsupport::LogCapture log;
  EXPECT_TRUE(Global::Set("Audio|codec = 32 ,\r\n\tlogin Salt=SECRETE1 ;Audio|codecFrameDuration=10"));
  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  EXPECT_EQ(log.Count("TrunkhostManager::SetGlobalConfiguration(char*) configString=Audio|codec = 32 ,\\r\\n\\tlogin "
                      "Salt=***;Audio|codecFrameDuration=10"),
            1)
      << log.Text();
}

// Texts a configuration string carries reach the log with their controls
// escaped: a string cannot write a line that looks like the program's own.
TEST_F(GlobalConfigurationTest, ControlsInAStringAreWrittenEscaped)
{
  testsupport::LogCapture log;
  const std::string forged = "2026/12/18 08:00:00.000 ThreadID=0x00000001\ttrunkhostMain.cxx(311)\tTrace:2\tFORGED";
  // Blanks go before parsing, so the forgery rides in other controls too.
  Global::Set(("E(Settings|inj=1\n" + forged + ")").c_str());
  Global::Set("Audio|\x1b[2Kname\x01=v\x7f,k=\x1b[1A");
  std::string value;
  Global::Get("Audio:\x1b[2K\r\nFORGED", value);
  ASSERT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  const std::string text = log.Text();
  EXPECT_EQ(LinesNotTheLoggers(text), "");
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x01'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x7f'), std::string::npos) << text;
  EXPECT_EQ(text.find("\nFORGED"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n2026/12/18 08:00:00.000 ThreadID=0x00000001"), std::string::npos) << text;
  EXPECT_NE(text.find("configString=E(Settings|inj=1\\n2026/12/18 08:00:00.000 ThreadID=0x00000001\\ttrunkhostMain"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("calling SetString( section=Audio, key=\\x1b[2Kname\\x01, oldValue =, newValue=v\\x7f )"),
            std::string::npos)
      << text;
}

TEST_F(GlobalConfigurationTest, SecretsAreNeitherLoggedNorReturned)
{
  testsupport::LogCapture log;
  EXPECT_TRUE(Global::Set("Control|nubraAccessToken=NEWSECRET2,nubraConnectionToken~NEWSECRET3;Audio|codec=32"));
  EXPECT_EQ(Stored("Control", "nubraAccessToken"), "NEWSECRET2");
  std::string value = "stale";
  EXPECT_FALSE(Global::Get("Control:nubraAccessToken", value));
  EXPECT_EQ(value, "");
  EXPECT_TRUE(Global::Get(" Audio : codec ", value));
  EXPECT_EQ(value, "32");
  EXPECT_FALSE(Global::Get("Audio|codec", value));
  EXPECT_EQ(value, "");

  const std::string text = log.Text();
  EXPECT_NE(text.find("TrunkhostManager::SetGlobalConfiguration(char*) configString=Control|nubraAccessToken=***"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("TrunkhostManager::GetGlobalConfiguration(char*) config_key= Audio : codec "), std::string::npos);
  for (const char* secret : {"OLDSECRET1", "NEWSECRET2", "NEWSECRET3"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
