/*
 * Keeps the numbered list of audio devices that callers pick from, and a queue of reported errors.
 * A poll compares PortAudio's present devices with the list, reads them again on a difference and
 * publishes a status that the next reader collects. Changed counts raise a transaction number;
 * callers pass it back with a device number so that an outdated choice can be noticed. Separate
 * locks cover the PortAudio library, the list, the published status and the error queue, and the
 * poll takes the library lock before the others.
 */
#include <trunkhost/portaudio/portAudioInfoManager.h>

#include <trunkhost/trunkhostConfig.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>

#include <platform/sound/quietSoundSystems.h>

#include <portaudio.h>

#include <cstdio>
#include <cstring>

FCMutex& PortAudioLibraryLock()
{
  // Every Pa_Initialize runs under this lock: the sound libraries' own
  // diagnostics are silenced before the first.
  static FCMutex lock;
  // Runs each time the lock is asked for and before the caller can take it, so it precedes the
  // Pa_Initialize that the caller makes under the lock.
  PlatformSound::QuietSoundSystems();
  return lock;
}

PortAudioInfoManager& PortAudioInfoManager::Instance()
{
  // The manager type is read from the settings once, at the first call; a setting changed later
  // does not reach this instance. The language makes the first construction safe when threads race
  // for it.
  static PortAudioInfoManager instance(TrunkhostConfig::Instance().GetAudioManagerType());
  return instance;
}

PortAudioInfoManager::PortAudioInfoManager(int32_t audioManagerType)
    : m_audioManagerType(audioManagerType), m_errors(TrunkhostErrorQueue::Create())
{}

PortAudioInfoManager::~PortAudioInfoManager() = default;

// Compares, refreshes and publishes, in that order. The result is 1 on success and on failure
// alike, so the outcome has to be read through GetDeviceConfigStatus().
int PortAudioInfoManager::PollDeviceConfigurationChange()
{
  // One poll at a time, and PortAudio's reference-counted initialisation
  // serialised with every other user of the library.
  FCMutexLock library(PortAudioLibraryLock());
  TrunkhostAudioDeviceConfigStatus local(false, false, 0);
  const bool portAudio = m_audioManagerType == ManagerPortAudio;
  // PortAudio counts these calls and lists the devices only at the first. While a manager keeps
  // the library initialised, this call just raises the count, and the poll sees the devices as
  // they were listed then. A failed call needs no Pa_Terminate, so the early return stays
  // balanced.
  if (portAudio && Pa_Initialize() != paNoError) {
    FCLOG(16, "PollDeviceConfigurationChange() Initialization FAILED!");
    FCMutexLock status(m_statusLock);
    // Only the error flag changes here: a change nobody has read yet and the last transaction
    // number stay in place.
    m_status.errorOccurred = true;
    return 1;
  }
  m_pollInitialised = true;
  const int changed = HasDeviceConfigurationChanged();
  bool publishedError;
  {
    // Copied out under its own lock, which is released before m_deviceLock is taken, so the poll
    // does not hold the two together.
    FCMutexLock status(m_statusLock);
    publishedError = m_status.errorOccurred;
  }
  bool retrieveFailed = false;
  bool checkFailed = false;
  {
    FCMutexLock devices(m_deviceLock);
    // An error published by the previous poll means the list may be out of date, so it is read
    // again whatever the comparison said. Example: a renamed device gives -1 and publishes an
    // error; the next poll compares with the old list, gets -1 again, but refreshes the list here;
    // the poll after that compares with the fresh list.
    if (publishedError)
      RetrieveDevices();
    if (changed > 0) {
      // The number is raised before the list is read, so numbers handed out earlier are outdated
      // even if the reading then fails.
      local.transactionNumber = IncreaseDeviceChangeCount();
      local.statusChanged = true;
      if (RetrieveDevices() < 0) {
        local.errorOccurred = true;
        retrieveFailed = true;
      }
    } else if (changed == 0) {
      local.transactionNumber = m_deviceChangeCount.load();
    } else {
      checkFailed = true;
      local.errorOccurred = true;
      // A failing comparison is announced as a change only by the first poll that meets it. As
      // long as the error stays published, later failing polls do not raise the flag again.
      local.statusChanged = !publishedError;
    }
  }
  if (retrieveFailed)
    FCLOG(8, "PollDeviceConfigurationChange() ERROR retrieving devices");
  if (checkFailed)
    FCLOG(8, "PollDeviceConfigurationChange() ERROR checking for device change");
  if (m_pollInitialised) {
    m_pollInitialised = false;
    // Gives back only the reference this poll took; a manager with open streams holds its own, and
    // the library stays up for it.
    if (portAudio && Pa_Terminate() != paNoError) {
      FCLOG(8, "PollDeviceConfigurationChange() Termination FAILED!");
      local.errorOccurred = true;
    }
  }
  FCMutexLock status(m_statusLock);
  m_status.errorOccurred = local.errorOccurred;
  // The change flag adds up until it is read, while the error flag and the number show the latest
  // poll. If one poll finds a change and the next finds none, a reader coming afterwards still
  // sees statusChanged as true.
  m_status.statusChanged = m_status.statusChanged || local.statusChanged;
  m_status.transactionNumber = local.transactionNumber;
  return 1;
}

