// The real keystation program: options, start-up, shut-down and the
// single-instance rule, seen through its standard output, exit code and log.
#include "programRun.h"

#include <keystation/panel/panelOptions.h>
#include <keystation/panel/pelmarinProcess.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using paneltest::ProgramFolder;
using paneltest::ProgramRun;
using paneltest::ReadText;
using paneltest::WriteText;

namespace {

std::string UsageText()
{
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  CPanelOptions::PrintUsage(out);
  std::fclose(out);
  std::string usage(text, size);
  std::free(text);
  return usage;
}

constexpr const char* kGuiReady = "panel ready";
// The bound of each wait on a terminal.
constexpr int kTerminalMs = 30000;

// The position of text in log at or after from; npos when missing.
size_t FindFrom(const std::string& log, const std::string& text, size_t from)
{
  return from == std::string::npos ? std::string::npos : log.find(text, from);
}

}  // namespace

TEST(Process, UsageTextIsPrintedExactly)
{
  const std::string usage = UsageText();
  EXPECT_EQ(0u, usage.find("Usage : drovet [Options] \n\nOptions:\n-c --console       : Show Logger console\n"));
  EXPECT_NE(std::string::npos, usage.find("-h --help          : This help message\n\n"));
}

struct OptionCase {
  std::vector<std::string> args;
  std::string input;  // sent on standard input, which then closes
  int exitCode;
  std::vector<std::string> outputHas;
  bool gui;
};

// The case as its options and input size, for the test's name.
void PrintTo(const OptionCase& c, std::ostream* out)
{
  for (const std::string& arg : c.args)
    *out << arg << ' ';
  *out << "input " << c.input.size();
}

class ProcessOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ProcessOptions, OutputAndExitCode)
{
  const OptionCase& c = GetParam();
  ProgramFolder folder;
  ProgramRun run(folder, c.args);
  run.Send(c.input);
  run.CloseInput();
  EXPECT_EQ(c.exitCode, run.Finish());
  for (const std::string& text : c.outputHas)
    EXPECT_NE(std::string::npos, run.Output().find(text)) << text << " in:\n" << run.Output();
  EXPECT_EQ(c.gui, run.Output().find(kGuiReady) != std::string::npos) << run.Output();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessOptions,
    ::testing::Values(
        OptionCase{{"--uitxt"}, "quit\n", 0, {"bye"}, true}, OptionCase{{"--uitxt"}, "", 0, {}, true},  // end of input
        OptionCase{{"-t", "-a"}, "quit\n", 0, {"-a --alsa option ignored: only available on Linux\n"}, true},
        OptionCase{{"--uitxt", "--oss"}, "", 0, {"-o --oss option ignored: only available on Linux\n"}, true},
        OptionCase{{"--uitxt", "-c"}, "quit\n7\n", 0, {"Drovet Terminated: Press a key to exit..."}, true},
        // Binary bytes and an over-long line leave the text interface running.
        OptionCase{{"--uitxt"},
                   std::string("\x01\xff\x00\x7f\n", 5) + std::string(100000, 'x') + "\nquit\n",
                   0,
                   {"bye"},
                   true},
        OptionCase{{"--bogus"}, "quit\n", 2, {"--bogus", "Usage : drovet [Options] "}, false},
        OptionCase{{"--device"}, "quit\n", 2, {"device", "Usage : drovet [Options] "}, false}));

TEST(Process, HelpPrintsExactlyTheUsageAndNoGui)
{
  ProgramFolder folder;
  ProgramRun run(folder, {"--help"});
  run.CloseInput();
  EXPECT_EQ(0, run.Finish());
  EXPECT_EQ(UsageText(), run.Output());
}

TEST(Process, TextPanelShutsDownInOrderInTheProgramFolder)
{
  ProgramFolder folder;
  ProgramRun run(folder, {"--uitxt"});
  run.Send("quit\n");
  run.CloseInput();
  ASSERT_EQ(0, run.Finish());
  const std::string log = ReadText(folder.Log());
  size_t at = log.find("current folder: " + folder.Prog().string());
  EXPECT_NE(std::string::npos, at) << "the program changes to its own folder";
  for (const char* line :
       {"[CORE]Creating UI", "[CORE]Unload UI Dll and delete UI pointer", "[CORE]Delete m_pUIMgr",
        "[CORE]CDrovet: Main Thread exiting", "[CORE]CDrovet: Done", "[CORE]Exiting.. ",
        "[CORE]CSoftPanel::~CSoftPanel( )", "[CORE]Deleting Trunkhost", "[CORE]Deleting IVR Login Client",
        "[CORE]Deleting QNT Login Client", "[CORE]Done..", "[PelmarinProcess]terminationSync.Wait() Finished;"}) {
    at = FindFrom(log, line, at);
    EXPECT_NE(std::string::npos, at) << line;
  }
}

