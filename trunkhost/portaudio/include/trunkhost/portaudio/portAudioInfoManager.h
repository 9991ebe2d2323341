// The trunk host's register of audio devices.
//
// An ordered list of device records, appended to and never reordered: a
// device's number is its position, kept for the life of the process (a
// device that goes stays listed, not present). A poll finds out whether the
// devices changed; each change raises the transaction number, so requests
// made against an older list are refused. The register also remembers the
// last capture and playback devices routed (in the settings file), keeps a
// bounded queue of device errors reported by the audio managers, and prints
// PortAudio's host and device table.
//
// PortAudio's Pa_Initialize and Pa_Terminate are reference counted and not
// thread-safe: every PortAudio call of the trunk host runs under
// PortAudioLibraryLock(). While PortAudio stays initialised elsewhere (an
// open stream) its device list is frozen, so hot-plugging is not seen then.
#pragma once

#include <trunkhost/portaudio/portAudioDevice.h>

#include <trunkhost/trunkhostError.h>

#include <basekit/fcThread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

/// The lock every call of PortAudio's initialise, terminate and device
/// queries runs under (ALSA's and JACK's messages are silenced before the
/// first).
FCMutex& PortAudioLibraryLock();

class PortAudioInfoManager {
 public:
  /// The audio back ends (the settings' audioManagerType).
  enum { ManagerPortAudio = 0, ManagerFile = 1 };
  static constexpr int32_t kFirstTransaction = 111;
  static constexpr int32_t kTransactionWrap = 36863;
  static constexpr int kErrorQueueLimit = 100;
  static constexpr int kErrorQueueKept = 80;

  /// The process-wide register (created on first use, with the configured
  /// back end).
  static PortAudioInfoManager& Instance();
  /// A register for one back end (tests, and the singleton).
  explicit PortAudioInfoManager(int32_t audioManagerType);
  virtual ~PortAudioInfoManager();
  PortAudioInfoManager(const PortAudioInfoManager&) = delete;
  PortAudioInfoManager& operator=(const PortAudioInfoManager&) = delete;

  /// One poll for device changes; always 1.
  int PollDeviceConfigurationChange();
  /// Fills and returns the status, then clears its changed flag.
  TrunkhostAudioDeviceConfigStatus& GetDeviceConfigStatus(TrunkhostAudioDeviceConfigStatus& status);
  int32_t GetTransactionNumber() const { return m_deviceChangeCount.load(); }
  bool IsTransactionNumberValid(int32_t transactionNumber) const
  {
    return transactionNumber == m_deviceChangeCount.load();
  }
  /// The number of devices, or -1 for a stale transaction number.
  int32_t GetNumberOfDevices(int32_t transactionNumber) const;
  /// A copy of a listed device (maybe not valid), or null for a stale number
  /// or a device number out of range; the caller deletes it.
  PortAudioInternalDevice* GetDevice(int32_t transactionNumber, int32_t deviceNumber);
  /// A copy of the first device with these names and a channel in the
  /// direction, or null.
  PortAudioInternalDevice* FindDevice(const char* hostApiName, const char* deviceName, bool input);
  PortAudioInternalDevice* GetLastInputDevice();
  PortAudioInternalDevice* GetLastOutputDevice();
  bool SetLastInputDevice(int32_t transactionNumber, int32_t deviceNumber);
  bool SetLastOutputDevice(int32_t transactionNumber, int32_t deviceNumber);

  /// Records one device error; beyond 100 the oldest go until 80 remain.
  void ReportError(uint32_t source, uint32_t area, uint32_t code, uint32_t detail);
  /// Moves every recorded error, oldest first, into a new queue the caller
  /// owns.
  TrunkhostErrorQueue* RetrieveErrorQueue();

  /// Prints the host and device table to standard output; true.
  bool PrintHostInfo();

  int32_t GetAudioManagerType() const { return m_audioManagerType; }

 protected:
  /// -1 error or a listed device differs, 0 no change, 1 host API count
  /// changed, 2 device count changed.
  int HasDeviceConfigurationChanged();
  /// Under the device-list lock: the number of devices, or -1.
  int RetrieveDevices();
  int32_t IncreaseDeviceChangeCount();

 private:
  bool SetLastDevice(int32_t transactionNumber, int32_t deviceNumber, bool input);

  const int32_t m_audioManagerType;
  int32_t m_hostApiCount = 0;
  std::atomic<int32_t> m_numberOfDevices{0};
  int32_t m_portAudioDeviceCount = 0;
  std::vector<PortAudioInternalDevice> m_devices;
  FCMutex m_deviceLock;
  FCMutex m_errorLock;
  FCMutex m_statusLock;
  bool m_pollInitialised = false;
  std::atomic<int32_t> m_deviceChangeCount{kFirstTransaction};
  std::unique_ptr<TrunkhostErrorQueue> m_errors;
  TrunkhostAudioDeviceConfigStatus m_status{true, false, 0};
};