TrunkhostAudioDeviceConfigStatus& PortAudioInfoManager::GetDeviceConfigStatus(TrunkhostAudioDeviceConfigStatus& status)
{
  FCMutexLock lock(m_statusLock);
  status.errorOccurred = m_status.errorOccurred;
  status.statusChanged = m_status.statusChanged;
  status.transactionNumber = m_status.transactionNumber;
  // Reading uses the change up: a second call with no poll in between gets false, so with two
  // readers only the first learns of it.
  m_status.statusChanged = false;
  return status;
}

int32_t PortAudioInfoManager::GetNumberOfDevices(int32_t transactionNumber) const
{
  // Answers without taking the device lock. An outdated transaction number gives -1, which keeps
  // it apart from 0 for an empty list.
  return IsTransactionNumberValid(transactionNumber) ? m_numberOfDevices.load() : -1;
}

PortAudioInternalDevice* PortAudioInfoManager::GetDevice(int32_t transactionNumber, int32_t deviceNumber)
{
  FCMutexLock lock(m_deviceLock);
  // Both sizes are tested because they can differ: RetrieveDevices() sets m_numberOfDevices to 0
  // before it reads, and a failed reading leaves it there while m_devices still holds the old
  // entries. Every device number is then refused until a reading succeeds.
  if (!IsTransactionNumberValid(transactionNumber) || deviceNumber < 0 || deviceNumber >= int32_t(m_devices.size()) ||
      deviceNumber >= m_numberOfDevices.load())
    return nullptr;
  // A new object made under the lock, so the caller does not hold a pointer into m_devices, which
  // may move when the list grows. The caller owns it and has to delete it.
  return new PortAudioInternalDevice(m_devices[size_t(deviceNumber)]);
}

// Looks a device up by its names, which stay usable when numbers change, and returns a new object
// owned by the caller, or null. A device with the right names but no channel in the wanted
// direction does not match. Entries of devices that have gone away are searched too, so the caller
// has to check validity.
PortAudioInternalDevice* PortAudioInfoManager::FindDevice(const char* hostApiName, const char* deviceName, bool input)
{
  if (hostApiName == nullptr || *hostApiName == '\0' || deviceName == nullptr || *deviceName == '\0')
    return nullptr;
  FCMutexLock lock(m_deviceLock);
  for (const PortAudioInternalDevice& device : m_devices) {
    const char* api = device.GetHostApiName();
    const char* name = device.GetDeviceName();
    const int32_t channels = input ? device.GetMaxInputChannels() : device.GetMaxOutputChannels();
    if (api != nullptr && name != nullptr && std::strcmp(api, hostApiName) == 0 && std::strcmp(name, deviceName) == 0 &&
        channels > 0)
      return new PortAudioInternalDevice(device);
  }
  return nullptr;
}

PortAudioInternalDevice* PortAudioInfoManager::GetLastInputDevice()
{
  const TrunkhostConfig& config = TrunkhostConfig::Instance();
  return FindDevice(config.GetLastInputApi(), config.GetLastInputDevice(), true);
}

