// Device records and the device register, over the file back end and
// PortAudio itself (whatever devices the machine has, maybe none).
#include <trunkhost/portaudio/portAudioInfoManager.h>

#include <trunkhost/trunkhostConfig.h>

#include <ptlib/config.h>

#include <gtest/gtest.h>

#include <testsupport/soapPeers.h>

#include <memory>
#include <string>

namespace {

// The using declarations make IncreaseDeviceChangeCount callable from the tests and inherit the
// constructors; no behaviour is overridden, so the tests exercise PortAudioInfoManager itself.
class Register : public PortAudioInfoManager {
 public:
  using PortAudioInfoManager::IncreaseDeviceChangeCount;
  using PortAudioInfoManager::PortAudioInfoManager;
};

// TrunkhostConfig::Instance() is shared by the whole process and is given a raw pointer to the
// PConfig that m_file owns. Each test therefore starts with an empty settings file attached and
// may call Open again to replace it.
class DeviceRegisterTest : public testing::Test {
 protected:
  void Open(const std::string& contents)
  {
    testsupport::TempFolder::Write(m_dir.File("trunkhost.ini"), contents);
    // On a second call this assignment destroys the previous PConfig, so nothing may read the
    // settings until Attach has been given the new one.
    m_file = std::make_unique<PConfig>(PString(m_dir.File("trunkhost.ini")), PString("Settings"));
    TrunkhostConfig::Instance().Attach(m_file.get());
  }
  void SetUp() override { Open(""); }
  // Runs before m_file is destroyed with the fixture, so the shared instance is not left pointing
  // at a dead PConfig.
  void TearDown() override { TrunkhostConfig::Instance().Attach(nullptr); }

