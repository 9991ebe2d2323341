// The engine on its own IVP thread (the scheduler) while a media thread sends
// mini frames and lets go of calls as they come and go: a call is destroyed
// only once the media thread has released it (ThreadSanitizer and
// AddressSanitizer watch the rest).
#include "engineHarness.h"

#include <testsupport/waitFor.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

using namespace ivptest;

namespace {

// What the media thread works on: calls handed over by the IVP thread.
struct MediaCall {
  ivp_processor* processor;
  std::atomic<bool> over{false};
};

struct Shared {
  std::map<ivp_processor*, MediaCall*> attached;  // IVP thread only
  TsaMutex lock;
  std::vector<MediaCall*> handed TSA_GUARDED_BY(lock);
  std::atomic<int> connected{0};
  std::atomic<int> disconnected{0};
  std::atomic<int> received{0};
  std::atomic<int> sent{0};
};

Shared* g_shared = nullptr;

int Connected(ivp_processor* p, void*, void*)
{
  // attached on the IVP thread: the call is the media thread's until it lets go
  ivp_processor_set_releasable(p, false);
  MediaCall* call = new MediaCall{p};
  g_shared->attached[p] = call;
  {
    TsaLockGuard guard(g_shared->lock);
    g_shared->handed.push_back(call);
  }
  ++g_shared->connected;
  return 0;
}

int Disconnected(ivp_processor* p, void*, void*)
{
  auto it = g_shared->attached.find(p);
  if (it != g_shared->attached.end()) {
    it->second->over = true;  // the media thread lets go and deletes it
    g_shared->attached.erase(it);
  }
  ++g_shared->disconnected;
  return 0;
}

int Media(ivp_processor*, void*, void* frame)
{
  ++g_shared->received;
  destroy_ivp_frame(static_cast<ivp_frame*>(frame), 601);
  return 0;
}

void Watch(ivp_processor* p)
{
  ivp_processor_set_callback(p, IVP_CALLBACK_CONNECTED, {&Connected, nullptr});
  ivp_processor_set_callback(p, IVP_CALLBACK_DISCONNECTED, {&Disconnected, nullptr});
  ivp_processor_set_callback(p, IVP_CALLBACK_MEDIA, {&Media, nullptr});
}

int Incoming(ivp_processor* p, void*, void*)
{
  Watch(p);
  return 0;
}

}  // namespace

TEST(IvpMediaThreads, MediaThreadSendsAndReleasesWhileCallsComeAndGo)
{
  Engine engine(false);
  Shared shared;
  g_shared = &shared;
  ivp_processor_set_callback(nullptr, IVP_CALLBACK_INCOMING_CALL, {&Incoming, nullptr});

  std::atomic<bool> running{true};
  std::thread ivp([] { FCScheduler::Instance().Run(); });
  std::thread media([&] {
    std::vector<MediaCall*> calls;
    uint8_t counter = 0;
    while (running) {
      {
        TsaLockGuard guard(shared.lock);
        calls.insert(calls.end(), shared.handed.begin(), shared.handed.end());
        shared.handed.clear();
      }
      for (auto it = calls.begin(); it != calls.end();) {
        MediaCall* call = *it;
        if (call->over) {
          ivp_processor_set_releasable(call->processor, true);  // lets go; the call may go now
          delete call;
          it = calls.erase(it);
          continue;
        }
        if (ivp_processor_send_mini_frame(call->processor, ivpsupport::MiniFrame(call->processor->callno, ++counter)))
          ++shared.sent;
        ++it;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (MediaCall* call : calls) {
      ivp_processor_set_releasable(call->processor, true);
      delete call;
    }
  });

  for (int round = 0; round < 4; ++round) {
    const int connectedBefore = shared.connected;
    uint16_t out = 0;
    ivpsupport::RunOnSchedulerThread([&] {
      IVPProcessorAction* action = new IVPProcessorAction(nullptr, 0);
      Watch(action->GetProcessor());
      out = action->GetProcessor()->callno;
      const ivp_call_parameters parameters = engine.Parameters(round % 2 == 0);
      EXPECT_TRUE(ivp_processor_contact_remote_node(action->GetProcessor(), &parameters));
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return shared.connected == connectedBefore + 2; }, 10000)) << round;
    const int receivedBefore = shared.received;
    ASSERT_TRUE(testsupport::WaitFor([&] { return shared.received > receivedBefore + 20; }, 10000)) << round;
    ivpsupport::RunOnSchedulerThread([&] { ivp_processor_hangup(ivp_processor_get(out), "Local Disconnect", 0); });
    bool gone = false;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          ivpsupport::RunOnSchedulerThread([&] { gone = engine.Processors() == 0; });
          return gone;
        },
        10000))
        << round;
  }
  EXPECT_EQ(shared.disconnected, shared.connected);
  running = false;
  media.join();
  FCScheduler::Instance().Terminate();
  ivp.join();
  g_shared = nullptr;
}