PortAudioInternalDevice* PortAudioInfoManager::GetLastOutputDevice()
{
  const TrunkhostConfig& config = TrunkhostConfig::Instance();
  return FindDevice(config.GetLastOutputApi(), config.GetLastOutputDevice(), false);
}

bool PortAudioInfoManager::SetLastInputDevice(int32_t transactionNumber, int32_t deviceNumber)
{
  return SetLastDevice(transactionNumber, deviceNumber, true);
}

bool PortAudioInfoManager::SetLastOutputDevice(int32_t transactionNumber, int32_t deviceNumber)
{
  return SetLastDevice(transactionNumber, deviceNumber, false);
}

bool PortAudioInfoManager::SetLastDevice(int32_t transactionNumber, int32_t deviceNumber, bool input)
{
  std::unique_ptr<PortAudioInternalDevice> device(GetDevice(transactionNumber, deviceNumber));
  // The choice is stored only for a valid device with at least one channel in the wanted
  // direction; otherwise the settings keep the previous device.
  if (!device || !device->IsValid() || (input ? device->GetMaxInputChannels() : device->GetMaxOutputChannels()) < 1)
    return false;
  // The settings store writes only values that differ, so routing to the
  // same device again costs no file write.
  TrunkhostConfig& config = TrunkhostConfig::Instance();
  if (input) {
    config.SetLastInputApi(device->GetHostApiName());
    config.SetLastInputDevice(device->GetDeviceName());
  } else {
    config.SetLastOutputApi(device->GetHostApiName());
    config.SetLastOutputDevice(device->GetDeviceName());
  }
  return true;
}

void PortAudioInfoManager::ReportError(uint32_t source, uint32_t area, uint32_t code, uint32_t detail)
{
  // Created before the lock is taken; from Enqueue on, the queue holds the error until it is
  // trimmed away or handed out by RetrieveErrorQueue().
  TrunkhostError* error = TrunkhostError::Create(source, area, code, detail);
  bool trimmed = false;
  {
    FCMutexLock lock(m_errorLock);
    m_errors->Enqueue(error);
    if (m_errors->GetSize() > kErrorQueueLimit) {
      trimmed = true;
      // Going over the limit cuts the queue back to kErrorQueueKept entries instead of dropping a
      // single one. The dequeued errors belong to nobody else, so they are deleted here.
      while (m_errors->GetSize() > kErrorQueueKept)
        delete m_errors->Dequeue();
    }
  }
  if (trimmed)
    FCLOG(4, "ReportError() - Error Queue FULL, deleting oldest elements!!");
}

TrunkhostErrorQueue* PortAudioInfoManager::RetrieveErrorQueue()
{
  TrunkhostErrorQueue* queue = TrunkhostErrorQueue::Create();
  FCMutexLock lock(m_errorLock);
  // Moves the pointers one by one until Dequeue gives null. The caller then owns the returned
  // queue, which is empty but not null when nothing was reported, and m_errors stays in use for
  // later errors.
  while (TrunkhostError* error = m_errors->Dequeue())
    queue->Enqueue(error);
  return queue;
}

// Load and store are two separate steps, so two callers at once could produce the same number. The
// poll prevents that by calling this with the library and device locks held.
int32_t PortAudioInfoManager::IncreaseDeviceChangeCount()
{
  int32_t count = m_deviceChangeCount.load() + 1;
  // The count wraps to one above kFirstTransaction, not to it. HasDeviceConfigurationChanged()
  // takes kFirstTransaction as the sign that no poll has filled the list yet, and a wrap must not
  // look like that.
  if (count >= kTransactionWrap)
    count = kFirstTransaction + 1;
  m_deviceChangeCount.store(count);
  FCLOG(8, "IncreaseDeviceChangeCount() INCREASED device change count, cnt=" << count);
  return count;
}

