// Sound players, ringers and the scheduler thread.
#include <keystation/panel/soundPlayer.h>

#include <keystation/config.h>

#include <basekit/fcLogger.h>
#include <basekit/fcScheduler.h>
#include <basekit/fcTimer.h>
#include <ptlib/sound.h>

namespace {
// How often a playing player looks whether the file has been played or
// the sound was stopped.
constexpr int kPollMs = 250;
// How long freeing a ringer waits for its player's thread to end.
constexpr int kRingerStopWaitMs = 5000;
std::atomic<int> g_livePlayers{0};
}  // namespace

CSoundPlayer::CSoundPlayer(const PString& name, AutoDeleteFlag deletion)
    : PThread(128000, deletion, NormalPriority, name)
{
  g_livePlayers.fetch_add(1);
}

CSoundPlayer::~CSoundPlayer()
{
  g_livePlayers.fetch_sub(1);
}

int CSoundPlayer::LiveCount()
{
  return g_livePlayers.load();
}

PString CSoundPlayer::GetDevice() const
{
  TsaLockGuard<TsaMutex> lock(m_textLock);
  return m_device;
}

PString CSoundPlayer::GetSoundFile() const
{
  TsaLockGuard<TsaMutex> lock(m_textLock);
  return m_soundFile;
}

void CSoundPlayer::StartThread()
{
  if (!m_started.exchange(true))
    Resume();
}

int CSoundPlayer::PlayOnce(const PString& sound, const PString& device)
{
  {
    TsaLockGuard<TsaMutex> lock(m_textLock);
    m_soundFile = sound;
    m_device = PelmarinConfig::Instance().TruncateDeviceName(device);
  }
  m_once.store(1);
  m_playing.store(1);
  m_alive.store(1);
  m_wake.Signal();
  StartThread();
  return 1;
}

int CSoundPlayer::PlayRepeated(const PString& sound, const PString& device, int intervalMs)
{
  {
    TsaLockGuard<TsaMutex> lock(m_textLock);
    m_soundFile = sound;
    m_device = PelmarinConfig::Instance().TruncateDeviceName(device);
  }
  m_intervalMs.store(intervalMs);
  m_once.store(0);
  m_playing.store(1);
  m_alive.store(1);
  m_wake.Signal();
  StartThread();
  return 1;
}

int CSoundPlayer::Finish()
{
  m_playing.store(0);
  m_alive.store(0);
  StartThread();
  m_wake.Signal();
  return 1;
}

int CSoundPlayer::Wake()
{
  StartThread();
  m_wake.Signal();
  return 1;
}

bool CSoundPlayer::PlayCurrent()
{
  const PString device = GetDevice();
  const PString file = GetSoundFile();
  PSoundChannel channel;
  if (!channel.Open(device, PSoundChannel::Player, 1, 8000, 16) || !channel.PlayFile(file, false)) {
    FCLOG(8, "[CORE] CSoundPlayer: cannot play '" << file << "' on '" << device << "'");
    return false;
  }
  while (m_playing.load() != 0 && !channel.HasPlayCompleted())
    m_wake.Wait(PTimeInterval(kPollMs));
  channel.Close();
  m_plays.fetch_add(1);
  return true;
}

void CSoundPlayer::PauseBetweenPlays()
{
  const int step = m_intervalMs.load() / 10;
  for (int i = 0; i < 10 && m_playing.load() != 0; ++i)
    m_wake.Wait(PTimeInterval(step));
}

void CSoundPlayer::Main()
{
  FCLOG(4, "[CORE] CSoundPlayer:: Thread started");
  m_wake.Wait();
  int onceFailures = 0;
  while (m_alive.load() != 0) {
    if (m_playing.load() == 0) {
      m_wake.Wait();
      continue;
    }
    FCLOG(4, "[CORE]playSoundSystem...");
    if (!PlayCurrent()) {
      m_failures.fetch_add(1);
      // A once-player gives up after a few tries and ends; a repeating
      // player waits until it is stopped.
      if (m_once.load() != 0 && ++onceFailures >= kOnceTries) {
        FCLOG(2, "[CORE] CSoundPlayer: giving up after " << onceFailures << " failed tries");
        m_alive.store(0);
        break;
      }
      m_wake.Wait(PTimeInterval(kPollMs));
      continue;
    }
    if (m_once.load() != 0) {
      m_alive.store(0);
      break;
    }
    PauseBetweenPlays();
  }
  m_playing.store(0);
  FCLOG(4, "[CORE] CSoundPlayer: thread stopped");
}

CRingerManager::CRingerManager(const PString& name, const PString& sound, bool incoming)
    : m_incoming(incoming), m_player(new CSoundPlayer(name, PThread::NoAutoDeleteThread)), m_sound(sound)
{}

CRingerManager::~CRingerManager()
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  if (m_player->HasStarted()) {
    // The player is freed only once its thread has ended: a thread that
    // freed itself could do so while Finish is still signalling it. One
    // stuck in its device is left to free itself when it ends.
    m_player->Finish();
    if (!m_player->WaitForTermination(PTimeInterval(kRingerStopWaitMs))) {
      m_player->SetAutoDelete(PThread::AutoDeleteThread);
      return;
    }
  }
  delete m_player;
}

bool CRingerManager::StartRinging(const PString& device)
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  const bool silent = m_count == 0;
  if (silent) {
    FCLOG(4, "[CORE]CRingerManager(" << m_name << "): Start ringing...");
    m_player->PlayRepeated(m_sound, device, kRingPauseMs);
  }
  ++m_count;
  return silent;
}

bool CRingerManager::StopRinging()
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  if (m_count == 1) {
    FCLOG(4, "[CORE]CRingerManager(" << m_name << "): Stop ringing...");
    m_player->StopPlaying();
  }
  if (m_count > 0)
    --m_count;
  return m_count == 0;
}

void CRingerManager::Silence()
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  if (m_count != 0)
    m_player->StopPlaying();
  m_count = 0;
}

int CRingerManager::GetCount() const
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  return m_count;
}

CSchedulerManager::CSchedulerManager() : PThread(128000, AutoDeleteThread, NormalPriority, "scheduler") {}

void CSchedulerManager::StartOnce()
{
  static std::atomic<bool> started{false};
  if (started.exchange(true))
    return;
  // Never ends: the scheduler runs until the process exits.
  (new CSchedulerManager())->Resume();
}

void CSchedulerManager::Main()
{
  FCLOG(4, "[CORE] CSchedulerManager  Thread Started...");
  FCTimerThread::Instance();
  FCScheduler& scheduler = FCScheduler::Instance();
  scheduler.Init();
  scheduler.Run();
}
