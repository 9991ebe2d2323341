// The demo network end to end: scripts/demo.sh on this build tree with a
// tone as the microphone and a file as the loudspeaker, driven through the
// panel's text interface as a person would drive it, wrong inputs included.
#include "demoProcesses.h"

#include <peers/mediaPeer.h>

#include <testsupport/audioSignals.h>
#include <testsupport/childProcess.h>
#include <testsupport/soapPeers.h>
#include <testsupport/sourceFolder.h>
#include <testsupport/waitFor.h>

#include <basekit/fcUtf8.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kToneHz = 1000;  // apart from the ring sounds (196, 440, 523 Hz)
constexpr double kTrunkhostToneHz = 700;  // the trunk host's file port plays it

uint32_t LE(const std::string& bytes, size_t at, int size)
{
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i)
    v = (v << 8) | static_cast<uint8_t>(bytes[at + size_t(i)]);
  return v;
}

// The largest share of the tone's frequency in any 100 ms of a mono 16-bit
// WAV recording louder than minimumRms (0 when none), found with the
// Goertzel filter. The ring sounds share the recording, at other pitches.
double ToneShare(const std::string& wav, double hz, double minimumRms)
{
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0)
    return 0;
  unsigned rate = 0;
  size_t at = 12;
  size_t data = 0;
  while (at + 8 <= wav.size()) {
    const std::string id = wav.substr(at, 4);
    const uint32_t size = LE(wav, at + 4, 4);
    if (id == "fmt " && at + 16 <= wav.size())
      rate = LE(wav, at + 12, 4);
    if (id == "data") {
      data = at + 8;  // to the end of the file: a recording still open has no size yet
      break;
    }
    at += 8 + size + (size & 1);
  }
  if (rate == 0 || data == 0)
    return 0;
  std::vector<double> samples;
  for (size_t i = data; i + 1 < wav.size(); i += 2)
    samples.push_back(static_cast<int16_t>(LE(wav, i, 2)));
  return testsupport::MeasureTone(samples, rate, hz, minimumRms).toneShare;
}

