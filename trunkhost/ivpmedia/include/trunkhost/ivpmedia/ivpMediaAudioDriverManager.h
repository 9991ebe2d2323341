// The audio back end with which IVP connections register their media state.
//
// A connection registers its ivpmedia_direct_ap under its 64-bit call token
// when the call is set up and deregisters in two steps when it ends: the
// first step (InitDeregisterIvpConnection) tells the back end to stop using
// the connection, the second (FinishDeregisterIvpConnection, polled once per
// scheduler pass by the call's audio processor action) answers true once the
// back end has let go; only then is the direct AP destroyed.
//
// The base keeps the entries and answers 0 for every media setting; a
// concrete back end (the trunk host's audio manager) moves the audio, flags
// an entry when its deregistration has begun and removes flagged entries
// only. Entries are created, flagged and removed on the IVP thread; an entry
// keeps its address until it is removed, so audio threads may hold a pointer
// to it (and reach the direct AP through it) while the back end guarantees
// they are done with it before removal.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct ivpmedia_direct_ap;

/// One registered connection.
struct IVPConnectionEntry {
  IVPConnectionEntry(uint64_t token, ivpmedia_direct_ap* ap, int32_t first, int32_t second, bool flag)
      : callToken(token), directAp(ap), value1(first), value2(second), deregistering(flag)
  {}
  const uint64_t callToken;
  ivpmedia_direct_ap* const directAp;
  const int32_t value1;
  const int32_t value2;
  /// Set by the back end once the entry's deregistration has begun.
  bool deregistering;
};

/// The registered connections, oldest first; owns its entries.
using IVPConnectionEntryList = std::vector<std::unique_ptr<IVPConnectionEntry>>;

class IVPMediaAudioDriverManager {
 public:
  IVPMediaAudioDriverManager() = default;
  virtual ~IVPMediaAudioDriverManager() = default;
  IVPMediaAudioDriverManager(const IVPMediaAudioDriverManager&) = delete;
  IVPMediaAudioDriverManager& operator=(const IVPMediaAudioDriverManager&) = delete;

  /// Appends an entry for the token; false for a null direct AP or a token
  /// already registered. The entry of token 0 is always the default entry (no
  /// direct AP, first value -1, second 0, flag set), whatever the arguments;
  /// its registration still needs a direct AP.
  virtual bool RegisterIvpConnection(uint64_t callToken, ivpmedia_direct_ap* ap, int32_t value1, int32_t value2);
  /// Removes and deletes the token's entry; false when there is none. A back
  /// end that moves audio overrides this to stop using the connection first;
  /// `id` is the back end's own (the connection passes 0).
  virtual bool InitDeregisterIvpConnection(uint64_t callToken, uint32_t id = 0);
  /// True once the back end no longer uses the connection (always, here).
  virtual bool FinishDeregisterIvpConnection(uint64_t callToken);

  virtual int32_t GetDriverSamplingRate(int32_t codecSamplingRate);
  virtual int32_t GetJbMinimumJitter();
  virtual int32_t GetJbExpectedJitter();
  virtual int32_t GetJbMaximumBuffer();
  virtual int32_t GetJbReduceWaitingPeriod();
  virtual int32_t GetJbDeleteOnReduction();
  virtual int32_t GetNoiseFilter();
  virtual int32_t GetVoiceActivityDetection();
  virtual int32_t GetSilenceSuppressAdaptivePeriod();
  virtual int32_t GetSilenceSuppressSignalDeadband();
  virtual int32_t GetSilenceSuppressSilenceDeadband();
  virtual int32_t GetLossProtectionLevel();
  virtual int32_t GetRecoveryRange();

  /// The entry of a token, or null (a linear scan).
  IVPConnectionEntry* FindEntry(uint64_t callToken) const;
  /// Removes and deletes the token's entry; false when there is none.
  bool RemoveEntry(uint64_t callToken);
  const IVPConnectionEntryList& Entries() const { return m_entries; }

 private:
  IVPConnectionEntryList m_entries;
};