  testsupport::TempFolder m_dir;
  std::unique_ptr<PConfig> m_file;
};

TEST_F(DeviceRegisterTest, RecordValidityAndNames)
{
  // The rows sit on both sides of each limit: rates 1 and 199999 pass while 0 and 200000 fail, and
  // channels in one direction are enough. The last rows each spoil one identifying value: a
  // negative index, a null API name, an empty device name.
  const struct {
    int32_t index;
    const char* api;
    const char* name;
    int32_t in, out, rate;
    bool valid;
  } cases[] = {
      {0, "ALSA", "hw:0", 2, 0, 199999, true},  {0, "ALSA", "hw:0", 2, 0, 200000, false},
      {0, "ALSA", "hw:0", 0, 2, 1, true},       {0, "ALSA", "hw:0", 2, 2, 0, false},
      {0, "ALSA", "hw:0", 0, 0, 48000, false},  {-1, "ALSA", "hw:0", 2, 2, 48000, false},
      {3, nullptr, "hw:0", 2, 2, 48000, false}, {3, "ALSA", "", 2, 2, 48000, false},
  };
  for (const auto& c : cases) {
    PortAudioInternalDevice device;
    device.Set(c.index, c.api, c.name, c.in, c.out, c.rate);
    EXPECT_EQ(device.IsValid(), c.valid) << c.index << " " << c.in << "/" << c.out << " " << c.rate;
  }
  PortAudioInternalDevice cleared;
  EXPECT_EQ(cleared.GetHostApiName(), nullptr);
  EXPECT_EQ(cleared.GetDeviceName(), nullptr);
  EXPECT_EQ(cleared.GetDeviceIndex(), -1);

  PortAudioInternalDevice jack;
  jack.Set(4, "JACK Audio Connection Kit", "system", 4, 4, 48000);
  PortAudioInternalDevice alsa;
  alsa.Set(5, "ALSA", "cinull", 128, 128, 44100);
  // Clearing the source after the copy shows that the copy keeps its own name text.
  PortAudioInternalDevice copy = alsa;
  alsa.Clear();
  EXPECT_EQ(std::string(copy.GetDeviceName()), "cinull");
  EXPECT_EQ(std::string(jack.GetFriendlyDeviceName()), "JACK");
  EXPECT_EQ(std::string(copy.GetFriendlyDeviceName()), "cinull");
  // The same jack record answers differently once the setting changes, so the friendly name is
  // worked out at each call and not stored by Set.
  Open("[Audio]\njackDeviceName=Studio\n");
  EXPECT_EQ(std::string(jack.GetFriendlyDeviceName()), "Studio");
}

TEST_F(DeviceRegisterTest, FileBackEndListsTwoDevicesAndPublishesItsStatus)
{
  Open("[Audio]\naudioManagerType=1\nnbrInputFileChannels=3\nnbrOutputFileChannels=2\n");
  Register reg(PortAudioInfoManager::ManagerFile);
  TrunkhostAudioDeviceConfigStatus status;
  reg.GetDeviceConfigStatus(status);
  // Before the first poll the status reports an error, and the starting number 111 is accepted
  // with zero devices.
  EXPECT_TRUE(status.errorOccurred);  // never polled yet
  EXPECT_EQ(reg.GetNumberOfDevices(111), 0);

  reg.PollDeviceConfigurationChange();
  reg.GetDeviceConfigStatus(status);
  EXPECT_FALSE(status.errorOccurred);
  EXPECT_TRUE(status.statusChanged);
  EXPECT_EQ(status.transactionNumber, 112);
  // Reading the status clears statusChanged, so the second read reports no change although the
  // transaction number stays 112.
  reg.GetDeviceConfigStatus(status);
  EXPECT_FALSE(status.statusChanged);
  reg.PollDeviceConfigurationChange();  // nothing changes any more
  reg.GetDeviceConfigStatus(status);
  EXPECT_FALSE(status.statusChanged);
  EXPECT_EQ(status.transactionNumber, 112);

  EXPECT_FALSE(reg.IsTransactionNumberValid(111));
  // An outdated number gives -1, which a caller can tell from the 0 of an empty list.
  EXPECT_EQ(reg.GetNumberOfDevices(111), -1);
  EXPECT_EQ(reg.GetNumberOfDevices(112), 2);
  EXPECT_EQ(reg.GetDevice(111, 1), nullptr);
  EXPECT_EQ(reg.GetDevice(112, 2), nullptr);
  EXPECT_EQ(reg.GetDevice(112, -1), nullptr);
  // GetDevice hands over a record that the caller must delete, hence the unique_ptr here and
  // below.
  std::unique_ptr<PortAudioInternalDevice> dummy(reg.GetDevice(112, 0));
  ASSERT_NE(dummy, nullptr);
  EXPECT_EQ(std::string(dummy->GetDeviceName()), "Dummy");
  EXPECT_EQ(std::string(dummy->GetHostApiName()), "FileIO");
  EXPECT_FALSE(dummy->IsValid());
  std::unique_ptr<PortAudioInternalDevice> files(reg.GetDevice(112, 1));
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(std::string(files->GetDeviceName()), "File");
  EXPECT_EQ(files->GetMaxInputChannels(), 3);
  EXPECT_EQ(files->GetMaxOutputChannels(), 2);
  EXPECT_EQ(files->GetDefaultSampleRate(), 16000);
  EXPECT_TRUE(files->IsValid());

  // The last devices: the dummy is refused, the file device remembered.
  EXPECT_FALSE(reg.SetLastInputDevice(112, 0));
  // Device 1 is usable, but the outdated number alone is enough for a refusal.
  EXPECT_FALSE(reg.SetLastOutputDevice(111, 1));
  EXPECT_TRUE(reg.SetLastInputDevice(112, 1));
  EXPECT_TRUE(reg.SetLastOutputDevice(112, 1));
  EXPECT_EQ(std::string(TrunkhostConfig::Instance().GetLastInputApi()), "FileIO");
  std::unique_ptr<PortAudioInternalDevice> last(reg.GetLastOutputDevice());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(std::string(last->GetDeviceName()), "File");
  EXPECT_EQ(reg.FindDevice("FileIO", "Dummy", true), nullptr);  // no channel in that direction
  EXPECT_EQ(reg.FindDevice("", "File", true), nullptr);
}

TEST_F(DeviceRegisterTest, TransactionNumbersWrapPast111)
{
  Register reg(PortAudioInfoManager::ManagerFile);
  EXPECT_EQ(reg.GetTransactionNumber(), 111);
  EXPECT_EQ(reg.IncreaseDeviceChangeCount(), 112);
  int32_t last = 112;
  // The loop ends only if the counter reaches 36862 without wrapping earlier. The next step goes
  // to 112 and not 111, so the starting number does not come back.
  while (last < 36862)
    last = reg.IncreaseDeviceChangeCount();
  EXPECT_EQ(last, 36862);
  EXPECT_EQ(reg.IncreaseDeviceChangeCount(), 112);
}

TEST_F(DeviceRegisterTest, ErrorQueueKeepsTheNewest)
{
  testsupport::LogCapture log;
  Register reg(PortAudioInfoManager::ManagerFile);
  for (uint32_t i = 0; i < 100; ++i)
    reg.ReportError(12, 10, 24, i);
  EXPECT_EQ(log.Count("Error Queue FULL"), 0);
  // Reports 0 to 99 fit without a warning; this 101st one triggers it. Of the 101 reports the
  // newest 80 remain, so the oldest left is 101 - 80 = 21.
  reg.ReportError(12, 10, 24, 100);
  EXPECT_EQ(log.Count("Error Queue FULL"), 1);
  std::unique_ptr<TrunkhostErrorQueue> queue(reg.RetrieveErrorQueue());
  ASSERT_EQ(queue->GetSize(), 80);
  std::unique_ptr<TrunkhostError> oldest(queue->Dequeue());
  EXPECT_EQ(oldest->GetDetail(), 21u);
  // Retrieving takes the collected errors away, so a second call yields an empty queue, not a null
  // pointer.
  std::unique_ptr<TrunkhostErrorQueue> again(reg.RetrieveErrorQueue());
  EXPECT_TRUE(again->IsEmpty());
}

TEST_F(DeviceRegisterTest, PortAudioPollEnumeratesWhateverIsThere)
{
  Register reg(PortAudioInfoManager::ManagerPortAudio);
  reg.PollDeviceConfigurationChange();
  TrunkhostAudioDeviceConfigStatus status;
  reg.GetDeviceConfigStatus(status);
  ASSERT_FALSE(status.errorOccurred);
  const int32_t transaction = status.transactionNumber;
  EXPECT_GE(transaction, 112);  // at least one host API always answers
  const int32_t count = reg.GetNumberOfDevices(transaction);
  EXPECT_GE(count, 0);
  // With the same devices present, a repeated poll must keep the transaction number, or numbers
  // held by callers would become invalid for no reason.
  reg.PollDeviceConfigurationChange();
  reg.GetDeviceConfigStatus(status);
  EXPECT_EQ(status.transactionNumber, transaction);
  EXPECT_EQ(reg.GetNumberOfDevices(transaction), count);
  // With no devices the loop body is skipped and the test still passes; d is the position in the
  // register, while GetDeviceIndex is the index stored in the record.
  for (int32_t d = 0; d < count; ++d) {
    std::unique_ptr<PortAudioInternalDevice> device(reg.GetDevice(transaction, d));
    ASSERT_NE(device, nullptr);
    EXPECT_GE(device->GetDeviceIndex(), 0);
  }
}

}  // namespace