TEST(DemoEndToEnd, APersonLogsInTalksChatsAnswersUsesTheMatrixConnectsAChannelAndQuits)
{
  const std::string source = testsupport::SourceFolder();
  const std::string tree = demotest::BuildTree();
  const std::string demo = tree + "/demo-end-to-end";
  const std::string heard = tree + "/demo-end-to-end-heard.wav";
  std::remove(heard.c_str());
  const std::string errors = tree + "/demo-end-to-end.stderr";
  // The panel's trace lines: its standard error, in its log folder.
  const std::string panelTrace = demo + "/config/Sonvera/softpanellog/softpanelerr.log";
  const std::string panelLog = demo + "/config/Sonvera/softpanellog/softpanel.log";
  auto trace = [&] {
    const std::string text = testsupport::TempFolder::Read(panelTrace);
    return "\n" + panelTrace + " ends:\n" + text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  };
  demotest::ClearUnmarkedDemoFolder(demo);
  {
    // The script stops its peers on TERM.
    testsupport::ChildProcess run({.argv = {"/bin/bash", source + "/scripts/demo.sh", tree},
                                   .env = {"DEMO_FOLDER=" + demo, "DEMO_CAPTURE=tone:" + std::to_string(int(kToneHz)),
                                           "DEMO_PLAYBACK=file:" + heard},
                                   .drop = {"DEMO_"},
                                   .errorFile = errors,
                                   .stop = testsupport::ChildProcess::Stop::Terminate});
    auto step = [&](const std::string& text) {
      const bool seen = run.WaitFor(text);
      EXPECT_TRUE(seen) << "waited for: " << text << "\n"
                        << run.Output() << testsupport::TempFolder::Read(errors) << trace();
      return seen;
    };
    // The demo makes its certificates and starts four peers first.
    const demotest::DemoStart started = demotest::AwaitDemoPanel(run, demo);
    ASSERT_TRUE(started.ready) << started.steps << run.Output() << testsupport::TempFolder::Read(errors) << trace();
    run.Type("login demo demo");
    // Log-in complete: the whole conference list arrived.
    ASSERT_TRUE(step("connected '1'"));
    ASSERT_TRUE(step("authenticated 'demo'"));
    ASSERT_TRUE(step("conference 42 'Studio'"));
    // A second log-in while logged in is refused; the session stays. The
    // media server's invitation comes when it comes: before or after.
    run.Type("login demo demo");
    ASSERT_TRUE(run.WaitForAll(
        {"already logged in; type 'logout' first", "invitation from 'ann' to conference 42 (answer/reject 42)"}))
        << run.Output() << testsupport::TempFolder::Read(errors) << trace();
    run.Type("keys");
    // Lines of other threads may come between the list's lines.
    ASSERT_TRUE(step("keys: 2\n"));
    ASSERT_TRUE(step("  42 'Studio' idle"));
    ASSERT_TRUE(step("  43 'Announce' idle"));
    // Talk and listen on the conference that allows both.
    run.Type("talk 42");
    ASSERT_TRUE(step("key 42 'Studio' talk+listen"));
    // The tone the microphone gives comes back from the media server into
    // the recording (which a later device switch starts afresh).
    bool heardTone = false;
    for (int i = 0; i < 200 && !heardTone; ++i) {
      heardTone = ToneShare(testsupport::TempFolder::Read(heard), kToneHz, 300.0) > 0.5;
      if (!heardTone)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(heardTone);
    // The key stayed talk+listen all the while.
    const std::string output = run.Output();
    for (size_t at = output.find("key 42 'Studio' talk"); at != std::string::npos;
         at = output.find("key 42 'Studio' talk", at + 1))
      EXPECT_EQ(output.compare(at, 27, "key 42 'Studio' talk+listen"), 0) << output.substr(at, 60);
    run.Type("chat 8 end to end");
    // The echo may come before the panel has said the chat went out.
    ASSERT_TRUE(run.WaitForAll({"chat sent to 8", "chat from 'ann' (8): end to end\n"}))
        << run.Output() << testsupport::TempFolder::Read(errors) << trace();
    // A chat whose frame the data link could not carry is refused before it
    // is sent, with the longest text that fits. That text comes back whole;
    // one byte more, and its length holding a '~', are refused too. None of
    // the refused texts is sent (its echo would come before the last one's)
    // or written to the chat history.
    const std::string refusedPrefix = "chat not sent: it takes ";
    const std::string fitsPrefix = "; the longest text that fits now is ";
    const std::string fitsSuffix = " bytes (each '~' and '}' counts twice)\n";
    const std::string tooLong(1376, 'b');
    run.Type("chat 8 " + tooLong);
    ASSERT_TRUE(step(refusedPrefix));
    ASSERT_TRUE(step(fitsSuffix));
    const std::string refusal = run.Output();
    const size_t fitsAt = refusal.rfind(fitsPrefix);
    ASSERT_NE(fitsAt, std::string::npos) << refusal;
    const size_t longest = std::stoul(refusal.substr(fitsAt + fitsPrefix.size()));
    ASSERT_GT(longest, 1000U) << refusal;
    std::string holdingTilde(longest, 'd');
    holdingTilde[longest / 2] = '~';
    const std::vector<std::string> refused = {tooLong, std::string(longest + 1, 'c'), holdingTilde};
    for (size_t i = 1; i < refused.size(); ++i) {
      run.Type("chat 8 " + refused[i]);
      ASSERT_TRUE(step(refusedPrefix));
      ASSERT_TRUE(step(fitsPrefix + std::to_string(longest) + fitsSuffix));
    }
    const std::string fits(longest, 'e');
    run.Type("chat 8 " + fits);
    ASSERT_TRUE(run.WaitForAll({"chat sent to 8", "chat from 'ann' (8): " + fits + "\n"}))
        << run.Output().substr(run.Output().size() > 6000 ? run.Output().size() - 6000 : 0)
        << testsupport::TempFolder::Read(errors) << trace();
    // The chat archive of contact 8 holds what was sent to Ann beside her
    // answers; nothing else was archived.
    std::string history;
    std::vector<std::string> archives;
    for (const auto& entry : std::filesystem::directory_iterator(demo + "/config/Sonvera/softpaneldata"))
      if (entry.path().extension() == ".cht") {
        history += testsupport::TempFolder::Read(entry.path().string());
        archives.push_back(entry.path().filename().string());
      }
    EXPECT_EQ(archives, std::vector<std::string>{"demo-8.cht"});
    EXPECT_NE(history.find(";demo;" + fits + "\n"), std::string::npos) << history;
    for (const std::string& text : refused) {
      EXPECT_EQ(run.Output().find(text), std::string::npos) << text.substr(0, 20);
      EXPECT_EQ(history.find(text), std::string::npos) << text.substr(0, 20);
    }
    run.Type("answer 42");
    ASSERT_TRUE(step("invitation 42 accepted"));
    run.Type("contacts");
    // Lines of other threads (key states, the microphone detector) may come
    // between the list's lines.
    ASSERT_TRUE(step("contacts: 1\n"));
    ASSERT_TRUE(step("  8 'Ann' "));
    run.Type("devices");
    ASSERT_TRUE(step("  * file:" + heard));
    ASSERT_TRUE(step("  * tone:1000"));
    run.Type("mlogin");
    ASSERT_TRUE(step("connected '2'"));
    ASSERT_TRUE(step("matrix key 3 text 'DIRECTOR'"));
    run.Type("mkey 2 1 1");
    ASSERT_TRUE(step("matrix key 2 page 0 region 1 indication 1"));
    // The trunk host beside the panel: started and connected, its file
    // interface listed; channel 300's configurations come from the server,
    // and connecting port 0 each way brings the channel into a call with the
    // channels' media server, whose echo of the port's tone is recorded.
    run.Type("trunkhost start");
    ASSERT_TRUE(step("trunk host process running"));
    run.Type("trunkhost connect");
    ASSERT_TRUE(step("interface 1 'FileIO' 'File' inputs 2 outputs 2"));
    run.Type("interfaces");
    ASSERT_TRUE(step("  1 'FileIO' 'File' inputs=2 outputs=2"));
    run.Type("channels");
    ASSERT_TRUE(step("input (1) port 0 uses channel 300 'Line 1'"));
    ASSERT_TRUE(step("output (2) port 0 uses channel 300 'Line 1'"));
    // A port the interface does not have is refused before the trunk host
    // hears of it.
    run.Type("connectport 1 1 7");
    ASSERT_TRUE(step("refused: interface 1 has 2 input ports, no input port 7"));
    run.Type("connectport 1 1 0");
    ASSERT_TRUE(step("connect of input (1) port 0 on interface 1 requested"));
    run.Type("connectport 1 2 0");
    ASSERT_TRUE(step("connect of output (2) port 0 on interface 1 requested"));
    bool channelHeard = false;
    for (int i = 0; i < 300 && !channelHeard; ++i) {
      channelHeard = ToneShare(testsupport::TempFolder::Read(demo + "/heard1.wav"), kTrunkhostToneHz, 300.0) > 0.5;
      if (!channelHeard)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(channelHeard) << run.Output();
    for (const char* line :
         {"input (1) port 0: connected (1), channel 300", "output (2) port 0: connected (1), channel 300"})
      EXPECT_TRUE(run.WaitFor(line, 20000) || run.Output().find(line) != std::string::npos) << line;
    // A conference the list does not hold makes a private key, which goes
    // when it is left.
    run.Type("talk 99");
    ASSERT_TRUE(step("key 99 'unknown' talk+listen"));
    run.Type("leave 99");
    ASSERT_TRUE(step("key 99 'unknown' removed: "));
    // The log-out ends the matrix call first; after the next log-in the
    // matrix log-in is taken again and its key lights.
    run.Type("logout");
    ASSERT_TRUE(step("matrix call ended"));
    ASSERT_TRUE(step("logged out"));
    run.Type("login demo demo");
    ASSERT_TRUE(step("matrix credentials received (1055)"));
    run.Type("mlogin");
    ASSERT_TRUE(step("matrix log-in accepted (153)"));
    ASSERT_TRUE(step("matrix key 3 text 'DIRECTOR'"));
    run.Type("mkey 2 1 1");
    ASSERT_TRUE(step("matrix key 2 page 0 region 1 indication 1"));
    run.Type("mlogout");
    ASSERT_TRUE(step("matrix call ended"));
    run.Type("logout");
    ASSERT_TRUE(step("logged out"));
    run.Type("quit");
    ASSERT_TRUE(step("bye"));
    EXPECT_EQ(run.Finish(), 0) << run.Output() << testsupport::TempFolder::Read(errors) << trace();
  }
  EXPECT_EQ(demotest::PeersRunning(tree + "/bin", demo + "/logs"), std::vector<std::string>());
  EXPECT_EQ(demotest::ProgramsRunning(demo + "/trunkhost/trunkhost"), std::vector<std::string>());
}

// ---- quit while a call ends: each sequence on a demo of its own

// One command of a sequence: typed once holdMs have passed since the
// previous step's lines came, then the lines awaited in any order, and the
// text awaited in the panel's log (when not empty).
struct QuitStep {
  std::string type;
  std::vector<std::string> lines;
  int holdMs = 0;
  std::string logged = {};
};

struct QuitSequence {
  const char* name;
  std::vector<QuitStep> steps;
  // A text the panel's log holds once it has ended (when not empty).
  std::string loggedAtEnd = {};
};

// Runs the sequence on a demo of its own (its own folder, peers and ports),
// with the panel as CI builds it, and checks that the panel said "bye" and
// ended with status 0, with no sanitizer report in its trace.
void RunQuitSequence(const QuitSequence& sequence, int round)
{
  const std::string name = std::string(sequence.name) + ", run " + std::to_string(round);
  SCOPED_TRACE(name);
  const std::string tree = demotest::BuildTree();
  std::string folderName = sequence.name;
  std::replace_if(
      folderName.begin(), folderName.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '-');
  const std::string demo = tree + "/demo-quit-" + folderName + "-" + std::to_string(round);
  const std::string errors = demo + ".stderr";
  const std::string panelTrace = demo + "/config/Sonvera/softpanellog/softpanelerr.log";
  const std::string panelLog = demo + "/config/Sonvera/softpanellog/softpanel.log";
  auto trace = [&] {
    const std::string text = testsupport::TempFolder::Read(panelTrace);
    return testsupport::TempFolder::Read(errors) + "\n" + panelTrace + " ends:\n" +
        text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  };
  demotest::ClearUnmarkedDemoFolder(demo);
  {
    testsupport::ChildProcess run(
        {.argv = {"/bin/bash", testsupport::SourceFolder() + "/scripts/demo.sh", tree, "--null-audio"},
         .env = {"DEMO_FOLDER=" + demo},
         .drop = {"DEMO_"},
         .errorFile = errors,
         .stop = testsupport::ChildProcess::Stop::Terminate});
    // The demo makes its certificates and starts four peers first.
    const demotest::DemoStart started = demotest::AwaitDemoPanel(run, demo);
    ASSERT_TRUE(started.ready) << started.steps << run.Output() << trace();
    for (const QuitStep& step : sequence.steps) {
      if (step.holdMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(step.holdMs));
      run.Type(step.type);
      ASSERT_TRUE(run.WaitForAll(step.lines)) << "after '" << step.type << "'\n" << run.Output() << trace();
      if (!step.logged.empty()) {
        ASSERT_TRUE(testsupport::WaitFor(
            [&] { return testsupport::TempFolder::Read(panelLog).find(step.logged) != std::string::npos; }, 60000))
            << step.logged << "\n"
            << testsupport::TempFolder::Read(panelLog);
      }
    }
    EXPECT_EQ(run.Finish(), 0) << run.Output() << trace();
  }
  if (!sequence.loggedAtEnd.empty()) {
    EXPECT_NE(testsupport::TempFolder::Read(panelLog).find(sequence.loggedAtEnd), std::string::npos)
        << sequence.loggedAtEnd << "\n"
        << testsupport::TempFolder::Read(panelLog);
  }
  const std::string all = trace();
  for (const char* report : {"Sanitizer", "runtime error:"})
    EXPECT_EQ(all.find(report), std::string::npos) << all;
  EXPECT_EQ(demotest::PeersRunning(tree + "/bin", demo + "/logs"), std::vector<std::string>());
  EXPECT_EQ(demotest::ProgramsRunning(demo + "/trunkhost/trunkhost"), std::vector<std::string>());
}

// Runs the sequence several times at once, each run on a demo of its own.
void RunQuitSequenceSideBySide(const QuitSequence& sequence)
{
  constexpr int kRuns = 3;
  std::vector<std::thread> runs;
  for (int round = 1; round <= kRuns; ++round)
    runs.emplace_back([&sequence, round] { RunQuitSequence(sequence, round); });
  for (std::thread& run : runs)
    run.join();
}

const QuitStep kLogIn{"login demo demo", {"authenticated 'demo'", "matrix credentials received (1055)"}};
const QuitStep kMatrixLogIn{"mlogin", {"matrix log-in accepted (153)", "matrix key 3 text 'DIRECTOR'"}};
const QuitStep kQuit{"quit", {"bye"}};

// "quit" typed while a call's end is still on its way through the panel
// (the matrix call's end pauses inside the core before it goes on, up to
// 2 s): the panel waits for it and ends cleanly, and the server log-off that
// waited for the matrix call's end is asked for before the end.
TEST(DemoQuitSequences, QuitSoonAfterALogOutThatEndsTheMatrixCall)
{
  QuitStep quitSoonAfter = kQuit;
  quitSoonAfter.holdMs = 200;
  RunQuitSequenceSideBySide({"log-out ending the matrix call",
                             {kLogIn, kMatrixLogIn, {"logout", {"log-out requested"}}, quitSoonAfter},
                             "LogOff [IVR]"});
}

TEST(DemoQuitSequences, QuitWhileTheCorePausesWithTheMatrixCallsClear)
{
  // The core has the matrix call's clear (call 2) and pauses with it before
  // it tells the screen.
  const QuitStep logOut{"logout", {"log-out requested"}, 0, "[CORE]SetCallCleared token:2, reason:"};
  RunQuitSequenceSideBySide(
      {"log-out with the matrix call's clear in the core", {kLogIn, kMatrixLogIn, logOut, kQuit}, "LogOff [IVR]"});
}

TEST(DemoQuitSequences, QuitDuringAMatrixLogIn)
{
  RunQuitSequenceSideBySide({"matrix log-in", {kLogIn, {"mlogin", {"matrix log-in requested"}}, kQuit}});
}

TEST(DemoQuitSequences, QuitDuringATalkWithAPortConnected)
{
  RunQuitSequenceSideBySide({"talk with a port connected",
                             {kLogIn,
                              {"talk 42", {"key 42 'Studio' talk+listen"}},
                              {"trunkhost start", {"trunk host process running"}},
                              {"trunkhost connect", {"interface 1 'FileIO' 'File' inputs 2 outputs 2"}},
                              {"channels", {"input (1) port 0 uses channel 300 'Line 1'"}},
                              {"connectport 1 1 0", {"input (1) port 0: connected (1), channel 300"}},
                              kQuit}});
}

// ---- a request under way meeting the next command, and settings that stop
// a request: each sequence on a demo of its own, several side by side

// Long enough for a full log-in on a busy machine, short of the 70 s a
// log-in that hangs takes to time out. The lines awaited start with a line
// end where a hint of the panel could quote them ("... once 'logged out' is
// shown").
constexpr int kLogInMs = 30000;
// The line that ends a full log-in: the last conference of the list.
const char* const kLoggedIn = "\nkey 43 'Announce' idle";

// The count of the media server's last count line: the calls it holds (0
// before its first call).
int MediaCallsUp(const std::string& log)
{
  const std::string mark = "calls up: ";
  const size_t at = log.rfind(mark);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + mark.size());
}

// The calls the media server has had established.
int MediaCallsEstablished(const std::string& log)
{
  int count = 0;
  for (size_t at = log.find("established; calls up: "); at != std::string::npos;
       at = log.find("established; calls up: ", at + 1))
    ++count;
  return count;
}

// One demo of a sequence: scripts/demo.sh in a folder of its own, with
// entries for the panel's ini, and the panel as CI builds it.
class SequenceDemo {
 public:
  SequenceDemo(const std::string& name, const std::string& panelSettings)
      : m_tree(demotest::BuildTree()),
        m_demo(m_tree + "/demo-sequence-" + FolderName(name)),
        m_errors(m_demo + ".stderr"),
        m_panelTrace(m_demo + "/config/Sonvera/softpanellog/softpanelerr.log")
  {
    demotest::ClearUnmarkedDemoFolder(m_demo);
    std::vector<std::string> env{"DEMO_FOLDER=" + m_demo};
    if (!panelSettings.empty())
      env.push_back("DEMO_PANEL_SETTINGS=" + panelSettings);
    run.Start({.argv = {"/bin/bash", testsupport::SourceFolder() + "/scripts/demo.sh", m_tree, "--null-audio"},
               .env = env,
               .drop = {"DEMO_"},
               .errorFile = m_errors,
               .stop = testsupport::ChildProcess::Stop::Terminate});
  }

  std::string Folder() const { return m_demo; }
  std::string PanelTrace() const { return testsupport::TempFolder::Read(m_panelTrace); }
  std::string MediaLog() const { return testsupport::TempFolder::Read(m_demo + "/logs/mediapeer.log"); }
  // The panel's output, its standard error and the ends of its trace and
  // of the media server's log.
  std::string Context()
  {
    const std::string trace = testsupport::TempFolder::Read(m_panelTrace);
    std::string calls;
    const std::string media = MediaLog();
    for (size_t at = media.find("[PEER][MEDIA]"); at != std::string::npos; at = media.find("[PEER][MEDIA]", at + 1))
      calls += media.substr(at, media.find('\n', at) - at) + "\n";
    return run.Output() + testsupport::TempFolder::Read(m_errors) + "\n" + m_panelTrace + " ends:\n" +
        trace.substr(trace.size() > 6000 ? trace.size() - 6000 : 0) + "\nthe media server's calls:\n" + calls;
  }
  // Waits for each line in turn.
  bool Await(const std::vector<std::string>& lines, int ms = kLogInMs)
  {
    for (const std::string& line : lines)
      if (!run.WaitFor(line, ms)) {
        ADD_FAILURE() << "waited for: " << line << "\n" << Context();
        return false;
      }
    return true;
  }
  // A full log-in after this command.
  bool LogIn()
  {
    run.Type("login demo demo");
    return Await({"log-in requested for demo", "authenticated 'demo'", kLoggedIn});
  }
  // Waits until the media server holds no call.
  bool MediaHoldsNoCall()
  {
    if (testsupport::WaitFor([&] { return MediaCallsUp(MediaLog()) == 0; }, 20000))
      return true;
    ADD_FAILURE() << "the media server still holds a call\n" << Context();
    return false;
  }
  // The panel said "bye" and ended with status 0, with no sanitizer report
  // in its trace, and no peer or trunk host of the demo is left; the media
  // server held no call when it stopped.
  void ExpectCleanEnd()
  {
    ASSERT_TRUE(run.WaitFor("bye")) << Context();
    EXPECT_EQ(run.Finish(), 0) << Context();
    const std::string trace = testsupport::TempFolder::Read(m_errors) + testsupport::TempFolder::Read(m_panelTrace);
    for (const char* report : {"Sanitizer", "runtime error:"})
      EXPECT_EQ(trace.find(report), std::string::npos) << trace;
    EXPECT_NE(MediaLog().find("stopping; calls up: 0"), std::string::npos) << Context();
    EXPECT_EQ(demotest::PeersRunning(m_tree + "/bin", m_demo + "/logs"), std::vector<std::string>());
    EXPECT_EQ(demotest::ProgramsRunning(m_demo + "/trunkhost/trunkhost"), std::vector<std::string>());
  }

  testsupport::ChildProcess run;

 private:
  static std::string FolderName(std::string name)
  {
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '-');
    return name;
  }

  std::string m_tree;
  std::string m_demo;
  std::string m_errors;
  std::string m_panelTrace;
};

