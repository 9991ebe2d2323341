// PConfig on real ini files in a private temporary folder.
#include <ptlib/config.h>

#include <gtest/gtest.h>

#include "../src/configSeams.h"

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
      "[Other]\r\nx =1 \r\nw=2\r\njunk line\r\n");
  ::chmod(path.c_str(), 0644);
  PConfig cfg(PString(path), PString("Settings"));
  EXPECT_EQ(cfg.GetString("key"), "value");
  EXPECT_EQ(cfg.GetInteger("num", 9), 0);  // present but not a number
  EXPECT_DOUBLE_EQ(cfg.GetReal("num", 9), 0);
  EXPECT_EQ(cfg.GetString("Other", "X", ""), "1");  // blanks around the key and value are no part of them
  EXPECT_EQ(cfg.GetString("Other", "w", ""), "2");
  PStringArray keys = cfg.GetKeys("Other");
  ASSERT_EQ(keys.GetSize(), 2);
  EXPECT_EQ(keys[0], "x");

  cfg.SetString("Other", "y ", "trailing");
  cfg.SetString("key", "changed");
  EXPECT_EQ(ReadFile(),
            "; written on Windows\r\n[Settings]\r\nkey=changed\r\nnum=abc\r\n# note\r\n\r\n"
            "[Other]\r\nx =1 \r\nw=2\r\ny=trailing\r\njunk line\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "an existing file keeps its mode";

  // A change made behind our back is seen on the next access.
  WriteFile("[Settings]\nkey=external value\n");
  EXPECT_EQ(cfg.GetString("key"), "external value");
}

// Lines written by hand with blanks and tabs around the key, "=" and the
// value read as without them, blanks inside a key or value kept; a write of
// such a key changes its line (the text before the value kept), never adds
// a second line; a key or value given with blanks around it is taken
// without them; and the same key with and without blanks is one key
// written twice.
TEST_F(PtlibConfig, BlanksAroundKeysAndValuesAreNoPartOfThem)
{
  const std::string text =
      "[Control]\n"
      "nubraListenPort = 18718\n"
      "nubraListenAddress=127.0.0.1 \n"
      "[Settings]\n"
      "traceLevel = 31\n"
      "\taudioManagerType\t=\t1\t\n"
      "  master name  =  two  words  \n"
      "empty = \n"
      " = no key\n"
      "ff=\fT\f\n";
  WriteFile(text);
  PConfig cfg(PString(path), PString("Settings"));
  const struct {
    const char* section;
    const char* key;
    const char* value;  // nullptr: no such key
  } reads[] = {
      {"Control", "nubraListenPort", "18718"},
      {"Control", "nubraListenAddress", "127.0.0.1"},
      {"Settings", "traceLevel", "31"},
      {"Settings", "audioManagerType", "1"},
      {"Settings", "master name", "two  words"},
      {"Settings", " master name\t", "two  words"},
      {"Settings", "empty", ""},
      {"Settings", "", nullptr},
      {"Settings", "ff", "\fT\f"},  // only blanks and tabs are taken off
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(std::string(read.section) + "/'" + read.key + "'");
    EXPECT_EQ(cfg.HasKey(read.section, read.key), read.value != nullptr);
    EXPECT_EQ(std::string(cfg.GetString(read.section, read.key, "(none)")),
              read.value != nullptr ? read.value : "(none)");
  }
  EXPECT_EQ(cfg.GetInteger("Control", "nubraListenPort", 8009), 18718);
  EXPECT_EQ(cfg.GetInteger("traceLevel", 2), 31);
  EXPECT_EQ(cfg.GetInteger("empty", 7), 7);
  const PStringArray keys = cfg.GetKeys();
  ASSERT_EQ(keys.GetSize(), 5);
  EXPECT_EQ(std::string(keys[1]), "audioManagerType");
  EXPECT_EQ(std::string(keys[2]), "master name");
  EXPECT_TRUE(cfg.GetFileReport().repeatedKeys.empty());

  // Each changes its own line; nothing else in the file changes.
  ASSERT_TRUE(cfg.SetInteger("traceLevel", 4));
  ASSERT_TRUE(cfg.SetString("Settings", "\tmaster name ", " one\t"));
  ASSERT_TRUE(cfg.SetString("Control", "nubraListenAddress", "127.0.0.2"));
  ASSERT_TRUE(cfg.SetString("Settings", "added ", " x "));
  const std::string written =
      "[Control]\n"
      "nubraListenPort = 18718\n"
      "nubraListenAddress=127.0.0.2\n"
      "[Settings]\n"
      "traceLevel = 4\n"
      "\taudioManagerType\t=\t1\t\n"
      "  master name  =  one\n"
      "empty = \n"
      " = no key\n"
      "ff=\fT\f\n"
      "added=x\n";
  EXPECT_EQ(ReadFile(), written);
  PConfig again(PString(path), PString("Settings"));
  EXPECT_EQ(again.GetInteger("traceLevel", 2), 4);
  EXPECT_EQ(std::string(again.GetString("master name")), "one");
  EXPECT_EQ(std::string(again.GetString("added")), "x");
  EXPECT_TRUE(again.DeleteKey(" traceLevel"));
  EXPECT_FALSE(again.HasKey("traceLevel"));

  // The same key with and without blanks, by hand: written twice.
  WriteFile("[Settings]\ntraceLevel = 31\ntraceLevel=4\n");
  const auto repeated = cfg.GetFileReport().repeatedKeys;
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated[0].key, "traceLevel");
  EXPECT_EQ(repeated[0].value, "31");
  EXPECT_EQ(repeated[0].lines, (std::vector<unsigned>{2, 3}));
  ASSERT_TRUE(cfg.SetInteger("traceLevel", 5));
  EXPECT_EQ(ReadFile(), "[Settings]\ntraceLevel = 5\ntraceLevel=4\n") << "the first, which is read, changes";
}