TEST(Process, AnOldIniIsUpgradedOnce)
{
  ProgramFolder folder;
  const auto ini = folder.UserData() / "softpanel.ini";
  WriteText(
      ini,
      "[Settings]\nsecondarydeviceavailable=true\nusehandsfree=true\n[Audio Config]\nBandwidth=3\njitter=100-300\n");
  {
    ProgramRun run(folder, {"--help"});
    run.CloseInput();
    ASSERT_EQ(0, run.Finish());
  }
  std::string text = ReadText(ini);
  for (char& ch : text)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(std::string::npos, text.find("version=2.7.1.1_13537")) << text;
  EXPECT_NE(std::string::npos, text.find("usehandsfree=false")) << text;
  EXPECT_NE(std::string::npos, text.find("bandwidth=0")) << text;
  EXPECT_NE(std::string::npos, text.find("jitter=60-800")) << text;

  // A later start leaves the settings alone.
  WriteText(ini, "[Settings]\nversion=2.7.1.1_13537\nusehandsfree=true\n[Audio Config]\nBandwidth=3\n");
  {
    ProgramRun run(folder, {"--help"});
    run.CloseInput();
    ASSERT_EQ(0, run.Finish());
  }
  text = ReadText(ini);
  EXPECT_NE(std::string::npos, text.find("usehandsfree=true")) << text;
  EXPECT_NE(std::string::npos, text.find("Bandwidth=3")) << text;
}