struct DemoSequence {
  std::string name;
  std::function<void(SequenceDemo&)> steps;
  // Entries "Section|key=value" (one a line) for the panel's ini.
  std::string panelSettings = {};
};

// Runs each sequence on a demo of its own, all at once.
void RunSequencesSideBySide(const std::vector<DemoSequence>& sequences)
{
  std::vector<std::thread> runs;
  for (const DemoSequence& sequence : sequences)
    runs.emplace_back([&sequence] {
      SCOPED_TRACE(sequence.name);
      SequenceDemo demo(sequence.name, sequence.panelSettings);
      // The demo makes its certificates and starts four peers first.
      const demotest::DemoStart started = demotest::AwaitDemoPanel(demo.run, demo.Folder());
      ASSERT_TRUE(started.ready) << started.steps << demo.Context();
      sequence.steps(demo);
    });
  for (std::thread& run : runs)
    run.join();
}

// "logout" typed while the log-in is under way (in one write with "login",
// or once the line after is shown): "logged out" comes once the call to the
// server has ended, the media server holds no call, and the next log-in
// completes; rounds times in a row.
DemoSequence LogOutDuringTheLogIn(const std::string& name, const std::string& after, int rounds)
{
  return {name, [after, rounds](SequenceDemo& demo) {
            for (int round = 1; round <= rounds; ++round) {
              SCOPED_TRACE("round " + std::to_string(round));
              if (after.empty()) {
                demo.run.Send("login demo demo\nlogout\n");
              } else {
                demo.run.Type("login demo demo");
                ASSERT_TRUE(demo.Await({after}));
                demo.run.Type("logout");
              }
              ASSERT_TRUE(demo.Await({"\nlogged out"}));
              ASSERT_TRUE(demo.MediaHoldsNoCall());
              ASSERT_TRUE(demo.LogIn());
              demo.run.Type("logout");
              ASSERT_TRUE(demo.Await({"\nlogged out"}));
              ASSERT_TRUE(demo.MediaHoldsNoCall());
            }
            // Each complete log-in's call reached the media server.
            EXPECT_GE(MediaCallsEstablished(demo.MediaLog()), rounds) << demo.Context();
            demo.run.Type("quit");
            demo.ExpectCleanEnd();
          }};
}