// Gives a positive value for changed counts, 0 for no difference and -1 for a failed query or an
// entry that no longer matches. The poll gives only positive values a new transaction number; -1
// is published as an error. m_devices is read without m_deviceLock, relying on the library lock
// that the poll holds while it changes the list.
int PortAudioInfoManager::HasDeviceConfigurationChanged()
{
  // Managers without PortAudio have nothing to compare. They report one change at the first poll,
  // which fills the list and raises the count, and none from then on.
  if (m_audioManagerType != ManagerPortAudio)
    return m_deviceChangeCount.load() == kFirstTransaction ? 1 : 0;
  const PaHostApiIndex apiCount = Pa_GetHostApiCount();
  FCLOG(16, "RetrieveDevices() apiCnt: " << apiCount);
  if (apiCount < 0) {
    FCLOG(8,
          "RetrieveDevices() Failed to retrieve number of available Host APIs, error=(" << apiCount << ") "
                                                                                        << Pa_GetErrorText(apiCount));
    return -1;
  }
  const PaDeviceIndex deviceCount = Pa_GetDeviceCount();
  FCLOG(16, "RetrieveDevices() devCnt: " << deviceCount);
  if (deviceCount < 0) {
    FCLOG(8,
          "RetrieveDevices() Failed to retrieve number of internal devices, error=(" << deviceCount << ") "
                                                                                     << Pa_GetErrorText(deviceCount));
    return -1;
  }
  if (apiCount != m_hostApiCount) {
    FCLOG(8, "HasDeviceConfigurationChanged() hostApi cnt changed, old=" << m_hostApiCount << ", new=" << apiCount);
    return 1;
  }
  // Compared with PortAudio's count at the last reading and not with m_devices.size(), since the
  // list also keeps devices that have gone. With three entries of which one is unplugged,
  // PortAudio reports 2 and the stored count is 2 as well.
  if (deviceCount != m_portAudioDeviceCount) {
    FCLOG(8,
          "HasDeviceConfigurationChanged() device cnt changed, old=" << m_portAudioDeviceCount
                                                                     << ", new=" << deviceCount);
    return 2;
  }
  for (size_t position = 0; position < m_devices.size(); ++position) {
    const PortAudioInternalDevice& listed = m_devices[position];
    const PaDeviceInfo* info = listed.GetDeviceIndex() >= 0 ? Pa_GetDeviceInfo(listed.GetDeviceIndex()) : nullptr;
    if (info == nullptr) {
      // An entry that was already invalid is expected to have no PortAudio device behind it; only
      // a valid one that has lost its device is an error.
      if (!listed.IsValid())
        continue;
      FCLOG(8, "HasDeviceConfigurationChanged() paDevInfo is NULL and device was Valid!!");
      return -1;
    }
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
    if (api == nullptr) {
      if (!listed.IsValid())
        continue;
      FCLOG(8, "HasDeviceConfigurationChanged() paHostApiInfo is NULL and device was Valid!!");
      return -1;
    }
    const char* listedApi = listed.GetHostApiName() != nullptr ? listed.GetHostApiName() : "";
    const char* listedName = listed.GetDeviceName() != nullptr ? listed.GetDeviceName() : "";
    if (std::strcmp(listedApi, api->name != nullptr ? api->name : "") != 0 ||
        std::strcmp(listedName, info->name != nullptr ? info->name : "") != 0) {
      FCLOG(8, "HasDeviceConfigurationChanged() Name is different than before!!");
      return -1;
    }
    if (listed.GetMaxInputChannels() != info->maxInputChannels ||
        listed.GetMaxOutputChannels() != info->maxOutputChannels) {
      FCLOG(8,
            "HasDeviceConfigurationChanged() In/out nbr is different than before!!\n\t\t id="
                << position << " name=" << FCEscapeControls(listedApi) << ":" << FCEscapeControls(listedName) << " ("
                << listed.GetMaxInputChannels() << "," << listed.GetMaxOutputChannels() << ") ("
                << info->maxInputChannels << "," << info->maxOutputChannels << ")");
      return -1;
    }
    // The rate is cut to a whole number in the same way as when RetrieveDevices() stored it, so
    // 44100.0 compares equal to 44100.
    if (listed.GetDefaultSampleRate() != int32_t(info->defaultSampleRate)) {
      FCLOG(8, "HasDeviceConfigurationChanged() sampling Rate is different than before!!");
      return -1;
    }
  }
  return 0;
}