// Every line-end form a person or an older version may leave: what each
// key reads, and that after one change every key reads the same and every
// untouched line keeps its bytes and its line end.
TEST_F(PtlibConfig, LineEndFormsReadTheSameAfterOneChange)
{
  using Reads = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string text;
    Reads reads;  // key and value in [S] before the change; the same after it but the changed key
    const char* section;  // the change
    const char* key;
    const char* value;
    std::string rewritten;
  };
  const Case cases[] = {
      {"LF", "[S]\na=1\nb=2\n", {{"a", "1"}, {"b", "2"}}, "S", "c", "3", "[S]\na=1\nb=2\nc=3\n"},
      {"CRLF", "[S]\r\na=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}, "S", "c", "3", "[S]\r\na=1\r\nb=2\r\nc=3\r\n"},
      {"a lone CR inside a line",
       "[S]\na=1\rb=2\n",
       {{"a", "1\rb=2"}, {"b", "(none)"}},
       "S",
       "c",
       "3",
       "[S]\na=1\rb=2\nc=3\n"},
      {"several CRs before LF",
       "[S]\na=T\r\r\r\nb=2\n",
       {{"a", "T\r\r"}, {"b", "2"}},
       "S",
       "b",
       "5",
       "[S]\na=T\r\r\r\nb=5\n"},
      {"no final line end", "[S]\na=1\nb=2", {{"a", "1"}, {"b", "2"}}, "S", "c", "3", "[S]\na=1\nb=2\nc=3\n"},
      {"the last line changed without a line end",
       "[S]\na=1\nb=2",
       {{"a", "1"}, {"b", "2"}},
       "S",
       "b",
       "7",
       "[S]\na=1\nb=7"},
      {"CRs ending the file", "[S]\nb=T\r\r\r", {{"b", "T\r\r"}}, "S", "c", "3", "[S]\nb=T\r\r\r\nc=3\n"},
      {"a new section after a file without line end",
       "[S]\na=1",
       {{"a", "1"}},
       "T",
       "x",
       "1",
       "[S]\na=1\n\n[T]\nx=1\n"},
      {"an LF line in a CRLF file",
       "[S]\r\na=1\r\nb=2\n",
       {{"a", "1"}, {"b", "2"}},
       "S",
       "c",
       "3",
       "[S]\r\na=1\r\nb=2\nc=3\r\n"},
      {"a NUL in a line",
       std::string("[S]\na=x\0y\nb=2\n", 14),
       {{"a", "x"}, {"b", "2"}},
       "S",
       "b",
       "3",
       std::string("[S]\na=x\0y\nb=3\n", 14)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.text);
    auto readAll = [&] {
      Reads seen;
      PConfig cfg(PString(path), PString("S"));
      for (const auto& read : c.reads)
        seen.emplace_back(read.first, std::string(cfg.GetString("S", read.first, "(none)")));
      return seen;
    };
    EXPECT_EQ(readAll(), c.reads);
    PConfig(PString(path), PString("S")).SetString(c.section, c.key, c.value);
    Reads after = c.reads;
    for (auto& read : after)
      if (std::string(c.section) == "S" && read.first == c.key)
        read.second = c.value;
    EXPECT_EQ(readAll(), after);
    EXPECT_EQ(ReadFile(), c.rewritten);
    EXPECT_EQ(std::string(PConfig(PString(path), PString("S")).GetString(c.section, c.key, "")), c.value);
  }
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
    EXPECT_FALSE(cfg.SetString("k", "v"));
    EXPECT_NE(std::string(cfg.GetLastError()), "");
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"test.ini"});
  ::rmdir(path.c_str());
}

