// Immediate operations reach a live IVP call from the command thread while
// the IVP thread ends that call: the connection is never used after it is
// destroyed.
#include <trunkhost/manager/trunkhostManager.h>

#include <trunkhost/ivpCallTable.h>

#include <testsupport/ivpCallFixture.h>

#include <atomic>
#include <thread>

namespace {

using ivpcall::Advance;
using ivpcall::WaitFor;

// Joins a trunkhost manager, whose loop is not started, to an IVP manager with test audio, so that
// commands can reach a real call.
class ImmediateRace : public ivpcall::CallFixture {
 protected:
  void SetUp() override
  {
    TrunkhostManagerSeams seams;
    seams.processTask = [](TrunkhostManager&, TrunkhostTask&) { return true; };
    TrunkhostManager::SetSeams(seams);
    Begin(new IVPManager(), &audio);
  }
  void TearDown() override
  {
    // The trunkhost manager goes first, while the IVP side it calls into still exists; the IVP
    // manager made in SetUp is deleted last.
    TrunkhostManager::DeleteInstance();
    // Seams outlive the instance, so they are reset for the next test.
    TrunkhostManager::SetSeams(TrunkhostManagerSeams());
    CallFixture::TearDown();
    delete manager;
  }

  ivpcall::TestAudioManager audio;
};

TEST_F(ImmediateRace, OperationsWhileTheCallEnds)
{
  TrunkhostManager& trunkhost = TrunkhostManager::Instance();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    IVPConnection* out = nullptr;
    OnIvpThread([&] { out = manager->MakeCall(Parameters(0x40, 16000, 20, false), 0); });
    ASSERT_NE(out, nullptr);
    uint64_t key = 0;
    // Waits until the call has a remote key under which the manager finds it; 0 means not yet.
    ASSERT_TRUE(WaitFor([&] {
      Advance(20);
      OnIvpThread([&] {
        ivp_processor* p = ivp_processor_get(out->GetRemoteCallNumber());
        key = p != nullptr ? ivp_processor_get_remote_key(p) : 0;
        if (key != 0 && manager->FindConnectionByRemoteKey(key) == nullptr)
          key = 0;
      });
      return key != 0;
    }));
    const int id = trunkhost.CreateConnectionNoAuth(("panel" + std::to_string(round)).c_str(), 1, "127.0.0.1", 1);
    // Ties the task to the live call, so the immediate operations have a connection to act on.
    trunkhost.FindAnyTask(id)->SetCallToken(key);

    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread commands([&] {
      while (!stop.load()) {
        trunkhost.PauseMedia(id, 0);
        trunkhost.ResumeMedia(id, 0);
        trunkhost.SetAudioGains(id, -3, 3);
        trunkhost.SetAudioGainOffsets(id, 1, -1);
        trunkhost.SetSilenceDetectParameters(id, 1, 2, 3, 1, 1);
        trunkhost.SetEchoCancelParameters(id, 4);
        trunkhost.SetFFTDetectionParameters(id, 5);
        ++calls;
      }
    });
    // Makes sure commands are already running when the hang-up starts.
    ASSERT_TRUE(WaitFor([&] { return calls.load() > 20; }));
    EXPECT_TRUE(manager->HangUpConnection(out));
    EXPECT_TRUE(WaitFor([&] {
      Advance(50);
      return manager->GetConnectionCount() == 0;
    }));
    // Demands more than 20 further rounds after the connection is gone, with the task still
    // holding its old token.
    const int after = calls.load();
    EXPECT_TRUE(WaitFor([&] { return calls.load() > after + 20; }));
    stop.store(true);
    // The thread uses this round's locals, so it must end before they do.
    commands.join();
    EXPECT_TRUE(trunkhost.PauseMedia(id, 0));  // the call is gone: only logged
  }
}

}  // namespace
