// PConfig on real ini files in a private temporary folder.
#include <ptlib/config.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class PtlibConfig : public ::testing::Test {
 protected:
  void SetUp() override
  {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ptlib_config_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    dir = buf.data();
    path = dir + "/test.ini";
  }
  void TearDown() override
  {
    for (const std::string& name : Entries())
      ::unlink((dir + "/" + name).c_str());
    ::rmdir(dir.c_str());
  }
  std::vector<std::string> Entries() const
  {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
          names.push_back(e->d_name);
      ::closedir(d);
    }
    return names;
  }
  std::string ReadFile() const
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void WriteFile(const std::string& text) const
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  bool Exists() const { return ::access(path.c_str(), F_OK) == 0; }

  std::string dir;
  std::string path;
};

}  // namespace

TEST_F(PtlibConfig, RoundTripAcrossTwoObjectsAndDefaultsAreNotWritten)
{
  PConfig a(PString(path), PString("Settings"));
  EXPECT_EQ(a.GetString("name", "dflt"), "dflt");
  EXPECT_EQ(a.GetInteger("count", 7), 7);
  EXPECT_TRUE(a.GetBoolean("flag", true));
  EXPECT_DOUBLE_EQ(a.GetReal("ratio", 1.5), 1.5);
  EXPECT_FALSE(a.HasKey("name"));
  EXPECT_FALSE(Exists()) << "reading defaults must not write";

  a.SetString("name", "Alice Smith");
  a.SetInteger("count", -42);
  a.SetBoolean("flag", false);
  a.SetReal("ratio", 0.1);
  a.SetInt64("big", 1LL << 40);
  a.SetString("Audio Config", "device", "null");

  PConfig b(PString(path), "Audio Config");
  EXPECT_EQ(b.GetString("device"), "null");
  EXPECT_EQ(b.GetString("Settings", "name", ""), "Alice Smith");
  EXPECT_EQ(b.GetInteger("Settings", "count", 0), -42);
  EXPECT_FALSE(b.GetBoolean("Settings", "flag", true));
  EXPECT_DOUBLE_EQ(b.GetReal("Settings", "ratio", 0), 0.1);
  EXPECT_EQ(b.GetInt64("Settings", "big", 0), 1LL << 40);
  b.SetDefaultSection("settings");  // section names ignore case
  EXPECT_EQ(b.GetString("NAME"), "Alice Smith");

  EXPECT_EQ(ReadFile(),
            "[Settings]\nname=Alice Smith\ncount=-42\nflag=False\nratio=0.1\nbig=1099511627776\n\n"
            "[Audio Config]\ndevice=null\n");

  // Every write was stored at once, with no temporary file left behind.
  EXPECT_EQ(Entries(), std::vector<std::string>{"test.ini"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  PStringArray sections = a.GetSections();
  ASSERT_EQ(sections.GetSize(), 2);
  EXPECT_EQ(sections[1], "Audio Config");
  EXPECT_EQ(a.GetKeys().GetSize(), 5);
  a.DeleteKey("count");
  EXPECT_FALSE(b.HasKey("Settings", "count"));
  a.DeleteSection("Audio Config");
  EXPECT_EQ(b.GetSections().GetSize(), 1);
  EXPECT_EQ(ReadFile(), "[Settings]\nname=Alice Smith\nflag=False\nratio=0.1\nbig=1099511627776\n\n");
}

TEST_F(PtlibConfig, WindowsFileWithCommentsTrailingBlanksAndNonNumbers)
{
  ::chmod(dir.c_str(), 0755);
  WriteFile(
      "; written on Windows\r\n[Settings]\r\nkey=value\r\nnum=abc\r\n# note\r\n\r\n"
      "[Other]\r\nx =1\r\nx=2\r\njunk line\r\n");
  ::chmod(path.c_str(), 0644);
  PConfig cfg(PString(path), PString("Settings"));
  EXPECT_EQ(cfg.GetString("key"), "value");
  EXPECT_EQ(cfg.GetInteger("num", 9), 0);  // present but not a number
  EXPECT_DOUBLE_EQ(cfg.GetReal("num", 9), 0);
  EXPECT_EQ(cfg.GetString("Other", "x ", ""), "1");  // key with a trailing blank
  EXPECT_EQ(cfg.GetString("Other", "X", ""), "2");
  PStringArray keys = cfg.GetKeys("Other");
  ASSERT_EQ(keys.GetSize(), 2);
  EXPECT_EQ(keys[0], "x ");

  cfg.SetString("Other", "y ", "trailing");
  cfg.SetString("key", "changed");
  EXPECT_EQ(ReadFile(),
            "; written on Windows\r\n[Settings]\r\nkey=changed\r\nnum=abc\r\n# note\r\n\r\n"
            "[Other]\r\nx =1\r\nx=2\r\ny =trailing\r\njunk line\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "an existing file keeps its mode";

  // A change made behind our back is seen on the next access.
  WriteFile("[Settings]\nkey=external value\n");
  EXPECT_EQ(cfg.GetString("key"), "external value");
}

TEST_F(PtlibConfig, BooleanForms)
{
  struct {
    const char* stored;
    bool dflt;
    bool expected;
  } cases[] = {
      {"True", false, true}, {"true", false, true}, {"T", false, true},    {"yes", false, true},   {"Y", false, true},
      {"1", false, true},    {"-3", false, true},   {"2abc", false, true}, {"False", true, false}, {"no", true, false},
      {"0", true, false},    {"N", true, false},    {"x", true, false},    {"", true, true},       {"", false, false},
  };
  PConfig cfg(path.c_str(), "B");
  for (auto& c : cases) {
    cfg.SetString("v", c.stored);
    EXPECT_EQ(cfg.GetBoolean("v", c.dflt), c.expected) << '"' << c.stored << '"';
  }
  cfg.SetBoolean("w", true);
  EXPECT_EQ(cfg.GetString("w"), "True");
  cfg.SetBoolean("w", false);
  EXPECT_EQ(cfg.GetString("w"), "False");
  // (section, "key") is the section form.
  cfg.SetBoolean("Other", "k", true);
  EXPECT_TRUE(cfg.GetBoolean("Other", "k"));
}

TEST_F(PtlibConfig, LineBreaksAndReservedCharactersCannotInjectLines)
{
  PConfig cfg(PString(path), PString("Settings"));
  cfg.SetString("safe", "1");
  const std::string before = ReadFile();
  struct {
    const char* section;
    const char* key;
    const char* value;
  } attempts[] = {
      {"Settings", "k", "a\nadmin=1"}, {"Settings", "k", "a\r[Evil]"}, {"Settings", "k\n[Evil]\nx", "1"},
      {"Settings", "a=b", "1"},        {"Settings", "[Evil]", "1"},    {"Settings", " ;comment", "1"},
      {"Settings", "", "1"},           {"Evil]\n[Settings", "k", "1"}, {"Sec]x", "k", "1"},
      {"Sec\r\n", "k", "1"},
  };
  for (auto& a : attempts) {
    cfg.SetString(a.section, a.key, a.value);
    EXPECT_EQ(ReadFile(), before) << a.section << " / " << a.key;
  }
  EXPECT_EQ(cfg.GetSections().GetSize(), 1);
  EXPECT_FALSE(PConfig::IsValidValue("a\nb"));
  EXPECT_TRUE(PConfig::IsValidKey("key "));
  EXPECT_TRUE(PConfig::IsValidSection("Quintar Config"));
}

TEST_F(PtlibConfig, ConcurrentWritersFromFourThreadsLoseNothing)
{
  constexpr int kThreads = 4;
  constexpr int kKeys = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      PConfig cfg(PString(path), PString("Settings"));  // one object per thread, same file
      for (int i = 0; i < kKeys; ++i) {
        cfg.SetInteger(psprintf("t%d_%d", t, i), i);
        cfg.SetInteger("shared", t);
        (void)cfg.GetInteger("shared", -1);
      }
    });
  }
  for (auto& th : threads)
    th.join();

  EXPECT_EQ(Entries(), std::vector<std::string>{"test.ini"});
  // Parse the file text itself: every key made it to disk.
  std::string text = ReadFile();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kKeys; ++i)
      EXPECT_NE(text.find(psprintf("\nt%d_%d=%d\n", t, i, i).c_str()), std::string::npos) << t << ' ' << i;
  PConfig check(PString(path), PString("Settings"));
  EXPECT_EQ(check.GetKeys().GetSize(), kThreads * kKeys + 1);
}

TEST_F(PtlibConfig, FailedWriteLeavesNoTemporaryFile)
{
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // the "ini file" is a folder: rename must fail
  {
    PConfig cfg(PString(path), PString("Settings"));
    cfg.SetString("k", "v");  // logged, not reported
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"test.ini"});
  ::rmdir(path.c_str());
}