// A file that cannot be written, whoever runs the test: its folder is
// replaced by a plain file (ENOTDIR, which permissions do not decide, so it
// holds for root too). Every kind of change reports the failure and is taken
// back, so nothing reads back that the file does not hold; once the folder is
// back, the file reads as it was and takes changes again.
TEST_F(PtlibConfig, AFailedWriteIsReportedAndTakenBack)
{
  const std::string folder = dir + "/folder";
  const std::string moved = dir + "/moved";
  const std::string file = folder + "/app.ini";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  {
    std::ofstream out(file, std::ios::binary);
    out << "[Settings]\nkept=1\n[Gone]\nx=2\n";
  }
  PConfig cfg(PString(file), PString("Settings"));
  ASSERT_EQ(std::string(cfg.GetString("kept")), "1");
  ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
  {
    std::ofstream blocker(folder, std::ios::binary);
  }
  const std::vector<std::pair<const char*, std::function<bool()>>> changes = {
      {"SetString", [&] { return cfg.SetString("new", "v"); }},
      {"SetInteger", [&] { return cfg.SetInteger("Other", "n", 45); }},
      {"SetBoolean", [&] { return cfg.SetBoolean("flag", true); }},
      {"SetString of a key the file held", [&] { return cfg.SetString("kept", "3"); }},
  };
  for (const auto& [name, change] : changes) {
    EXPECT_FALSE(change()) << name;
    EXPECT_NE(std::string(cfg.GetLastError()).find("Not a directory"), std::string::npos)
        << name << ": " << cfg.GetLastError();
    EXPECT_EQ(std::string(cfg.GetString("new", "(none)")), "(none)") << name;
    EXPECT_EQ(cfg.GetInteger("Other", "n", -1), -1) << name;
    EXPECT_FALSE(cfg.GetBoolean("flag")) << name;
    EXPECT_EQ(std::string(cfg.GetString("kept", "(none)")), "(none)") << name << ": the file cannot be read either";
  }
  EXPECT_TRUE(cfg.DeleteSection("Gone")) << "nothing to delete in what can be read now";
  EXPECT_TRUE(cfg.DeleteKey("kept"));

  ASSERT_EQ(::unlink(folder.c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), folder.c_str()), 0);
  EXPECT_EQ(std::string(cfg.GetString("kept")), "1");
  EXPECT_EQ(std::string(cfg.GetString("new", "(none)")), "(none)");
  EXPECT_EQ(cfg.GetInteger("Gone", "x", 0), 2);
  EXPECT_TRUE(cfg.SetString("new", "v"));
  EXPECT_EQ(std::string(cfg.GetLastError()), "");
  PConfig fresh(PString(file), PString("Settings"));
  EXPECT_EQ(std::string(fresh.GetString("new")), "v");
  EXPECT_EQ(std::string(fresh.GetString("kept")), "1");
  ::unlink(file.c_str());
  ::rmdir(folder.c_str());
}

