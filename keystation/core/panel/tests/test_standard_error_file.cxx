// The panel's standard error as a bounded file: redirected on a descriptor
// of the test's own (a pipe stands in for the terminal), moved aside in turn
// once past its size, and the terminal still reachable.
#include "programRun.h"

#include <keystation/panel/standardErrorFile.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

using paneltest::ReadText;

namespace {

struct StandardErrorRig {
  StandardErrorRig()
  {
    char pattern[] = "/tmp/ks_stderr_XXXXXX";
    folder = ::mkdtemp(pattern);
    // Read without waiting: the redirected file keeps a writing end open.
    EXPECT_EQ(0, ::pipe2(terminal, O_CLOEXEC | O_NONBLOCK));
    // The descriptor to redirect: a copy of the terminal's writing end.
    fd = ::fcntl(terminal[1], F_DUPFD_CLOEXEC, 10);
  }
  ~StandardErrorRig()
  {
    ::close(fd);
    ::close(terminal[0]);
    ::close(terminal[1]);
    std::error_code error;
    std::filesystem::remove_all(folder, error);
  }
  void Write(const std::string& text) const { ASSERT_EQ(ssize_t(text.size()), ::write(fd, text.data(), text.size())); }
  // What reached the terminal so far.
  std::string Terminal() const
  {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(terminal[0], buffer, sizeof buffer)) > 0)
      text.append(buffer, size_t(n));
    return text;
  }
  std::string File() const { return (folder / "softpanelerr.log").string(); }

  std::filesystem::path folder;
  int terminal[2] = {-1, -1};
  int fd = -1;
};

TEST(StandardErrorFile, WritesGoToTheFileAndOwnMessagesToTheTerminal)
{
  StandardErrorRig rig;
  CStandardErrorFile standardError(rig.fd);
  rig.Write("before\n");
  ASSERT_TRUE(standardError.Redirect(rig.File(), 1000, 2));
  EXPECT_TRUE(standardError.IsRedirected());
  rig.Write("trace line\n");
  standardError.PrintOnTerminal("own message\n");
  EXPECT_EQ("trace line\n", ReadText(rig.File()));
  EXPECT_EQ("before\nown message\n", rig.Terminal());
}

TEST(StandardErrorFile, AFileThatCannotBeOpenedLeavesTheDescriptorAlone)
{
  StandardErrorRig rig;
  CStandardErrorFile standardError(rig.fd);
  EXPECT_FALSE(standardError.Redirect((rig.folder / "missing" / "softpanelerr.log").string(), 1000, 2));
  EXPECT_FALSE(standardError.Error().empty());
  EXPECT_FALSE(standardError.IsRedirected());
  rig.Write("still here\n");
  standardError.PrintOnTerminal("own message\n");
  EXPECT_EQ("still here\nown message\n", rig.Terminal());
}

// Past its size the file moves to .0, then .1, then .0 again (two names),
// and writing goes on in a new file; below its size nothing moves.
TEST(StandardErrorFile, APastItsSizeFileIsMovedAsideInTurn)
{
  StandardErrorRig rig;
  CStandardErrorFile standardError(rig.fd);
  ASSERT_TRUE(standardError.Redirect(rig.File(), 100, 2));
  const struct {
    std::string written;
    std::string file, archive0, archive1;  // after CheckSize
  } steps[] = {
      {std::string(100, 'a'), std::string(100, 'a'), "", ""},
      {"b", "", std::string(100, 'a') + "b", ""},
      {std::string(150, 'c'), "", std::string(100, 'a') + "b", std::string(150, 'c')},
      {std::string(101, 'd'), "", std::string(101, 'd'), std::string(150, 'c')},
      {"e", "e", std::string(101, 'd'), std::string(150, 'c')},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.written.substr(0, 1));
    rig.Write(step.written);
    standardError.CheckSize();
    EXPECT_EQ(step.file, ReadText(rig.File()));
    EXPECT_EQ(step.archive0, ReadText(CStandardErrorFile::ArchiveName(rig.File(), 0)));
    EXPECT_EQ(step.archive1, ReadText(CStandardErrorFile::ArchiveName(rig.File(), 1)));
  }
  EXPECT_EQ("", rig.Terminal());
}

}  // namespace
