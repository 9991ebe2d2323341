// PortAudio's device probing prints nothing once the sound libraries are
// quiet (here with a HOME whose .asoundrc names a device that cannot open).
#include <platform/quietAudio.h>

#include <gtest/gtest.h>

#include <portaudio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(QuietAudioTest, DeviceProbingPrintsNothing)
{
  const std::filesystem::path home = std::filesystem::temp_directory_path() / "quiet-audio-test";
  std::filesystem::create_directories(home);
  std::ofstream(home / ".asoundrc") << "pcm.broken { type hw card 99 }\n";
  setenv("HOME", home.c_str(), 1);
  platform::QuietAudioLibraries();
  platform::QuietAudioLibraries();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Pa_Initialize(), paNoError);
    Pa_GetDeviceCount();
    Pa_Terminate();
  }
  const std::string printed = testing::internal::GetCapturedStderr();
  std::filesystem::remove_all(home);
  EXPECT_EQ(printed, "");
}

}  // namespace
