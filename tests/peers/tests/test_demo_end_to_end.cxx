// The demo network end to end: scripts/demo.sh on this build tree with a
// tone as the microphone and a file as the loudspeaker, driven through the
// panel's text interface as a person would drive it, wrong inputs included.
#include "demoProcesses.h"

#include <testsupport/audioSignals.h>
#include <testsupport/childProcess.h>
#include <testsupport/soapPeers.h>
#include <testsupport/sourceFolder.h>
#include <testsupport/waitFor.h>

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
    ASSERT_TRUE(step("panel ready"));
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
  {
    testsupport::ChildProcess run(
        {.argv = {"/bin/bash", testsupport::SourceFolder() + "/scripts/demo.sh", tree, "--null-audio"},
         .env = {"DEMO_FOLDER=" + demo},
         .drop = {"DEMO_"},
         .errorFile = errors,
         .stop = testsupport::ChildProcess::Stop::Terminate});
    // The demo makes its certificates and starts four peers first.
    ASSERT_TRUE(run.WaitFor("panel ready", 90000)) << run.Output() << trace();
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

}  // namespace