// What reading "softpanel.ini" found is logged at start at level 2: a
// folder in its place, keys written twice with the value used (a secret's
// masked), a copy of a cut-short write removed; a person's own hidden
// backup beside it is kept.
TEST(Process, WhatReadingTheSettingsFoundIsLoggedAtStart)
{
  const std::string config = "[CORE][CONFIG]";
  const struct {
    const char* name;
    bool folderInPlace;
    std::string ini;
    std::vector<std::string> logged;  // "PATH" stands for the settings file, "FOLDER" for its folder
  } cases[] = {
      {"a folder in place of the settings",
       true,
       "",
       {config +
        "The settings file PATH cannot be read (it is a folder): every setting reads its default, and no "
        "change is stored"}},
      {"keys written twice, hidden files beside",
       false,
       "[Settings]\ntracelevel=2\n[Advanced]\npasswordSalt=salt-one\n[settings]\nTraceLevel=9\n[Advanced]\n"
       "passwordSalt=salt-two\n",
       {config +
            "The settings file PATH has [Settings] tracelevel more than once (lines 2, 6): the first is used, "
            "'2'; the others are ignored",
        config +
            "The settings file PATH has [Advanced] passwordSalt more than once (lines 4, 8): the first is used, "
            "'***'; the others are ignored",
        config +
            "Removed FOLDER/.softpanel.ini.unfinished-write.Ab12Cd, a copy of the settings file PATH that a write "
            "cut short left"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramFolder folder;
    const auto ini = folder.UserData() / "softpanel.ini";
    if (c.folderInPlace) {
      std::filesystem::create_directories(ini);
    } else {
      WriteText(ini, c.ini);
      WriteText(folder.UserData() / ".softpanel.ini.backup", "[Settings]\ntracelevel=4\n");
      WriteText(folder.UserData() / ".softpanel.ini.unfinished-write.Ab12Cd", "[Settings]\ntracelevel=4\n");
    }
    ProgramRun run(folder, {"--help"});
    run.CloseInput();
    ASSERT_EQ(0, run.Finish());
    const std::string log = ReadText(folder.Log());
    for (std::string line : c.logged) {
      for (const auto& [name, value] : {std::pair<std::string, std::string>{"PATH", ini.string()},
                                        {"FOLDER", std::filesystem::canonical(folder.UserData()).string()}})
        if (const size_t at = line.find(name); at != std::string::npos)
          line.replace(at, name.size(), value);
      const size_t at = log.find(line);
      if (at == std::string::npos) {
        ADD_FAILURE() << line << "\n" << log;
        continue;
      }
      const size_t start = log.rfind('\n', at) + 1;
      EXPECT_NE(std::string::npos, log.substr(start, at - start).find(" L02 ")) << "at level 2: " << line;
    }
    EXPECT_EQ(std::string::npos, log.find("salt-")) << log;
    if (!c.folderInPlace) {
      EXPECT_TRUE(std::filesystem::exists(folder.UserData() / ".softpanel.ini.backup"));
      EXPECT_FALSE(std::filesystem::exists(folder.UserData() / ".softpanel.ini.unfinished-write.Ab12Cd"));
    }
  }
}

TEST(Process, TraceLevelsGiveTheirPtlibLevels)
{
  const struct {
    int trace;
    unsigned ptlib;
  } rows[] = {{-1, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 3}, {6, 3}, {7, 5}, {8, 6}, {9, 8}, {12, 11}};
  for (const auto& row : rows)
    EXPECT_EQ(row.ptlib, PelmarinProcess::PTraceLevelFor(row.trace)) << row.trace;
  EXPECT_EQ(0u, PelmarinProcess::LoggerMaskFor(-1));
  EXPECT_EQ(1u, PelmarinProcess::LoggerMaskFor(0));
  EXPECT_EQ(0x3Fu, PelmarinProcess::LoggerMaskFor(5));
}

TEST(Process, AUserDataFolderThatCannotBeMadeIsNamedOnce)
{
  ProgramFolder folder;
  // A file where the configuration folder should be.
  WriteText(folder.Home() / ".config", "not a folder");
  ProgramRun run(folder, {"--uitxt"});
  run.CloseInput();
  EXPECT_EQ(0, run.Finish());
  EXPECT_NE(std::string::npos, run.Output().find("cannot make the user data folder")) << run.Output();
  EXPECT_NE(std::string::npos, run.Output().find(kGuiReady)) << "start-up goes on";
}

// A stop signal on a terminal: the first closes the interface as "quit"
// does (the screen's last line "closed"), and once the interface has ended
// (here at -c's closing prompt, which waits for a key) a stop signal sent
// after the one-event window (500 ms from the first) ends the program at
// once, with 128 + the signal.
TEST(Process, ASecondStopSignalAfterTheOneEventWindowEndsTheProgramAtOnce)
{
  ProgramFolder folder;
  ProgramRun run(folder, {"--uitxt", "-c"}, ProgramRun::On::Terminal);
  ASSERT_TRUE(run.WaitForAnywhere(kGuiReady, kTerminalMs)) << run.Output();
  const auto first = std::chrono::steady_clock::now();
  ASSERT_EQ(0, ::kill(run.Pid(), SIGTERM));
  ASSERT_TRUE(run.WaitForAnywhere("Drovet Terminated: Press a key to exit...", kTerminalMs)) << run.Output();
  EXPECT_NE(std::string::npos, run.Output().find("closed")) << run.Output();
  std::this_thread::sleep_until(first + std::chrono::milliseconds(1500));
  ASSERT_EQ(0, ::kill(run.Pid(), SIGTERM));
  EXPECT_EQ(128 + SIGTERM, run.Finish(kTerminalMs)) << run.Output();
  // -c shows the trace lines on the terminal.
  for (const char* line : {"[PelmarinProcess]signal SIGTERM: the interface closes as at quit",
                           "keystation ending at once: signal SIGTERM again, "})
    EXPECT_NE(std::string::npos, run.Output().find(line)) << line << " in:\n" << run.Output();
}

TEST(SingleInstance, ASecondCopyFailsNamingTheFirst)
{
  ProgramFolder folder;
  ProgramRun first(folder, {"--uitxt"});
  ASSERT_TRUE(first.WaitForAnywhere(kGuiReady));
  ProgramRun second(folder, {"--uitxt"});
  second.CloseInput();
  // A refusal, not a success.
  EXPECT_EQ(1, second.Finish());
  EXPECT_NE(std::string::npos, second.Output().find("already running (PID " + std::to_string(first.Pid()) + ")"))
      << second.Output();
  EXPECT_EQ(std::string::npos, second.Output().find(kGuiReady));

  // On a terminal the refusal shows, and no trace line with it.
  ProgramRun third(folder, {"--uitxt"}, ProgramRun::On::Terminal);
  EXPECT_EQ(1, third.Finish(kTerminalMs));
  EXPECT_NE(std::string::npos, third.Output().find("already running (PID " + std::to_string(first.Pid()) + ")"))
      << third.Output();
  EXPECT_EQ(std::string::npos, third.Output().find("MODULE:General")) << third.Output();
  first.Send("quit\n");
  EXPECT_EQ(0, first.Finish());
}

TEST(SingleInstance, WithAdvancedIniBothRun)
{
  ProgramFolder folder;
  WriteText(folder.Prog() / "advanced.ini", "");
  ProgramRun first(folder, {"--uitxt"});
  ASSERT_TRUE(first.WaitForAnywhere(kGuiReady));
  ProgramRun second(folder, {"--uitxt"});
  EXPECT_TRUE(second.WaitForAnywhere(kGuiReady)) << second.Output();
  second.Send("quit\n");
  first.Send("quit\n");
  EXPECT_EQ(0, second.Finish());
  EXPECT_EQ(0, first.Finish());
}

TEST(SingleInstance, AfterTheFirstIsKilledANewCopyStarts)
{
  ProgramFolder folder;
  {
    ProgramRun first(folder, {"--uitxt"});
    ASSERT_TRUE(first.WaitForAnywhere(kGuiReady));
    first.Kill();
  }
  ProgramRun next(folder, {"--uitxt"});
  EXPECT_TRUE(next.WaitForAnywhere(kGuiReady)) << next.Output();
  next.Send("quit\n");
  EXPECT_EQ(0, next.Finish());
}

// On a terminal, as a person starts it: the logger's lines go to the log
// folder's file unless -c asks for them; the program's own lines (the text
// panel, usage, unknown options, the closing prompt) show either way.
struct TerminalCase {
  std::vector<std::string> args;
  // What to wait for on the screen, then what to type ("" types nothing).
  std::vector<std::pair<std::string, std::string>> dialogue;
  int exitCode;
  std::vector<std::string> screenHas;
  bool traceOnScreen;
};

void PrintTo(const TerminalCase& c, std::ostream* out)
{
  for (const std::string& arg : c.args)
    *out << arg << ' ';
}

class ProcessOnATerminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(ProcessOnATerminal, TraceLinesOnlyWithTheConsoleOption)
{
  constexpr const char* kTraceLine = "MODULE:General";
  const TerminalCase& c = GetParam();
  ProgramFolder folder;
  ProgramRun run(folder, c.args, ProgramRun::On::Terminal);
  for (const auto& [wait, type] : c.dialogue) {
    ASSERT_TRUE(run.WaitForAnywhere(wait, kTerminalMs)) << wait << " in:\n" << run.Output();
    if (!type.empty()) {
      EXPECT_TRUE(run.Type(type)) << "could not type " << type;
    }
  }
  EXPECT_EQ(c.exitCode, run.Finish(kTerminalMs)) << run.Output();
  for (const std::string& text : c.screenHas)
    EXPECT_NE(std::string::npos, run.Output().find(text)) << text << " in:\n" << run.Output();
  EXPECT_EQ(c.traceOnScreen, run.Output().find(kTraceLine) != std::string::npos) << run.Output();
  const std::string file = ReadText(folder.UserData() / "softpanellog" / PelmarinProcess::kStandardErrorFileName);
  EXPECT_EQ(!c.traceOnScreen, file.find(kTraceLine) != std::string::npos) << file;
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessOnATerminal,
                         ::testing::Values(
                             TerminalCase{
                                 {"--uitxt"}, {{kGuiReady, "help"}, {"quit", "quit"}}, 0, {"commands:", "bye"}, false},
                             TerminalCase{{"--uitxt", "-c"},
                                          {{kGuiReady, "quit"}, {"Drovet Terminated: Press a key to exit...", "1"}},
                                          0,
                                          {kGuiReady, "bye"},
                                          true},
                             TerminalCase{{"--bogus"}, {}, 2, {"--bogus", "Usage : drovet [Options] "}, false},
                             TerminalCase{{"--help"}, {}, 0, {"Usage : drovet [Options] "}, false}));
