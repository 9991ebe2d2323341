// CPanelStopSignals: what the panel program does with each stop signal
// (SIGTERM, SIGINT, SIGHUP) its watch takes (PlatformOS::StopSignalWatch,
// which tells how each one arrived):
// - the first closes the interface as a user's close does: the text panel
//   finishes what waits as at "quit" and ends, and the program ends the
//   normal way, its server and matrix calls hung up as the core's end does
//   it. Nothing is hung up from here. Before the core object exists it ends
//   the program at once, as there is nothing to close or hang up yet; once
//   the interface has ended, the end under way goes on;
// - one within the one-event window after the first belongs to the same
//   event (the two hang-ups of a closed terminal) and is only logged;
// - one after that window was sent on purpose and ends the program at once
//   with 128 + the signal, at any point until the process ends.
//
// Threads: Take runs on the watch's thread; Attach and Detach on the
// process main thread and the core's last step. The close is reached only
// between Attach and Detach, under the lock, so no signal reaches a core
// object that is gone.
#pragma once

#include <platform/stopSignals.h>

#include <ptlib/tsamutex.h>

#include <atomic>
#include <functional>

class CPanelStopSignals {
 public:
  // Closes the interface; false once it has ended (see
  // CSoftPanel::CloseInterface).
  using Close = std::function<bool()>;

  // The core object exists: a first stop signal closes its interface.
  void Attach(Close close);
  // The core object is going: a first stop signal from here on only joins
  // the end under way.
  void Detach();

  void Take(const PlatformOS::StopSignal& taken);

  // The stop signal that closed the interface; 0 when none did.
  int ClosingSignal() const { return m_closing.load(); }

 private:
  enum class Phase { Starting, Running, Ending };

  TsaMutex m_lock;
  Close m_close TSA_GUARDED_BY(m_lock);
  Phase m_phase TSA_GUARDED_BY(m_lock) = Phase::Starting;
  std::atomic<int> m_closing{0};
};