TEST(DemoRequestSequences, LogOutTypedDuringTheLogInEndsItsCallAndTheNextLogInCompletes)
{
  RunSequencesSideBySide({LogOutDuringTheLogIn("log-in and log-out in one write", "", 3),
                          LogOutDuringTheLogIn("log-out after the request", "log-in requested for demo", 1),
                          LogOutDuringTheLogIn("log-out after the call is up", "connected '1'", 1),
                          LogOutDuringTheLogIn("log-out after the preferences", "preferences received", 1)});
}

// "quit" typed while the log-in is under way: the panel ends with status 0,
// no sanitizer report, and no call left at the media server.
DemoSequence QuitDuringTheLogIn(const std::string& name, const std::string& after)
{
  return {name, [after](SequenceDemo& demo) {
            if (after.empty()) {
              demo.run.Send("login demo demo\nquit\n");
            } else {
              demo.run.Type("login demo demo");
              ASSERT_TRUE(demo.Await({after}));
              demo.run.Type("quit");
            }
            demo.ExpectCleanEnd();
          }};
}

TEST(DemoRequestSequences, QuitTypedDuringTheLogInLeavesNoCallAtTheMediaServer)
{
  RunSequencesSideBySide({QuitDuringTheLogIn("quit with the log-in", ""),
                          QuitDuringTheLogIn("quit after the log-in server's answer", "server log-in accepted (130)"),
                          QuitDuringTheLogIn("quit after the call is up", "connected '1'")});
}

