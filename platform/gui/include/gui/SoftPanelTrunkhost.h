// The trunk host as the text panel sees it: what its process waits for, as
// one value, with the deadline of the wait that has one, and what the panel
// knows of the trunk host's control connection and answers. Only the GUI
// thread reads or writes it, and only CSoftPanelUI::SetTrunkhost changes the
// wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace softpanel {

enum class TrunkhostWait : int {
  // No process of this panel's is known to run.
  NotRunning,
  // This panel asked the core for a start: what the start reports is
  // handled after the request has returned, and this wait ends then.
  StartReported,
  // The process runs.
  Running,
  // This panel's stop was sent and the process's end is due.
  Stopping,
  // And a start waits for that end, until startDue: then the start goes
  // on, and the core's start ends the stopping process by force.
  StoppingStartWaits,
};

// Whether port requests would reach a trunk host, after this panel's stop.
enum class TrunkhostStop : int {
  None,
  Stopped,  // by this panel, with no start since
  StoppedAndGone,  // and found disconnected or not answering since
  Started,  // started again after the stop, not answered yet
};

struct TrunkhostState {
  TrunkhostWait wait = TrunkhostWait::NotRunning;
  // StoppingStartWaits: until when the start waits.
  std::chrono::steady_clock::time_point startDue;
  // Set by "trunkhost connect" once the core connects, cleared by
  // "trunkhost disconnect": the core's status cannot tell, it stays
  // "disconnected" until the first poll. The connection serves every
  // trunk host started meanwhile.
  bool connected = false;
  // Where the connection polls ("host:port", as the settings gave it).
  std::string address;
  // Its status reported last since the connection was made (-1 none
  // yet), and the status and interface count last printed.
  int status = -1;
  int64_t shown = -1;
  TrunkhostStop stop = TrunkhostStop::None;
  // The process's state last shown (1 running, 0 stopped, -1 none yet).
  int process = -1;
};

inline bool IsStopping(TrunkhostWait wait)
{
  return wait == TrunkhostWait::Stopping || wait == TrunkhostWait::StoppingStartWaits;
}

}  // namespace softpanel
