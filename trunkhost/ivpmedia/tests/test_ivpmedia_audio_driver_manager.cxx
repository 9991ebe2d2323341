// The registration list of the audio back end base.
#include <trunkhost/ivpmedia/ivpMediaAudioDriverManager.h>

#include <gtest/gtest.h>

namespace {

// Gives distinct non-null addresses to compare, not real objects, so nothing may dereference them.
// n must be 0 to 3.
ivpmedia_direct_ap* Ap(int n)
{
  static char aps[4];
  return reinterpret_cast<ivpmedia_direct_ap*>(&aps[n]);
}

// A back end that, like the trunk host's, flags on the first step and removes
// flagged entries only on the second.
class FlaggingManager : public IVPMediaAudioDriverManager {
 public:
  // Returns true for an unknown token as well; only a token that is found gets flagged.
  bool InitDeregisterIvpConnection(uint64_t token, uint32_t) override
  {
    if (IVPConnectionEntry* entry = FindEntry(token))
      entry->deregistering = true;
    return true;
  }
  bool FinishDeregisterIvpConnection(uint64_t token) override
  {
    IVPConnectionEntry* entry = FindEntry(token);
    // The flag is tested before RemoveEntry runs, so an unflagged entry stays in the list. After a
    // removal the lookup finds nothing and a repeated call returns false.
    return entry != nullptr && entry->deregistering && RemoveEntry(token);
  }
};

TEST(IvpMediaAudioDriverManager, RegistersEachTokenOnce)
{
  IVPMediaAudioDriverManager manager;
  const uint64_t token = 0x0A0B0C0D00010002ull;
  EXPECT_FALSE(manager.RegisterIvpConnection(token, nullptr, 0, 0)) << "no direct AP";
  EXPECT_TRUE(manager.RegisterIvpConnection(token, Ap(0), 3, 4));
  EXPECT_FALSE(manager.RegisterIvpConnection(token, Ap(1), 0, 0)) << "token taken";
  // Same low half, other high half: another token.
  EXPECT_TRUE(manager.RegisterIvpConnection(0x0A0B0C0E00010002ull, Ap(1), 0, 0));
  ASSERT_EQ(manager.Entries().size(), 2u);
  const IVPConnectionEntry* entry = manager.FindEntry(token);
  ASSERT_NE(entry, nullptr);
  // Still the first pointer: the refused second registration changed nothing.
  EXPECT_EQ(entry->directAp, Ap(0));
  EXPECT_EQ(entry->value1, 3);
  EXPECT_EQ(entry->value2, 4);
  EXPECT_FALSE(entry->deregistering);

  EXPECT_TRUE(manager.InitDeregisterIvpConnection(token));
  // The base removes the entry in the first step, unlike FlaggingManager, which keeps it until the
  // second.
  EXPECT_EQ(manager.FindEntry(token), nullptr);
  EXPECT_FALSE(manager.InitDeregisterIvpConnection(token)) << "already gone";
  // The base's second step succeeds even though the entry has already gone.
  EXPECT_TRUE(manager.FinishDeregisterIvpConnection(token));
  EXPECT_EQ(manager.Entries().size(), 1u);
}

// For token 0 the given pointer and values are ignored: 7 and 8 become -1 and 0, the direct AP is
// null, and the entry is flagged as deregistering from the start.
TEST(IvpMediaAudioDriverManager, TokenZeroIsTheDefaultEntry)
{
  IVPMediaAudioDriverManager manager;
  EXPECT_TRUE(manager.RegisterIvpConnection(0, Ap(2), 7, 8));
  const IVPConnectionEntry* entry = manager.FindEntry(0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->directAp, nullptr);
  EXPECT_EQ(entry->value1, -1);
  EXPECT_EQ(entry->value2, 0);
  EXPECT_TRUE(entry->deregistering);
}

TEST(IvpMediaAudioDriverManager, BaseSettingsAreZero)
{
  IVPMediaAudioDriverManager manager;
  EXPECT_EQ(manager.GetDriverSamplingRate(16000), 0);
  // A single setting that becomes nonzero moves the sum off 0; the failure then shows that one
  // changed, not which.
  int32_t sum = manager.GetJbMinimumJitter() + manager.GetJbExpectedJitter() + manager.GetJbMaximumBuffer() +
      manager.GetJbReduceWaitingPeriod() + manager.GetJbDeleteOnReduction() + manager.GetNoiseFilter() +
      manager.GetVoiceActivityDetection() + manager.GetSilenceSuppressAdaptivePeriod() +
      manager.GetSilenceSuppressSignalDeadband() + manager.GetSilenceSuppressSilenceDeadband() +
      manager.GetLossProtectionLevel() + manager.GetRecoveryRange();
  EXPECT_EQ(sum, 0);
}

TEST(IvpMediaAudioDriverManager, TwoStepDeregistrationOfABackEnd)
{
  FlaggingManager manager;
  ASSERT_TRUE(manager.RegisterIvpConnection(5, Ap(0), 0, 0));
  // Kept to show that flagging does not move the entry. It must not be used once the second step
  // has removed the entry.
  IVPConnectionEntry* entry = manager.FindEntry(5);
  EXPECT_FALSE(manager.FinishDeregisterIvpConnection(5)) << "never flagged";
  // The second argument is spelled out because the override declares no default, and defaults are
  // taken from the static type.
  EXPECT_TRUE(manager.InitDeregisterIvpConnection(5, 0));
  EXPECT_EQ(manager.FindEntry(5), entry) << "the entry stays, at the same address";
  EXPECT_TRUE(manager.FinishDeregisterIvpConnection(5));
  EXPECT_FALSE(manager.FinishDeregisterIvpConnection(5)) << "true exactly once";
}

}  // namespace
