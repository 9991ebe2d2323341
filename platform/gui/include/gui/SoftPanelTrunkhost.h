// The trunk host as the text panel sees it: what its process waits for and
// whether port requests would reach a trunk host after this panel's stop, as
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
  // No process of this panel's is known to run; port requests go to the
  // trunk host that answers the polls.
  NotRunning,
  // This panel asked the core for a start: what the start reports is
  // handled after the request has returned, and this wait ends then.
  StartReported,
  // The process runs.
  Running,
  // This panel's stop was sent and the process's end is due; port requests
  // are refused from here until a trunk host answers again (they would be
  // lost). No bound: nothing waits for this end but a start typed
  // meanwhile, which has a bound of its own (StoppingStartWaits); every
  // command is answered at once, "quit" does not wait for it, and the core
  // reports the process's end whenever it comes. (It reports the stop's
  // answer the same way: while the process still runs, that is no end.)
  Stopping,
  // And a start waits for that end, until startDue: then the start goes
  // on, and the core's start ends the stopping process by force.
  StoppingStartWaits,
  // The process this panel stopped has ended, and no start came since: an
  // answer of the polls now is the stopped trunk host's last one.
  Stopped,
  // And a poll has found the trunk host gone since (disconnected or not
  // answering): the next answer comes from another trunk host.
  StoppedAndGone,
  // A start typed after this panel's stop: what it reports is handled
  // after the request, as with StartReported; port requests wait for the
  // new trunk host's answer.
  RestartReported,
  // The trunk host started after this panel's stop runs (or ended again)
  // and has not answered yet; its first answer ends the wait. No bound:
  // the polls tell every 2 s whether it answers ("not answering" says it
  // does not, and the core starts one that keeps silent again), and only
  // port requests wait, each refused at once with the reason.
  AnswerDue,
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
  // yet), the interface count its last "ready" status announced (the core
  // asks for those interfaces then), and the status and interface count
  // last printed.
  int status = -1;
  int interfaces = 0;
  int64_t shown = -1;
  // The process's state last shown (1 running, 0 stopped, -1 none yet).
  int process = -1;
};

}  // namespace softpanel