// A UTF-8 byte-order mark before the first line (what several editors save)
// is no part of the first section's name: that section's keys read, and a
// write keeps the mark where the file had one and adds none where it had not.
TEST_F(PtlibConfig, AByteOrderMarkIsReadPastAndKept)
{
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    const char* name;
    std::string text;
    const char* section;  // read: key "k"
    const char* value;
    std::string rewritten;  // after k2=new in that section
  } cases[] = {
      {"a section first", bom + "[Control]\nk=18009\n[Other]\nk=2\n", "Control", "18009",
       bom + "[Control]\nk=18009\nk2=new\n[Other]\nk=2\n"},
      {"a comment first, CRLF", bom + "; saved by an editor\r\n[Settings]\r\nk=v\r\n", "Settings", "v",
       bom + "; saved by an editor\r\n[Settings]\r\nk=v\r\nk2=new\r\n"},
      {"the mark alone", bom, "Settings", "(none)", bom + "[Settings]\nk2=new\n"},
      {"no mark", "[Control]\nk=1\n", "Control", "1", "[Control]\nk=1\nk2=new\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.text);
    {
      PConfig cfg(PString(path), PString("Settings"));
      EXPECT_EQ(std::string(cfg.GetString(c.section, "k", "(none)")), c.value);
      const PStringArray sections = cfg.GetSections();
      if (sections.GetSize() > 0) {
        EXPECT_EQ(std::string(sections[0]), c.section);
      }
      EXPECT_TRUE(cfg.SetString(c.section, "k2", "new"));
    }
    EXPECT_EQ(ReadFile(), c.rewritten);
    PConfig again(PString(path), PString("Settings"));
    EXPECT_EQ(std::string(again.GetString(c.section, "k2", "")), "new");
  }
}

// A file that is there but cannot be read reads as empty, and says why in
// the file report; every write is refused while it stays so (a write would
// replace what it holds with the one change), and the refusal says why too.
// Once a readable file takes its place, it reads and takes writes again.
TEST_F(PtlibConfig, AFileThatCannotBeReadIsReportedAndNotReplaced)
{
  const struct {
    const char* name;
    std::function<bool(const std::string&)> make;  // puts it in path's place
    std::string why;
    bool needsAnotherUserThanRoot;  // root reads any file whatever its mode
  } cases[] = {
      {"a folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }, "it is a folder", false},
      {"a link that loops", [](const std::string& p) { return ::symlink(p.c_str(), p.c_str()) == 0; },
       std::strerror(ELOOP), false},
      {"a FIFO, which a read must not wait on", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       "it is not a regular file", false},
      {"a file without read permission",
       [](const std::string& p) {
         std::ofstream(p) << "[Settings]\nkept=1\n";
         return ::chmod(p.c_str(), 0200) == 0;
       },
       std::strerror(EACCES), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsAnotherUserThanRoot && ::geteuid() == 0) {
      std::printf("[ SKIPPED  ] %s: the test runs as root\n", c.name);
      continue;
    }
    ASSERT_TRUE(c.make(path));
    {
      PConfig cfg(PString(path), PString("Settings"));
      EXPECT_EQ(std::string(cfg.GetString("kept", "(none)")), "(none)");
      EXPECT_EQ(cfg.GetFileReport().readError, c.why);
      EXPECT_FALSE(cfg.SetString("new", "v"));
      EXPECT_EQ(std::string(cfg.GetLastError()),
                "refused: the file cannot be read (" + c.why +
                    "), and writing would replace what it holds with this change alone");
      EXPECT_EQ(std::string(cfg.GetString("new", "(none)")), "(none)");
    }
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "still in place";
    if (S_ISREG(st.st_mode)) {
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
      EXPECT_EQ(ReadFile(), "[Settings]\nkept=1\n") << "what it held";
    }
    if (S_ISDIR(st.st_mode))
      ASSERT_EQ(::rmdir(path.c_str()), 0);
    else
      ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(Entries(), std::vector<std::string>{}) << "no copy left";

    // Found at a later read too, and gone with it.
    WriteFile("[Settings]\nkept=1\n");
    PConfig cfg(PString(path), PString("Settings"));
    EXPECT_EQ(std::string(cfg.GetString("kept", "(none)")), "1");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_TRUE(c.make(path));
    EXPECT_EQ(cfg.GetFileReport().readError, c.why);
    EXPECT_EQ(std::string(cfg.GetString("kept", "(none)")), "(none)");
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    ASSERT_EQ(S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str()), 0);
    WriteFile("[Settings]\nkept=1\n");
    EXPECT_EQ(std::string(cfg.GetString("kept", "(none)")), "1");
    EXPECT_EQ(cfg.GetFileReport().readError, "");
    EXPECT_TRUE(cfg.SetString("new", "v")) << cfg.GetLastError();
    ::unlink(path.c_str());
  }
}