// Brings m_devices up to date and returns its size, or -1 on a PortAudio error. Entries are
// updated or appended but not removed, so a device number keeps naming the same device. Example: A
// is 0 and B is 1; B is unplugged and C appears; B stays at 1 with index -1 and C becomes 2. The
// caller has to hold the library and device locks.
int PortAudioInfoManager::RetrieveDevices()
{
  // Reset first, so that a reading which fails part way leaves a device count of 0 and GetDevice()
  // hands out nothing.
  m_hostApiCount = 0;
  m_numberOfDevices.store(0);
  if (m_audioManagerType == ManagerFile) {
    // The two fixed entries are added once and then kept: number 0 has no channels, so
    // SetLastDevice() refuses it, and number 1 carries the channel counts from the settings.
    if (m_devices.empty()) {
      const TrunkhostConfig& config = TrunkhostConfig::Instance();
      const PString api = config.GetAudioManagerName();
      PortAudioInternalDevice dummy;
      dummy.Set(0, api, "Dummy", 0, 0, 16000);
      m_devices.push_back(dummy);
      PortAudioInternalDevice files;
      files.Set(1, api, config.GetFileDeviceName(), config.GetNbrInputFileChannels(), config.GetNbrOutputFileChannels(),
                16000);
      m_devices.push_back(files);
    }
    m_hostApiCount = 1;
    m_numberOfDevices.store(int32_t(m_devices.size()));
    return int(m_devices.size());
  }
  if (m_audioManagerType != ManagerPortAudio)
    return 0;
  // Every entry starts as absent; those PortAudio still lists get their index back from Set()
  // below, the others keep -1.
  for (PortAudioInternalDevice& device : m_devices)
    device.SetDeviceIndex(-1);
  const PaHostApiIndex apiCount = Pa_GetHostApiCount();
  if (apiCount < 0) {
    FCLOG(16,
          "RetrieveDevices() Failed to retrieve number of available Host APIs, error: " << Pa_GetErrorText(apiCount)
                                                                                        << "[" << apiCount << "]");
    return -1;
  }
  m_hostApiCount = apiCount;
  const PaDeviceIndex deviceCount = Pa_GetDeviceCount();
  if (deviceCount < 0) {
    FCLOG(8,
          "RetrieveDevices() Failed to retrieve number of internal devices, error: " << Pa_GetErrorText(deviceCount)
                                                                                     << "[" << deviceCount << "]");
    return -1;
  }
  m_portAudioDeviceCount = deviceCount;
  for (PaDeviceIndex index = 0; index < deviceCount; ++index) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    const PaHostApiInfo* api = info != nullptr ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
    if (info == nullptr || api == nullptr)
      continue;
    const char* apiName = api->name != nullptr ? api->name : "";
    const char* name = info->name != nullptr ? info->name : "";
    FCLOG(8, "RetrieveDevices() Searching existing entry for  " << apiName << ":" << name);
    PortAudioInternalDevice* found = nullptr;
    // The host API and the device name together identify an entry. The same name under another API
    // is only logged and the search goes on, so one piece of hardware offered by two APIs gets two
    // entries.
    for (size_t position = 0; position < m_devices.size() && found == nullptr; ++position) {
      PortAudioInternalDevice& entry = m_devices[position];
      const char* entryName = entry.GetDeviceName() != nullptr ? entry.GetDeviceName() : "";
      const char* entryApi = entry.GetHostApiName() != nullptr ? entry.GetHostApiName() : "";
      if (std::strcmp(entryName, name) != 0)
        continue;
      if (std::strcmp(entryApi, apiName) == 0) {
        FCLOG(8, "RetrieveDevices() Updating Device[" << position << "]:" << apiName << ":" << name);
        if (entry.GetMaxInputChannels() != info->maxInputChannels ||
            entry.GetMaxOutputChannels() != info->maxOutputChannels)
          FCLOG(8,
                "RetrieveDevices() Updating Port Count on Device ["
                    << position << "]:" << name << " (" << info->maxInputChannels << "," << info->maxOutputChannels
                    << ")");
        found = &entry;
      } else {
        FCLOG(8,
              "RetrieveDevices() Found Device with Name:"
                  << name << " id:" << position << " with (" << entry.GetMaxInputChannels() << ","
                  << entry.GetMaxOutputChannels() << ") not (" << info->maxInputChannels << ","
                  << info->maxOutputChannels << ")");
      }
    }
    if (found == nullptr) {
      FCLOG(8, "RetrieveDevices() Adding Device[" << m_devices.size() << "]:" << apiName << ":" << name);
      m_devices.emplace_back();
      // Taken after the append, because growing the vector can move its elements. The pointer is
      // used only within this round of the loop.
      found = &m_devices.back();
    }
    found->Set(index, apiName, name, info->maxInputChannels, info->maxOutputChannels, int32_t(info->defaultSampleRate));
  }
  m_numberOfDevices.store(int32_t(m_devices.size()));
  return int(m_devices.size());
}

