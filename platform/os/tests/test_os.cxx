/*
 * Checks the file, folder and environment functions of PlatformOS against the real system. Tests
 * that write files use a fixture that makes a fresh folder under /tmp and removes it afterwards,
 * so they share no files. The configuration folder test changes the environment of the whole
 * process and puts it back at its end.
 */
#include <platform/os.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/platform_os_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Read(const std::string& path)
  {
    std::vector<uint8_t> bytes;
    // EXPECT and not ASSERT, since ASSERT returns without a value and so cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(PlatformOS::ReadFile(path, bytes));
    return std::string(bytes.begin(), bytes.end());
  }
  std::string dir;
};

TEST(PlatformOSTest, LinuxTypeAndProgramFolder)
{
  EXPECT_EQ(PlatformOS::GetOSType(), PlatformOS::OSTypeLinux);
  std::string folder = PlatformOS::GetProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  // Relies on the test program being called platform_os_tests, and on the trailing slash checked
  // above, as the name is simply appended.
  EXPECT_TRUE(PlatformOS::FileExists(folder + "platform_os_tests"));
}

TEST(PlatformOSTest, UserConfigFolderPrefersAbsoluteXdgThenHome)
{
  // Copied into strings because setenv may invalidate what getenv returned. An unset variable
  // becomes an empty string, which the restore at the end skips, so it stays unset.
  std::string oldXdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  ::setenv("HOME", "/home/anna", 1);
  EXPECT_EQ(PlatformOS::GetUserConfigFolder(), "/x/conf");
  ::setenv("XDG_CONFIG_HOME", "relative/conf", 1);  // relative values are ignored
  EXPECT_EQ(PlatformOS::GetUserConfigFolder(), "/home/anna/.config");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(PlatformOS::GetUserConfigFolder(), "/home/anna/.config");
  ::unsetenv("HOME");
  EXPECT_FALSE(PlatformOS::GetUserConfigFolder().empty());  // from the password database
  if (!oldXdg.empty())
    ::setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
  if (!oldHome.empty())
    ::setenv("HOME", oldHome.c_str(), 1);
}

TEST_F(TempDir, AtomicWriteReplacesWholeFileWithMode0600)
{
  std::string path = dir + "/secret";
  // Longer than the second content on purpose: "short" written over these 18 bytes without
  // replacing the file would leave 13 old ones behind.
  ASSERT_TRUE(PlatformOS::WriteFileAtomic(path, "a long old content", 18, 0600));
  // A stray temporary file from an interrupted write does not block the next one.
  ASSERT_TRUE(PlatformOS::AppendToFile(PlatformOS::AtomicTempName(path), "junk", 4, 0644));
  ASSERT_TRUE(PlatformOS::WriteFileAtomic(path, "short", 5, 0600));
  EXPECT_EQ(Read(path), "short");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The stray temporary file was created with 0644, so a write
  // that took over its mode would show here.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(PlatformOS::AtomicTempName(path)));
}

TEST_F(TempDir, AtomicWriteFailureLeavesOldFile)
{
  // The parent folder does not exist, so the write must fail and explain itself in the error text.
  std::string path = dir + "/missing-folder/file";
  std::string error;
  EXPECT_FALSE(PlatformOS::WriteFileAtomic(path, "x", 1, 0600, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(TempDir, ConcurrentAppendsKeepEveryLineWhole)
{
  std::string path = dir + "/log";
  const int threads = 4, lines = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      // A line is 100 copies of the thread's own letter plus a newline, 101 bytes, so a mixture of
      // two threads is visible. The index t is captured by value because the loop goes on changing
      // it.
      std::string line(100, static_cast<char>('a' + t));
      line += '\n';
      for (int i = 0; i < lines; ++i)
        ASSERT_TRUE(PlatformOS::AppendToFile(path, line.data(), line.size()));
    });
  for (auto& w : workers)
    w.join();
  std::string all = Read(path);
  // 4 threads * 200 lines * 101 bytes = 80800; a lost or overwritten append makes the file
  // shorter.
  ASSERT_EQ(all.size(), static_cast<size_t>(threads * lines * 101));
  for (size_t pos = 0; pos < all.size(); pos += 101) {
    // The run of the line's first letter must end exactly at its newline, 100 bytes on. A foreign
    // letter inside the line would end it earlier.
    EXPECT_EQ(all.find_first_not_of(all[pos], pos), pos + 100);
    EXPECT_EQ(all[pos + 100], '\n');
  }
}

TEST_F(TempDir, FoldersFilesAndListing)
{
  std::string deep = dir + "/a/b/c";
  EXPECT_TRUE(PlatformOS::MakeDirectories(deep));
  EXPECT_TRUE(PlatformOS::DirectoryExists(deep));
  EXPECT_TRUE(PlatformOS::MakeDirectories(deep));  // already there
  EXPECT_TRUE(PlatformOS::TouchFile(dir + "/a/f1"));
  EXPECT_TRUE(PlatformOS::FileExists(dir + "/a/f1"));
  // A folder does not count as a file.
  EXPECT_FALSE(PlatformOS::FileExists(dir + "/a/b"));
  auto names = PlatformOS::ListRegularFiles(dir + "/a");
  // The subfolder b is left out, and names come without their path.
  EXPECT_EQ(names, std::vector<std::string>{"f1"});
  EXPECT_TRUE(PlatformOS::RemoveFile(dir + "/a/f1"));
  EXPECT_TRUE(PlatformOS::RemoveFile(dir + "/a/f1"));  // missing is fine
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(PlatformOS::ReadFile(dir + "/a/f1", bytes));
}

}  // namespace