// The trunk host's port commands until "connectport 1 <direction> <port>"
// is carried out: a command refused while the trunk host has not answered
// yet is typed again once it has.
bool ConnectPort(SequenceDemo& demo, int direction, int port)
{
  const std::string command = "connectport 1 " + std::to_string(direction) + " " + std::to_string(port);
  const std::string named = (direction == 1 ? "input (1) port " : "output (2) port ") + std::to_string(port);
  const std::string connected = named + ": connected (1)";
  for (int attempt = 0; attempt < 40; ++attempt) {
    const size_t from = demo.run.Output().size();
    demo.run.Type(command);
    std::string answer;
    const bool answered = testsupport::WaitFor(
        [&] {
          const std::string output = demo.run.Output();
          if (output.find(connected, from) != std::string::npos)
            answer = connected;
          else if (output.find("\nrefused: ", from - 1) != std::string::npos ||
                   output.find(named + " failed: ", from) != std::string::npos)
            answer = "again";
          return !answer.empty();
        },
        kLogInMs);
    if (!answered) {
      ADD_FAILURE() << command << " was neither carried out nor refused\n" << demo.Context();
      return false;
    }
    if (answer == connected)
      return demo.Await({connected});
    // Refused while the trunk host has not answered, or not carried out by a
    // trunk host still starting: the next status poll (every 2 s) brings its
    // answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ADD_FAILURE() << command << " stayed refused\n" << demo.Context();
  return false;
}

bool ConnectInputPort(SequenceDemo& demo)
{
  return ConnectPort(demo, 1, 0);
}

// The logs of the demo's trunk hosts, one after the other.
std::string TrunkhostLogs(SequenceDemo& demo)
{
  std::string logs;
  for (const auto& entry : std::filesystem::directory_iterator(demo.Folder() + "/config/Sonvera"))
    if (const std::string name = entry.path().filename().string();
        name.rfind("trunkhost", 0) == 0 && name.find(".log") != std::string::npos)
      logs += testsupport::TempFolder::Read(entry.path().string());
  return logs;
}

// The trunk hosts of the demo that run.
std::vector<std::string> TrunkhostsRunning(SequenceDemo& demo)
{
  return demotest::ProgramsRunning(demo.Folder() + "/trunkhost/trunkhost");
}

// The trunk host's commands pasted together, with a port connected, on the
// real programs:
// - "trunkhost stop" and "trunkhost start": the stop ends the old trunk
//   host (its own shut-down, not a forced end), its port connection is told
//   ended, a new trunk host runs, and the port connects again;
// - "trunkhost stop", "trunkhost start", "trunkhost stop": the last one
//   wins, the start is withdrawn, and no trunk host runs;
// - a trunk host that hangs (stopped with SIGSTOP) is replaced by
//   "trunkhost stop" and "trunkhost start" once the start's wait has run
//   out, and the screen says it was ended by force.
TEST(DemoRequestSequences, TrunkhostStopAndStartTypedTogetherStopStartAndConnectAgain)
{
  RunSequencesSideBySide(
      {{"trunk host stop and start", [](SequenceDemo& demo) {
          ASSERT_TRUE(demo.LogIn());
          demo.run.Type("trunkhost start");
          ASSERT_TRUE(demo.Await({"trunk host process running"}));
          demo.run.Type("trunkhost connect");
          ASSERT_TRUE(demo.Await({"interface 1 'FileIO' 'File' inputs 2 outputs 2"}));
          demo.run.Type("channels");
          ASSERT_TRUE(demo.Await({"input (1) port 0 uses channel 300 'Line 1'"}));
          ASSERT_TRUE(ConnectInputPort(demo));
          const std::string ended = "\nthe trunk host's end ended 1 port connection: input (1) port 0";

          SCOPED_TRACE("stop, start");
          size_t before = demo.run.Output().size();
          demo.run.Send("trunkhost stop\ntrunkhost start\n");
          ASSERT_TRUE(demo.Await(
              {"\ntrunk host stop requested", "\nthe trunk host is stopping: the start waits for its end",
               "\ntrunk host process stopped", ended, "\ntrunk host start requested", "\ntrunk host process running"}));
          // The old trunk host ended by its own stop, to its last line: the
          // start waited for its end and ended nothing by force.
          EXPECT_NE(TrunkhostLogs(demo).find("Trunkhost::Main ending: a stop request"), std::string::npos)
              << "the old trunk host was killed\n"
              << demo.Context();
          EXPECT_EQ(testsupport::TempFolder::Read(demo.Folder() + "/config/Sonvera/softpanellog/softpanel.log")
                        .find("Process Terminated (forced)"),
                    std::string::npos)
              << demo.Context();
          ASSERT_TRUE(ConnectInputPort(demo));
          // Output port 0 was never connected.
          EXPECT_EQ(demo.run.Output().find("output (2) port 0: not connected", before), std::string::npos)
              << demo.Context();

          SCOPED_TRACE("stop, start, stop");
          before = demo.run.Output().size();
          demo.run.Send("trunkhost stop\ntrunkhost start\ntrunkhost stop\n");
          ASSERT_TRUE(demo.Await({"\ntrunk host stop requested", "\nthe trunk host is stopping: the start waits",
                                  "\nthe start that waited for the stopping trunk host's end is withdrawn; the stop "
                                  "goes on",
                                  "\ntrunk host process stopped", ended}));
          ASSERT_TRUE(testsupport::WaitFor([&] { return TrunkhostsRunning(demo).empty(); }, 20000)) << demo.Context();
          // Once a poll has found it not answering (during its stop or after
          // its end), still none: the withdrawn start would have gone with
          // the stop's end.
          ASSERT_TRUE(testsupport::WaitFor(
              [&] {
                return demo.run.Output().find("\ntrunk host status not answering (4)", before) != std::string::npos;
              },
              20000))
              << demo.Context();
          EXPECT_EQ(TrunkhostsRunning(demo), std::vector<std::string>()) << demo.Context();
          EXPECT_EQ(demo.run.Output().find("trunk host start requested", before), std::string::npos) << demo.Context();
          demo.run.Type("trunkhost stop");
          ASSERT_TRUE(demo.Await({"\ntrunk host not running"}));

          SCOPED_TRACE("a hung trunk host replaced");
          demo.run.Type("trunkhost start");
          ASSERT_TRUE(demo.Await({"\ntrunk host process running"}));
          ASSERT_TRUE(ConnectInputPort(demo));
          const std::vector<std::string> hung = TrunkhostsRunning(demo);
          ASSERT_EQ(hung.size(), 1U) << demo.Context();
          ASSERT_TRUE(demotest::StopProcess(std::stoi(hung[0])));
          demo.run.Send("trunkhost stop\ntrunkhost start\n");
          ASSERT_TRUE(demo.Await({"\ntrunk host stop requested",
                                  "\nthe trunk host is stopping: the start waits for its end (at most 10 s)",
                                  "\nthe stopping trunk host did not end within 10 s: the start ends it by force",
                                  "\nthe trunk host's forced end ended 1 port connection: input (1) port 0",
                                  "\ntrunk host start requested", "\ntrunk host process running"}));
          ASSERT_TRUE(testsupport::WaitFor(
              [&] {
                const std::vector<std::string> now = TrunkhostsRunning(demo);
                return now.size() == 1 && now[0] != hung[0];
              },
              20000))
              << demo.Context();
          ASSERT_TRUE(ConnectInputPort(demo));
          demo.run.Type("quit");
          demo.ExpectCleanEnd();
        }}});
}

// A panel whose log-in and data-link time-outs are not whole numbers above
// 0 names both keys at start and again at the log-in, before its request;
// the log-in completes, and the session outlasts the data link's first
// silent seconds (a data_timeout taken as written ended it some 3 s after
// the log-in): a session command is still answered well after that.
DemoSequence TimeOutsNotTaken(const std::string& value)
{
  return {
      "time-outs " + value,
      [value](SequenceDemo& demo) {
        const std::string ini = testsupport::TempFolder::Read(demo.Folder() + "/config/Sonvera/softpanel.ini");
        ASSERT_NE(ini.find("\nlogin_timeout=" + value + "\n"), std::string::npos) << ini;
        ASSERT_NE(ini.find("\ndata_timeout=" + value + "\n"), std::string::npos) << ini;
        const std::vector<std::string> notices = {
            "\n[Settings] login_timeout '" + value + "' not taken: not a whole number above 0; the log-in uses 3000 ms",
            "\n[Settings] data_timeout '" + value + "' not taken: not a whole number above 0; the data link uses 30 s"};
        ASSERT_TRUE(demo.Await(notices, 20000));
        demo.run.Type("login demo demo");
        std::vector<std::string> logIn = notices;
        logIn.insert(logIn.end(), {"log-in requested for demo", "authenticated 'demo'", kLoggedIn});
        ASSERT_TRUE(demo.Await(logIn));
        // The core names the text not taken in its trace.
        const std::string traced = "[CORE][CONFIG]Settings/data_timeout '" + value +
            "' is not a whole number of seconds above 0: the data link uses the default 30";
        EXPECT_TRUE(testsupport::WaitFor([&] { return demo.PanelTrace().find(traced) != std::string::npos; }, 10000))
            << demo.Context();
        // Well past the old end, the session still holds.
        EXPECT_FALSE(demo.run.WaitFor("\nlogged out", 8000)) << demo.Context();
        demo.run.Type("keys");
        ASSERT_TRUE(demo.Await({"\nkeys: 2\n"}));
        EXPECT_EQ(demo.run.Output().find("not logged in"), std::string::npos) << demo.Context();
        demo.run.Type("quit");
        demo.ExpectCleanEnd();
      },
      "Settings|login_timeout=" + value + "\nSettings|data_timeout=" + value};
}

TEST(DemoSettingsSequences, TimeOutsNotTakenAreNamedAtStartAndAtTheLogInAndTheSessionHolds)
{
  RunSequencesSideBySide({TimeOutsNotTaken("0"), TimeOutsNotTaken("abc")});
}

// A media server address the server call could not use refuses "login" at
// once, naming the setting; nothing of the log-in starts.
DemoSequence MediaServerNotUsable(const std::string& name, const std::string& settings)
{
  return {name,
          [](SequenceDemo& demo) {
            demo.run.Type("login demo demo");
            ASSERT_TRUE(demo.run.WaitForAnywhere("log-in refused:", 10000)) << demo.Context();
            const std::string output = demo.run.Output();
            const size_t at = output.find("log-in refused:");
            ASSERT_TRUE(at == 0 || output[at - 1] == '\n') << output;
            const std::string line = output.substr(at, output.find('\n', at) - at);
            EXPECT_NE(line.find("mediaserver"), std::string::npos) << line;
            EXPECT_EQ(output.find("server log-in accepted"), std::string::npos) << output;
            demo.run.Type("quit");
            demo.ExpectCleanEnd();
            EXPECT_EQ(MediaCallsEstablished(demo.MediaLog()), 0);
          },
          settings};
}

// Writes the key's value into the [Control] section of the running demo
// panel's ini as a person's editor saves it (a new file in its place); the
// panel reads the file again when it has changed.
bool WriteControlSetting(SequenceDemo& demo, const std::string& key, const std::string& value)
{
  const std::string path = demo.Folder() + "/config/Sonvera/softpanel.ini";
  std::istringstream lines(testsupport::TempFolder::Read(path));
  std::string text;
  bool inControl = false;
  bool written = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() == '[')
      inControl = line == "[Control]";
    if (inControl && line.rfind(key + "=", 0) == 0) {
      line = key + "=" + value;
      written = true;
    }
    text += line + "\n";
  }
  const std::string saved = path + ".saved";
  return written && testsupport::TempFolder::Write(saved, text) && std::rename(saved.c_str(), path.c_str()) == 0;
}

