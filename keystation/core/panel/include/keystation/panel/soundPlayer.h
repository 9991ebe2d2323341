// Sound players, ringers and the scheduler thread of the panel program.
//
// CSoundPlayer plays a WAV file on a named output device once or again and
// again with a pause; CRingerManager turns one player into a counted ringer;
// CSchedulerManager runs basekit's scheduler (and with it every basekit
// timer of the program) on a thread of its own.
//
// Threads: requests come from any thread; the player's flags are atomic and
// its thread waits on its wake-up. A ringer's count changes only under its
// lock.
#pragma once

#include <ptlib/mutex.h>
#include <ptlib/pstring.h>
#include <ptlib/syncpoint.h>
#include <ptlib/thread.h>
#include <ptlib/tsamutex.h>

#include <atomic>

class CSoundPlayer : public PThread {
  PCLASSINFO(CSoundPlayer, PThread);

 public:
  // Tries of a once-player whose device or file fails before it gives up.
  static constexpr int kOnceTries = 8;

  explicit CSoundPlayer(const PString& name, AutoDeleteFlag deletion = AutoDeleteThread);
  ~CSoundPlayer() override;

  // Players that exist now (self-freeing ones included).
  static int LiveCount();

  void Main() override;
  virtual int PlayOnce(const PString& sound, const PString& device);
  virtual int PlayRepeated(const PString& sound, const PString& device, int intervalMs);
  virtual int Finish();
  virtual int Wake();

  // Clears the playing flag: the thread stops the sound within its poll step.
  void StopPlaying() { m_playing.store(0); }
  bool IsPlaying() const { return m_playing.load() != 0; }
  bool IsAlive() const { return m_alive.load() != 0; }
  bool HasStarted() const { return m_started.load(); }
  // Completed plays and failed opens (for diagnostics and tests).
  int GetPlayCount() const { return m_plays.load(); }
  int GetFailureCount() const { return m_failures.load(); }
  PString GetDevice() const;
  PString GetSoundFile() const;

 private:
  // Plays the file once; false when the device or the file failed.
  bool PlayCurrent();
  void PauseBetweenPlays();
  void StartThread();

  mutable TsaMutex m_textLock;
  PString m_device TSA_GUARDED_BY(m_textLock);
  PString m_soundFile TSA_GUARDED_BY(m_textLock);
  std::atomic<int> m_intervalMs{0};
  std::atomic<int> m_alive{0};
  std::atomic<int> m_playing{0};
  PSyncPoint m_wake;
  std::atomic<int> m_once{0};
  std::atomic<bool> m_started{false};
  std::atomic<int> m_plays{0};
  std::atomic<int> m_failures{0};
};

class CRingerManager {
 public:
  // The pause between two rings.
  static constexpr int kRingPauseMs = 4000;

  CRingerManager(const PString& name, const PString& sound, bool incoming);
  // Ends the player's thread (which frees the player), or frees a player
  // that never started.
  ~CRingerManager();
  CRingerManager(const CRingerManager&) = delete;
  CRingerManager& operator=(const CRingerManager&) = delete;

  // True when the ringer was silent before.
  bool StartRinging(const PString& device);
  // True when the count is 0 afterwards.
  bool StopRinging();
  // Stops the ring whatever the count and sets the count to 0.
  void Silence();
  int GetCount() const;
  bool IsIncoming() const { return m_incoming; }
  CSoundPlayer& Player() { return *m_player; }

 private:
  int m_count TSA_GUARDED_BY(m_lock) = 0;
  bool m_incoming;
  CSoundPlayer* m_player;  // frees itself once its thread has started
  PString m_sound;
  PString m_name;  // stays empty: what the ringer's log lines show
  mutable TsaMutex m_lock;
};

class CSchedulerManager : public PThread {
  PCLASSINFO(CSchedulerManager, PThread);

 public:
  // Starts the process's scheduler thread unless it runs already.
  static void StartOnce();
  void Main() override;

 private:
  CSchedulerManager();
};