// A key written more than once in a section, under one header or under
// several headers of the section's name (names compared ignoring case),
// reads as its first value everywhere; the report names each such key with
// that value and every line it stands on, and nothing else.
TEST_F(PtlibConfig, KeysWrittenTwiceReadAsTheFirstAndAreReported)
{
  WriteFile(
      "; a comment\n"  // 1
      "[Settings]\n"  // 2
      "traceLevel=2\n"  // 3
      "other=1\n"  // 4
      "TraceLevel=4\n"  // 5
      "[Audio]\r\n"  // 6
      "codec=32\n"  // 7
      "\n"  // 8
      "[settings]\n"  // 9
      "tracelevel=9\n"  // 10
      "fresh=5\n"  // 11
      "[Audio]\n"  // 12
      "codec=512\n"  // 13
      "[Other]\n"  // 14
      "codec=64\n");  // 15
  PConfig cfg(PString(path), PString("Settings"));
  EXPECT_EQ(cfg.GetInteger("traceLevel", 0), 2);
  EXPECT_EQ(cfg.GetInteger("Audio", "codec", 0), 32);
  EXPECT_EQ(cfg.GetInteger("fresh", 0), 5) << "a key of the second header reads";
  const auto repeated = cfg.GetFileReport().repeatedKeys;
  ASSERT_EQ(repeated.size(), 2u);
  EXPECT_EQ(repeated[0].section, "Settings");
  EXPECT_EQ(repeated[0].key, "traceLevel");
  EXPECT_EQ(repeated[0].value, "2");
  EXPECT_EQ(repeated[0].lines, (std::vector<unsigned>{3, 5, 10}));
  EXPECT_EQ(repeated[1].section, "Audio");
  EXPECT_EQ(repeated[1].key, "codec");
  EXPECT_EQ(repeated[1].value, "32");
  EXPECT_EQ(repeated[1].lines, (std::vector<unsigned>{7, 13}));
  EXPECT_EQ(cfg.GetFileReport().readError, "");

  // A write changes the first: the report follows the file as written.
  ASSERT_TRUE(cfg.SetInteger("Audio", "codec", 256));
  ASSERT_TRUE(cfg.SetString("Settings", "added", "x"));
  const auto after = cfg.GetFileReport().repeatedKeys;
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].lines, (std::vector<unsigned>{3, 5, 11})) << ReadFile();
  EXPECT_EQ(after[1].value, "256");
  EXPECT_EQ(after[1].lines, (std::vector<unsigned>{8, 14})) << ReadFile();
}

namespace {

// The settings file the writer below writes, for it.
const char kWriterIniVariable[] = "PTLIB_CONFIG_WRITER_INI";

// Closes the descriptor and answers as a close that failed with EIO.
int CloseFailingWithEio(int fd)
{
  ::close(fd);
  errno = EIO;
  return -1;
}

}  // namespace

// GetLastError names the write that failed last, whichever step failed: a
// close that fails alone, and a write refused by the name and value check,
// each replace the reason an earlier write left; a write that succeeds
// clears it.
TEST_F(PtlibConfig, TheFailureReasonIsThatOfTheLastWrite)
{
  PConfig cfg(PString(path), PString("Settings"));
  ASSERT_TRUE(cfg.SetString("k", "1"));
  const std::string before = ReadFile();

  EXPECT_FALSE(cfg.SetString("k", "two\nlines"));
  EXPECT_EQ(std::string(cfg.GetLastError()), "refused: the value holds a line break");
  EXPECT_FALSE(cfg.SetString("Settings", "[k", "2"));
  EXPECT_NE(std::string(cfg.GetLastError()).find("refused: the key"), std::string::npos) << cfg.GetLastError();
  EXPECT_FALSE(cfg.SetString("Sec]", "k", "2"));
  EXPECT_EQ(std::string(cfg.GetLastError()), "refused: the section name holds a line break or ']'");

  ptlib_internal::SetConfigCloseCall(&CloseFailingWithEio);
  const bool stored = cfg.SetString("k", "2");
  ptlib_internal::SetConfigCloseCall(nullptr);
  EXPECT_FALSE(stored);
  EXPECT_EQ(std::string(cfg.GetLastError()), std::strerror(EIO));
  EXPECT_EQ(std::string(cfg.GetString("k")), "1") << "taken back";
  EXPECT_EQ(ReadFile(), before);
  EXPECT_EQ(Entries(), std::vector<std::string>{"test.ini"}) << "no copy left";

  EXPECT_FALSE(cfg.SetString("k", "3\r"));
  EXPECT_EQ(std::string(cfg.GetLastError()), "refused: the value holds a line break");
  EXPECT_TRUE(cfg.SetString("k", "4"));
  EXPECT_EQ(std::string(cfg.GetLastError()), "");
}