// An empty [Control] nubraListenIP refuses "trunkhost connect", naming the
// setting: no request reaches the screen and every command after it is
// answered. So does one with a blank inside it (the control client would
// get it as written); once mended, the connection is made, blanks around
// the address, as a hand edit leaves them, being no part of it.
DemoSequence ControlAddressEmpty()
{
  return {"empty nubraListenIP",
          [](SequenceDemo& demo) {
            demo.run.Type("trunkhost connect");
            ASSERT_TRUE(demo.Await({"\ntrunk host control address '' is empty: set [Control] nubraListenIP"}));
            for (const auto& [command, answer] : std::vector<std::pair<std::string, std::string>>{
                     {"devices", "\nplayback devices: "},
                     {"help", "\ncommands:"},
                     {"trunkhost disconnect", "\ntrunk host not connected"},
                     {"trunkhost connect", "\ntrunk host control address"}}) {
              demo.run.Type(command);
              ASSERT_TRUE(demo.Await({answer}));
            }
            ASSERT_TRUE(WriteControlSetting(demo, "nubraListenIP", "127.0.0.1 x"));
            demo.run.Type("trunkhost connect");
            ASSERT_TRUE(
                demo.Await({"\ntrunk host control address '127.0.0.1 x' is not a host name or address: "
                            "check [Control] nubraListenIP"}));
            demo.run.Type("trunkhost stop");
            ASSERT_TRUE(demo.Await({"\ntrunk host not running"}));
            ASSERT_TRUE(WriteControlSetting(demo, "nubraListenIP", " 127.0.0.1\t"));
            demo.run.Type("trunkhost connect");
            ASSERT_TRUE(demo.Await({"\ntrunk host connect requested"}));
            demo.run.Type("quit");
            demo.ExpectCleanEnd();
            for (const char* leaked : {"<?xml", "Envelope", "accessToken", "placeHolder"})
              EXPECT_EQ(demo.run.Output().find(leaked), std::string::npos) << leaked << "\n" << demo.Context();
            EXPECT_EQ(demo.run.Output().find("trunk host stop requested"), std::string::npos) << demo.Context();
          },
          "Control|nubraListenIP="};
}