bool PortAudioInfoManager::PrintHostInfo()
{
  const char* begin = "\nPortAudioManager::PrintHostInfo() ---------- BEGIN ----------\n";
  const char* end = "\nPortAudioManager::PrintHostInfo() ---------- END   ----------\n";
  if (m_audioManagerType == ManagerFile) {
    std::printf("%s\n\tFile IO Audio Manager!!\n%s", begin, end);
    return true;
  }
  if (m_audioManagerType != ManagerPortAudio) {
    std::printf("%s\n\tOther Audio Manager !!\n%s", begin, end);
    return true;
  }
  // The library lock is held to the end, so no poll or manager that takes it can terminate
  // PortAudio while the names it owns are printed.
  FCMutexLock library(PortAudioLibraryLock());
  const bool initialised = Pa_Initialize() == paNoError;
  std::printf("%s", begin);
  std::printf("\nPa_GetVersion: %d", Pa_GetVersion());
  std::printf("\nPa_GetVersionText: %s \n", Pa_GetVersionText());
  // If the initialisation failed and nobody else holds the library, this is a negative error code;
  // it is printed and the loop below does not run.
  const PaHostApiIndex apiCount = Pa_GetHostApiCount();
  std::printf("\nPa_GetHostApiCount result=%d\n", apiCount);
  std::printf("\nPa_GetDefaultHostApi result=%d\n", Pa_GetDefaultHostApi());
  for (PaHostApiIndex i = 0; i < apiCount; ++i) {
    const PaHostApiInfo* api = Pa_GetHostApiInfo(i);
    if (api == nullptr)
      continue;
    std::printf("\nHostApi #%d name=%s", i, api->name);
    std::printf("\nHostApi #%d devCnt=%d", i, api->deviceCount);
    std::printf("\nHostApi #%d defaultInputDev: hostApiDeviceId=%d paDeviceId=%d", i, api->defaultInputDevice,
                Pa_HostApiDeviceIndexToDeviceIndex(i, api->defaultInputDevice));
    std::printf("\nHostApi #%d defaultOutputDev: hostApiDeviceId=%d paDeviceId=%d", i, api->defaultOutputDevice,
                Pa_HostApiDeviceIndexToDeviceIndex(i, api->defaultOutputDevice));
    for (int j = 0; j < api->deviceCount; ++j) {
      // The inner loop counts devices within one host API, while Pa_GetDeviceInfo expects the
      // number across all APIs, hence the conversion.
      const PaDeviceIndex global = Pa_HostApiDeviceIndexToDeviceIndex(i, j);
      const PaDeviceInfo* info = Pa_GetDeviceInfo(global);
      if (info == nullptr)
        continue;
      std::printf("\n\tHostApiDev #%d paDeviceId=%d", j, global);
      std::printf("\n\tHostApiDev #%d deviceName=%s", j, info->name);
      std::printf("\n\tHostApiDev #%d maxInputChannels=%d", j, info->maxInputChannels);
      std::printf("\n\tHostApiDev #%d maxOutputChannels=%d\n", j, info->maxOutputChannels);
    }
  }
  std::printf("%s", end);
  // Only a successful Pa_Initialize may be paired with Pa_Terminate; otherwise this would drop a
  // reference held by someone else.
  if (initialised)
    Pa_Terminate();
  return true;
}