// Runs only as the writer the test below starts: its write of the file goes
// past the file size limit set here, whose signal ends the process.
TEST(PtlibConfigChild, WritesPastTheFileSizeLimit)
{
  const char* ini = std::getenv(kWriterIniVariable);
  if (ini == nullptr)
    GTEST_SKIP() << "runs as the writer of ACopyLeftByAWriteCutShortIsRemovedAtTheNextStart";
  const struct rlimit noCore {
    0, 0
  }, small{64, 64};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::setrlimit(RLIMIT_FSIZE, &small);
  ::signal(SIGXFSZ, SIG_DFL);
  sigset_t xfsz;
  sigemptyset(&xfsz);
  sigaddset(&xfsz, SIGXFSZ);
  ::sigprocmask(SIG_UNBLOCK, &xfsz, nullptr);
  PConfig cfg(PString(ini), PString("Settings"));
  cfg.SetString("big", std::string(4096, 'x'));
  ADD_FAILURE() << "the write went past the limit";
}

// A write killed part-way (here by the file size limit, whose signal ends
// the writing process while its copy is half written) leaves its hidden copy,
// a whole or partial copy of the settings, marked as such in its name and
// mode 0600 whatever the file's mode. The next process to open the file
// removes it and reports it, and keeps what is no such copy (a person's own
// hidden backups among them, whatever their name's length), is held by a
// write under way, or is another user's. It reports, once, another user's
// copy and the files named as older versions named their copies.
TEST_F(PtlibConfig, ACopyLeftByAWriteCutShortIsRemovedAtTheNextStart)
{
  WriteFile("[Settings]\ntoken=secret-1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // This test program again, running only the writer below.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_filter=PtlibConfigChild.WritesPastTheFileSizeLimit"};
  std::vector<std::string> env = {std::string(kWriterIniVariable) + "=" + path};
  for (char** e = environ; *e != nullptr; ++e)
    env.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t writer = 0;
  ASSERT_EQ(::posix_spawn(&writer, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  std::vector<std::string> left = Entries();
  ASSERT_EQ(left.size(), 2u);
  const std::string copy = left[0] == "test.ini" ? left[1] : left[0];
  ASSERT_EQ(copy.rfind(".test.ini.unfinished-write.", 0), 0u) << copy;
  struct stat copyStat {};
  ASSERT_EQ(::stat((dir + "/" + copy).c_str(), &copyStat), 0);
  EXPECT_EQ(copyStat.st_mode & 07777, 0600u) << "a copy cut short holds the secrets of a file others may read";

  // Beside it: a copy a write holds (its lock taken here), names that are
  // no copy of this file, and a link with a copy's name.
  const std::string held = dir + "/.test.ini.unfinished-write.Held01";
  std::vector<std::string> kept = {".test.ini.backup",
                                   ".test.ini.bak123",
                                   ".test.ini.ABCDEF",
                                   ".test.ini.old",
                                   ".test.ini.ABC1234",
                                   ".test.ini.unfinished-write.ABC1234",
                                   ".other.ini.unfinished-write.ABCDEF",
                                   "test.ini.unfinished-write.ABCDEF"};
  for (const std::string& name : kept) {
    std::ofstream(dir + "/" + name) << "[Settings]\ntoken=mine\n";
  }
  // Named as older versions named their copies: kept, and reported.
  const std::vector<std::string> oldShape = {".test.ini.ABCDEF", ".test.ini.backup", ".test.ini.bak123"};
  // Another user's copy (root can give it one): kept, and reported.
  const std::string others = ".test.ini.unfinished-write.Other1";
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    std::ofstream(dir + "/" + others) << "[Settings]\ntoken=theirs\n";
    ASSERT_EQ(::chown((dir + "/" + others).c_str(), 65534, 65534), 0);
    kept.push_back(others);
  } else {
    std::printf("[ SKIPPED  ] another user's copy: the test does not run as root\n");
  }
  ASSERT_EQ(::symlink("test.ini", (dir + "/.test.ini.unfinished-write.Link01").c_str()), 0);
  std::ofstream(held) << "[Settings]\ntoken=secret-2\n";
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  std::vector<std::string> expected = kept;
  expected.insert(expected.end(),
                  {"test.ini", ".test.ini.unfinished-write.Held01", ".test.ini.unfinished-write.Link01"});
  std::sort(expected.begin(), expected.end());
  {
    PConfig cfg(PString(path), PString("Settings"));
    EXPECT_EQ(std::string(cfg.GetString("token")), "secret-1");
    EXPECT_EQ(std::string(cfg.GetString("big", "(none)")), "(none)");
    left = Entries();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expected);
    const PConfig::FileReport report = cfg.GetFileReport();
    EXPECT_EQ(report.removedCopies, std::vector<std::string>{dir + "/" + copy});
    std::vector<std::string> named;
    for (const PConfig::KeptCopy& found : report.oldShapeCopies) {
      named.push_back(found.path);
      EXPECT_EQ(found.owner, ::geteuid());
    }
    std::sort(named.begin(), named.end());
    std::vector<std::string> expectedOld;
    for (const std::string& name : oldShape)
      expectedOld.push_back(dir + "/" + name);
    EXPECT_EQ(named, expectedOld);
    if (asRoot) {
      ASSERT_EQ(report.otherUsersCopies.size(), 1u);
      EXPECT_EQ(report.otherUsersCopies[0].path, dir + "/" + others);
      EXPECT_EQ(report.otherUsersCopies[0].owner, 65534u);
    }
  }
  ::close(holder);  // the holding write ended without its rename
  {
    PConfig cfg(PString(path), PString("Settings"));
    EXPECT_EQ(std::string(cfg.GetString("token")), "secret-1");
    // Named once in a process: the first access of this one named them.
    EXPECT_TRUE(cfg.GetFileReport().oldShapeCopies.empty());
    EXPECT_TRUE(cfg.GetFileReport().otherUsersCopies.empty());
  }
  expected.erase(std::find(expected.begin(), expected.end(), ".test.ini.unfinished-write.Held01"));
  left = Entries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(ReadFile(), "[Settings]\ntoken=secret-1\n");
}

