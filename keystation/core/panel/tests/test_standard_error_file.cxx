// The panel's standard error as a bounded file: redirected on a descriptor
// of the test's own (a pipe stands in for the terminal), moved aside in turn
// once past its size, and the terminal still reachable.
#include "programRun.h"

#include <keystation/panel/standardErrorFile.h>

#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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

// Past its size the file moves to .0, the archive there to .1, and the one
// in .1 goes (two names); writing goes on in a new file; below its size
// nothing moves.
TEST(StandardErrorFile, APastItsSizeFileBecomesTheNewestArchive)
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
      {std::string(150, 'c'), "", std::string(150, 'c'), std::string(100, 'a') + "b"},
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

// A new run finds what an earlier one left: its file (appended to) and
// archives, newest in .0. Its first move keeps them in that order: the file
// becomes .0, every archive moves up a name, and the one in .4 goes.
TEST(StandardErrorFile, TheFirstMoveOfANewRunKeepsTheArchivesOfTheLast)
{
  constexpr int kNames = 5;
  const char* const missing = nullptr;
  const struct {
    const char* what;
    std::vector<const char*> before, after;  // .0 to .4; null: no such file
  } cases[] = {
      {"no archives", {missing, missing, missing, missing, missing}, {"last|new", missing, missing, missing, missing}},
      {"one archive", {"r0", missing, missing, missing, missing}, {"last|new", "r0", missing, missing, missing}},
      {"a gap", {"r0", missing, "r2", missing, missing}, {"last|new", "r0", missing, "r2", missing}},
      {"all names taken", {"r0", "r1", "r2", "r3", "r4"}, {"last|new", "r0", "r1", "r2", "r3"}},
      {"only the oldest", {missing, missing, missing, missing, "r4"}, {"last|new", missing, missing, missing, missing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandardErrorRig rig;
    paneltest::WriteText(rig.File(), "last|");
    for (int index = 0; index < kNames; ++index)
      if (c.before[size_t(index)] != nullptr)
        paneltest::WriteText(CStandardErrorFile::ArchiveName(rig.File(), index), c.before[size_t(index)]);
    CStandardErrorFile standardError(rig.fd);
    ASSERT_TRUE(standardError.Redirect(rig.File(), 6, kNames));
    rig.Write("new");
    standardError.CheckSize();
    EXPECT_EQ("", ReadText(rig.File()));
    for (int index = 0; index < kNames; ++index) {
      const std::string archive = CStandardErrorFile::ArchiveName(rig.File(), index);
      const char* expected = c.after[size_t(index)];
      EXPECT_EQ(expected != nullptr, std::filesystem::exists(archive)) << archive;
      if (expected != nullptr) {
        EXPECT_EQ(expected, ReadText(archive)) << archive;
      }
    }
  }
}

// The oldest archive's name held by a folder with a file in it, which cannot
// be removed and onto which no file can be moved (not even by root): nothing
// moves then, so no archive is moved onto one that stayed. Every archive
// stays, the failure is logged once while it lasts, and writing goes on in
// the same file, started again; once the name is free the moves go on.
TEST(StandardErrorFile, AnArchiveThatCannotBeMovedStopsTheMovesAndKeepsEveryArchive)
{
  constexpr int kNames = 3;
  testsupport::LogCapture log;
  StandardErrorRig rig;
  const auto archive = [&rig](int index) { return CStandardErrorFile::ArchiveName(rig.File(), index); };
  paneltest::WriteText(archive(0), "r0");
  paneltest::WriteText(archive(1), "r1");
  const std::filesystem::path blocked = archive(kNames - 1);
  paneltest::WriteText(blocked / "kept", "inside");
  CStandardErrorFile standardError(rig.fd);
  ASSERT_TRUE(standardError.Redirect(rig.File(), 6, kNames));
  for (const char* written : {"first line", "second line"}) {
    SCOPED_TRACE(written);
    rig.Write(written);
    standardError.CheckSize();
    EXPECT_EQ("", ReadText(rig.File()));
    EXPECT_EQ("r0", ReadText(archive(0)));
    EXPECT_EQ("r1", ReadText(archive(1)));
    EXPECT_EQ("inside", ReadText(blocked / "kept"));
  }
  EXPECT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
  EXPECT_EQ(1, log.Count("cannot remove " + blocked.string())) << log.Text();

  std::filesystem::remove_all(blocked);
  rig.Write("third line");
  standardError.CheckSize();
  EXPECT_EQ("", ReadText(rig.File()));
  EXPECT_EQ("third line", ReadText(archive(0)));
  EXPECT_EQ("r0", ReadText(archive(1)));
  EXPECT_EQ("r1", ReadText(archive(2)));
  EXPECT_EQ("", rig.Terminal());
}

// A move that fails after others were made (an archive that cannot be
// renamed, the file that cannot become .0) takes those moves back: no name
// is left empty, so the next move, once it works, removes only the oldest
// archive and keeps the others in order.
TEST(StandardErrorFile, AMoveThatFailsHalfWayTakesBackTheMovesMade)
{
  constexpr int kNames = 3;
  const struct {
    const char* what;
    int failingIndex;  // the archive that cannot move; -1: the file itself
  } cases[] = {{"the newest archive", 0}, {"the file", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture log;
    StandardErrorRig rig;
    const auto archive = [&rig](int index) { return CStandardErrorFile::ArchiveName(rig.File(), index); };
    for (int index = 0; index < kNames; ++index)
      paneltest::WriteText(archive(index), "r" + std::to_string(index));
    const std::string failing = c.failingIndex < 0 ? rig.File() : archive(c.failingIndex);
    bool failMoves = true;
    CStandardErrorFile standardError(rig.fd, [&](const std::string& from, const std::string& to) {
      if (failMoves && from == failing)
        return EPERM;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    });
    ASSERT_TRUE(standardError.Redirect(rig.File(), 6, kNames));

    rig.Write("first line");
    standardError.CheckSize();
    EXPECT_EQ("", ReadText(rig.File()));
    EXPECT_EQ("r0", ReadText(archive(0)));
    EXPECT_EQ("r1", ReadText(archive(1)));
    EXPECT_FALSE(std::filesystem::exists(archive(2))) << "the oldest archive goes";
    EXPECT_TRUE(testsupport::LogCapture::WaitForHandedOverLines());
    EXPECT_EQ(1, log.Count("cannot move " + failing + " to ")) << log.Text();

    failMoves = false;
    rig.Write("second line");
    standardError.CheckSize();
    EXPECT_EQ("", ReadText(rig.File()));
    EXPECT_EQ("second line", ReadText(archive(0)));
    EXPECT_EQ("r0", ReadText(archive(1)));
    EXPECT_EQ("r1", ReadText(archive(2)));
  }
}

}  // namespace