TEST(DemoSettingsSequences, AMediaServerAddressThatCannotBeUsedRefusesTheLogIn)
{
  RunSequencesSideBySide(
      {MediaServerNotUsable("port 99999", "Client Config|mediaserver=127.0.0.2:99999"),
       MediaServerNotUsable("empty, media address on", "Client Config|mediaserver=\nClient Config|usemediaip=true"),
       MediaServerNotUsable("garbage, media address on",
                            "Client Config|mediaserver=garbage\nClient Config|usemediaip=true"),
       ControlAddressEmpty()});
}

// ---- names outside ASCII

// How often piece occurs in text.
int Occurrences(const std::string& text, const std::string& piece)
{
  int count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
    ++count;
  return count;
}

// The value of the first "key=" line of an ini text (empty when none).
std::string IniValue(const std::string& ini, const std::string& key)
{
  const size_t at = ini.find("\n" + key + "=");
  if (at == std::string::npos)
    return std::string();
  const size_t start = at + key.size() + 2;
  return ini.substr(start, ini.find('\n', start) - start);
}

std::string NubraRequest(const std::string& op, const std::string& members)
{
  return testsupport::SoapEnvelope("urn:nubra", "<ns:" + op + ">" + members + "</ns:" + op + ">");
}

std::string Member(const std::string& name, const std::string& value)
{
  return "<" + name + ">" + value + "</" + name + ">";
}

// The trunk host's createconnection of a channel, with the demo's default
// connection token, logging in at host:port and calling the media server
// there.
std::string ChannelConnection(const std::string& name, const std::string& password, const std::string& host,
                              const std::string& port)
{
  return NubraRequest("nubra-createconnection",
                      Member("accessToken", "Spacer") + Member("loginName", name) + Member("loginPassword", password) +
                          Member("loginServerAddress", host) + Member("loginServerPort", port) +
                          Member("mediaServerAddress", host) + Member("mediaServerPort", port) +
                          Member("opt-info-str", "connectionType=channel"));
}

// The trunk host's setconfiguration; without a name its element is left
// out, as the panel sends it for a display name it does not pass on.
std::string MasterConfiguration(const std::optional<std::string>& name)
{
  std::string members = Member("accessToken", "placeHolder_Vacant");
  if (name)
    members += Member("master-display-name", *name);
  for (const auto& [element, value] :
       std::vector<std::pair<std::string, std::string>>{{"master-id", "9"},
                                                        {"encryption-mode", "1"},
                                                        {"frame-duration-in-ms", "20"},
                                                        {"min-jitter-in-ms", "0"},
                                                        {"expected-jitter-in-ms", "0"},
                                                        {"max-jitter-buffer-size-in-ms", "64"},
                                                        {"jitter-buffer-reduce-waiting-period", "200"},
                                                        {"jitter-buffer-delete-on-reduce-enable", "1"},
                                                        {"codec-family", "64"},
                                                        {"sampling-rate-in-hz", "16000"},
                                                        {"redundancy-level", "0"},
                                                        {"silence-suppression-enable", "0"},
                                                        {"auto-gain-control-enable", "0"},
                                                        {"noise-filtering-enable", "0"},
                                                        {"echo-cancellation-enable", "0"}})
    members += Member(element, value);
  return NubraRequest("nubra-setconfiguration", members);
}