// A write keeps the file's group and mode (here through a link to it, as the
// file it names is written); a group the writing process may not give (not
// one of its groups) is left, and with it the group's permissions, which
// would otherwise let the writer's own group read the settings.
TEST_F(PtlibConfig, AWriteKeepsTheFilesGroupOrDropsTheGroupsPermissions)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "giving a file a group the writer is not in, and writing as another user, need root";
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  const std::string real = dir + "/real.ini";
  ASSERT_EQ(::symlink("real.ini", path.c_str()), 0);
  std::ofstream(real) << "[Settings]\nk=1\n";
  ASSERT_EQ(::chown(real.c_str(), 0, kNogroup), 0);
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  {
    PConfig cfg(PString(path), PString("Settings"));
    ASSERT_TRUE(cfg.SetString("k", "2")) << cfg.GetLastError();
  }
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kNogroup);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Written by a user (nobody, of group nogroup) who owns the file but is
  // not in its group (root's).
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chown(real.c_str(), kNobody, 0), 0);
  ASSERT_EQ(::chmod(real.c_str(), 0660), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const bool stored = ::setgroups(0, nullptr) == 0 && ::setgid(kNogroup) == 0 && ::setuid(kNobody) == 0 &&
        PConfig(PString(path), PString("Settings")).SetString("k", "3");
    ::_exit(stored ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNogroup) << "the writer's group, which cannot be helped";
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "without the permissions meant for root's group";
  EXPECT_EQ(ReadFile(), "[Settings]\nk=3\n");
  ::chmod(dir.c_str(), 0700);
}