// The demo's log-in server knows a user and a channel whose names and
// passwords hold U+00FC, U+2014 and U+1F600. The user logs in from the
// panel, the channel through the panel's trunk host and through a
// createconnection written as curl sends it: the log-in server receives
// the names' bytes as the panel and the script hold them. A master display
// name is stored in the trunk host's ini as those bytes, which stays UTF-8
// text; names that no UTF-8 text holds are refused, naming what held them,
// with nothing sent.
TEST(DemoNameSequences, NamesOutsideAsciiReachTheLogInServerByteForByte)
{
  RunSequencesSideBySide(
      {{"names outside ASCII", [](SequenceDemo& demo) {
          const std::string user = "J\xC3\xBCrgen\xE2\x80\x94\xC3\xBC\xF0\x9F\x98\x80";
          const std::string password = "pw\xE2\x80\x94\xC3\xBC\xF0\x9F\x98\x80";
          const std::string channel = peers::MediaPeer::kSecondChannelUser;
          const std::string channelPassword = peers::MediaPeer::kSecondChannelPassword;
          const std::string settings = demo.Folder() + "/config/Sonvera/";
          const auto loginLog = [&] { return testsupport::TempFolder::Read(demo.Folder() + "/logs/loginpeer.log"); };
          // The log-in server's accepted log-ins of the operation for the name.
          const auto accepted = [&](const std::string& operation, const std::string& name) {
            std::istringstream lines(loginLog());
            int count = 0;
            for (std::string line; std::getline(lines, line);)
              if (line.find(operation + ": user " + name + ", call number ") != std::string::npos &&
                  line.find(": accepted") != std::string::npos)
                ++count;
            return count;
          };

          demo.run.Type("trunkhost start");
          ASSERT_TRUE(demo.Await({"trunk host process running"}));
          demo.run.Type("trunkhost connect");
          ASSERT_TRUE(demo.Await({"interface 1 'FileIO' 'File' inputs 2 outputs 2"}));

          // A name typed in Latin-1 is refused, naming it, and nothing is sent.
          demo.run.Type("login J\xFCrgen pw");
          ASSERT_TRUE(
              demo.Await({"Login failed because the user name is not valid UTF-8 (at byte 2).", "log-in ended"}));
          demo.run.Type("login " + user + " " + password);
          ASSERT_TRUE(demo.Await({"authenticated '" + user + "'", kLoggedIn}));
          EXPECT_EQ(accepted("AuthenticateDrovetUser", user), 1) << loginLog();
          EXPECT_EQ(Occurrences(loginLog(), "AuthenticateDrovetUser: "), 1) << loginLog();

          const std::string panelIni = testsupport::TempFolder::Read(settings + "softpanel.ini");
          const int control = std::atoi(IniValue(panelIni, "nubraListenPort").c_str());
          const std::string loginServer = IniValue(panelIni, "loginserver");
          const std::string host = loginServer.substr(0, loginServer.find(':'));
          const std::string port = loginServer.substr(loginServer.find(':') + 1);
          ASSERT_NE(control, 0) << panelIni;

          // createconnection as curl sends it: the channel logs in.
          std::string answer =
              testsupport::HttpExchange(control, ChannelConnection(channel, channelPassword, host, port));
          ASSERT_EQ(testsupport::HttpStatus(answer), 200) << answer;
          const std::string conId = testsupport::XmlText(answer, "conId");
          EXPECT_TRUE(testsupport::WaitFor([&] { return accepted("AuthenticateChannel", channel) >= 1; }, kLogInMs))
              << loginLog();
          answer = testsupport::HttpExchange(
              control,
              NubraRequest("nubra-destroyconnection",
                           Member("accessToken", "placeHolder_Vacant") + Member("conId", conId)));
          EXPECT_EQ(testsupport::XmlText(answer, "result"), "0") << answer;
          EXPECT_TRUE(testsupport::WaitFor(
              [&] {
                const std::string all = testsupport::HttpExchange(
                    control, NubraRequest("nubra-getallconnectionstatus", Member("accessToken", "placeHolder_Vacant")));
                return testsupport::HttpStatus(all) == 200 && all.find("<conId>") == std::string::npos;
              },
              20000));
          const int before = accepted("AuthenticateChannel", channel);
          // A name that no UTF-8 text holds (a surrogate) is refused, naming the
          // request's field.
          answer = testsupport::HttpExchange(control, ChannelConnection("Kanal&#xD800;", channelPassword, host, port));
          EXPECT_EQ(testsupport::HttpStatus(answer), 500) << answer;
          EXPECT_EQ(testsupport::XmlText(answer, "faultstring"), "loginName is not valid UTF-8 (at byte 6)") << answer;

          // The panel's trunk host logs channel 301 in for output port 1.
          demo.run.Type("channels");
          ASSERT_TRUE(demo.Await({"output (2) port 1 uses channel 301 'Line 2'"}));
          ASSERT_TRUE(ConnectPort(demo, 2, 1));
          // Each channel log-in carried the name's bytes.
          EXPECT_GT(accepted("AuthenticateChannel", channel), before) << loginLog();
          EXPECT_EQ(Occurrences(loginLog(), "AuthenticateChannel: "), accepted("AuthenticateChannel", channel))
              << loginLog();

          // The master display name is stored as its UTF-8 bytes; one that no
          // UTF-8 text holds is refused and the settings file stays UTF-8 text.
          answer = testsupport::HttpExchange(control, MasterConfiguration(user));
          EXPECT_EQ(testsupport::HttpStatus(answer), 200) << answer;
          std::string ini = testsupport::TempFolder::Read(settings + "trunkhost.ini");
          EXPECT_EQ(IniValue(ini, "masterUserName"), user) << ini;
          EXPECT_TRUE(FCIsUtf8(ini)) << ini;
          answer = testsupport::HttpExchange(control, MasterConfiguration("&#xDFFF;"));
          EXPECT_EQ(testsupport::XmlText(answer, "faultstring"), "master-display-name is not valid UTF-8 (at byte 1)")
              << answer;
          ini = testsupport::TempFolder::Read(settings + "trunkhost.ini");
          EXPECT_EQ(IniValue(ini, "masterUserName"), user) << ini;
          EXPECT_TRUE(FCIsUtf8(ini)) << ini;
          // Without the name's element the rest is taken and the name held
          // stays.
          answer = testsupport::HttpExchange(control, MasterConfiguration(std::nullopt));
          EXPECT_EQ(testsupport::HttpStatus(answer), 200) << answer;
          EXPECT_EQ(testsupport::XmlText(answer, "result"), "0") << answer;
          ini = testsupport::TempFolder::Read(settings + "trunkhost.ini");
          EXPECT_EQ(IniValue(ini, "masterUserName"), user) << ini;

          demo.run.Type("quit");
          demo.ExpectCleanEnd();
        }}});
}

}  // namespace
