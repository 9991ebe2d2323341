// Test doubles around the trunk host's server-protocol connection: a
// connection that keeps every frame it sends (or refuses it), and a data
// endpoint that records every callback in order as "Name(arg,arg,...)",
// texts as they are, with the token apart. Recording reads every byte of every text the
// trunk host receives, so an over-read shows under the sanitizers.
#pragma once

#include <trunkhost/xamb/xambDataConnection.h>

#include <message/kxMessage.h>

#include <ptlib/pstring.h>
#include <ptlib/tsamutex.h>

#include <testsupport/callFormat.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace xambtest {

// The connection without a call: every frame it sends is kept (or refused),
// and the call number its callbacks carry is set by the test.
class RecordingConnection : public trunkhost::CXambDataConnection {
 public:
  // The token serves twice: it goes to the base constructor and it seeds the call number. A test
  // that passes none starts with 0x1234 for both, and the two part only once SetCallNumber or
  // Detach is used.
  RecordingConnection(trunkhost::CDataEndPoint* endpoint, uint16_t token = 0x1234)
      : CXambDataConnection(endpoint, token, nullptr), m_callNumber(token)
  {}

  // Stands in for the real sending step, so a frame ends here and no channel is needed. The caller
  // sees one of two results: the full size, or -1 when the test has set refuse.
  int Send(const uint8_t* data, int size) override
  {
    // Checked before anything is stored, so a refused frame leaves no entry in frames. The flag
    // isn't reset here: each later Send fails too until the test clears it.
    if (refuse)
      return -1;
    // Copies size bytes into a vector of their own, so the caller may reuse or free its buffer as
    // soon as Send returns. A size of 0 still adds an empty entry; a negative size isn't a valid
    // range and must not be passed.
    frames.emplace_back(data, data + size);
    return size;
  }

  // Empties the optional, so CallNumber gives nullopt from here on. That differs from a call
  // number of 0, which is still a value. SetCallNumber ends the detached state.
  void Detach() { m_callNumber.reset(); }
  // Changes only what CallNumber returns; the token given to the base constructor stays as it was.
  // This lets a test tell which of the two a callback carries.
  void SetCallNumber(uint16_t number) { m_callNumber = number; }

  // One entry for each accepted Send, oldest first. No lock guards it, so a test must not read it
  // while another thread may be sending. Nothing in this class empties it; a test that wants only
  // the newest frames clears it itself.
  std::vector<std::vector<uint8_t>> frames;
  bool refuse = false;

 protected:
  // Read afresh at each call, so a change by SetCallNumber or Detach counts from the next look-up
  // on. The override isn't in force while the base constructor runs, since m_callNumber doesn't
  // exist yet at that point.
  std::optional<uint16_t> CallNumber() const override { return m_callNumber; }

 private:
  std::optional<uint16_t> m_callNumber;
};

using testsupport::Format;

// Appends the value as eight bytes, highest byte first, whatever the byte order of the machine.
// 0x0001000200030005 becomes 00 01 00 02 00 03 00 05. Bytes already in the vector stay in front,
// so calls can be chained to build a message field by field.
inline void Put64(std::vector<uint8_t>& bytes, uint64_t value)
{
  // The shift must be signed: after the last byte it drops to -8 and ends the loop, where an
  // unsigned one would wrap round and never fall below 0. The cast keeps the low eight bits of
  // each shifted value.
  for (int shift = 56; shift >= 0; shift -= 8)
    bytes.push_back(uint8_t(value >> shift));
}
// The four-byte counterpart of Put64, in the same order: 300 is 0x0000012C and becomes 00 00 01
// 2C. A wider argument is cut to its low 32 bits at the call, so 64-bit fields need Put64.
inline void Put32(std::vector<uint8_t>& bytes, uint32_t value)
{
  // Starts at 24 because the value has 32 bits; a shift of 32 or more on it would be undefined.
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes.push_back(uint8_t(value >> shift));
}

class RecordingEndpoint : public trunkhost::CDataEndPoint {
 public:
  // Read directly by tests on one thread; through Calls, Tokens and Clear
  // while callbacks run on another.
  std::vector<std::string> calls;
  // Runs parallel to calls: entry n is the token of call n. Kept apart so that expected texts
  // needn't name the token, and a test can check it in one loop over all entries.
  std::vector<uint32_t> tokens;

  // Empties both lists under one hold of the lock, so no callback can land between the two and
  // break their pairing. A test that waits for a number of callbacks must clear before it starts
  // the step, or older entries count towards that number.
  void Clear()
  {
    TsaLockGuard hold(m_record);
    calls.clear();
    tokens.clear();
  }
  // Returns a copy, not a reference: a callback on another thread may grow the vector and move its
  // storage while the caller still reads. That makes it fit for polling in a wait loop.
  std::vector<std::string> Calls()
  {
    // The guard is released only after the return value has been built, so the whole copy is made
    // under the lock.
    TsaLockGuard hold(m_record);
    return calls;
  }
  // Takes the lock separately from Calls. If a callback arrives between the two, the copies differ
  // in length, so compare them entry by entry only once the callbacks have stopped.
  std::vector<uint32_t> Tokens()
  {
    TsaLockGuard hold(m_record);
    return tokens;
  }

// Expands to a whole function body and relies on the enclosing override naming its first parameter
// token. The text is formatted before the callback returns, so referenced strings need not outlive
// it. At least one value must follow the name, which is why OnReceiveUpdateServerUp passes an
// empty text; tests must expect the same.
#define XAMBTEST_RECORD(name, ...)              \
  {                                             \
    TsaLockGuard hold(m_record);                \
    tokens.push_back(token);                    \
    calls.push_back(Format(name, __VA_ARGS__)); \
  }

  // Each override takes its body from the macro, so no semicolon follows and the next declaration
  // starts straight after the closing bracket. Overloads record the same name and are told apart
  // by their values: a role result of 1 is recorded with that single value, a role entry with id,
  // name, description, seq and total. A new callback needs its name repeated as text, and its
  // values in the order tests will expect.
  void OnReceivePartition(uint32_t token, int result) override
      XAMBTEST_RECORD("OnReceivePartition",
                      result) void OnReceivePartition(uint32_t token, uint32_t id, const PString& name,
                                                      const PString& description, int seq, int total) override
      XAMBTEST_RECORD("OnReceivePartition", id, name, description, seq, total) void OnReceiveRole(uint32_t token,
                                                                                                  int result) override
      XAMBTEST_RECORD("OnReceiveRole", result) void OnReceiveRole(uint32_t token, uint32_t id, const PString& name,
                                                                  const PString& description, int seq,
                                                                  int total) override
      XAMBTEST_RECORD("OnReceiveRole", id, name, description, seq, total) void OnReceiveConf(uint32_t token,
                                                                                             int result) override
      XAMBTEST_RECORD("OnReceiveConf", result) void OnReceiveConf(uint32_t token, uint64_t id, const PString& name,
                                                                  const PString& keyName, int permission, int seq,
                                                                  int total) override
      XAMBTEST_RECORD("OnReceiveConf", id, name, keyName, permission, seq,
                      total) void OnReceiveConfLink(uint32_t token, int result) override
      XAMBTEST_RECORD("OnReceiveConfLink", result) void OnReceiveConfLink(uint32_t token, uint64_t a, uint64_t b,
                                                                          uint64_t i1, uint64_t i2,
                                                                          uint64_t i3) override
      XAMBTEST_RECORD("OnReceiveConfLink", a, b, i1, i2, i3) void OnReceiveContactGroup(uint32_t token,
                                                                                        int result) override
      XAMBTEST_RECORD("OnReceiveContactGroup", result) void OnReceiveContactGroup(uint32_t token, int remove,
                                                                                  uint32_t groupId, const PString& name,
                                                                                  int seq, int total) override
      XAMBTEST_RECORD("OnReceiveContactGroup", remove, groupId, name, seq,
                      total) void OnReceiveContact(uint32_t token, int result) override
      XAMBTEST_RECORD("OnReceiveContact", result) void OnReceiveContact(uint32_t token, int remove, uint32_t contactId,
                                                                        uint32_t groupId, const PString& text, int seq,
                                                                        int total) override
      XAMBTEST_RECORD("OnReceiveContact", remove, contactId, groupId, text, seq,
                      total) void OnReceiveConfUpdate(uint32_t token, uint64_t id, int value) override
      XAMBTEST_RECORD("OnReceiveConfUpdate", id, value) void OnReceiveConfCall(uint32_t token, uint64_t id,
                                                                               uint64_t participant,
                                                                               uint32_t value) override
      XAMBTEST_RECORD("OnReceiveConfCall", id, participant, value) void OnReceiveConfRMK(uint32_t token, uint64_t id,
                                                                                         uint64_t participant) override
      XAMBTEST_RECORD("OnReceiveConfRMK", id,
                      participant) void OnReceiveConfParticipant(uint32_t token, int type, uint64_t id,
                                                                 uint64_t participant, uint32_t status,
                                                                 const PString& displayName, int seq,
                                                                 int total) override
      XAMBTEST_RECORD("OnReceiveConfParticipant", type, id, participant, status, displayName, seq,
                      total) void OnReceiveDialExtensionResponse(uint32_t token, int result) override
      XAMBTEST_RECORD("OnReceiveDialExtensionResponse", result) void OnReceivePTT(uint32_t token, int state) override
      XAMBTEST_RECORD("OnReceivePTT", state) void OnReceiveContactFound(uint32_t token, uint32_t id,
                                                                        const PString& userName, const PString& text,
                                                                        int seq, int total) override
      XAMBTEST_RECORD("OnReceiveContactFound", id, userName, text, seq,
                      total) void OnReceiveResponse(uint32_t token, int group, int result) override
      XAMBTEST_RECORD("OnReceiveResponse", group, result) void OnReceiveStatusUpdate(uint32_t token, uint32_t id,
                                                                                     uint32_t status, uint64_t address,
                                                                                     int seq, int total) override
      XAMBTEST_RECORD("OnReceiveStatusUpdate", id, status, address, seq,
                      total) void OnReceiveChannelStatusUpdate(uint32_t token, uint32_t id, uint32_t status,
                                                               uint64_t address, int seq, int total) override
      XAMBTEST_RECORD("OnReceiveChannelStatusUpdate", id, status, address, seq,
                      total) void OnReceiveContactICMode(uint32_t token, uint32_t contactId, uint32_t mode, int seq,
                                                         int total) override
      XAMBTEST_RECORD("OnReceiveContactICMode", contactId, mode, seq,
                      total) void OnReceiveUpdateServerUp(uint32_t token) override
      XAMBTEST_RECORD("OnReceiveUpdateServerUp", "") void OnReceiveAuthentication(uint32_t token, uint64_t userId,
                                                                                  uint64_t address, int seq,
                                                                                  int total) override
      XAMBTEST_RECORD("OnReceiveAuthentication", userId, address, seq,
                      total) void OnReceiveInvite(uint32_t token, int kind, const PString& userName,
                                                  uint64_t conferenceId, uint64_t source, int seq, int total) override
      XAMBTEST_RECORD("OnReceiveInvite", kind, userName, conferenceId, source, seq,
                      total) void OnReceiveChatMsg(uint32_t token, uint32_t senderId, const PString& senderName,
                                                   const PString& text, uint64_t source, int seq, int total) override
      XAMBTEST_RECORD("OnReceiveChatMsg", senderId, senderName, text, source, seq,
                      total) void OnReceivePreferences(uint32_t token, const PString& preferences) override
      XAMBTEST_RECORD("OnReceivePreferences", preferences) void OnForceDisconnect(uint32_t token, const PString& reason,
                                                                                  const PString& codec) override
      XAMBTEST_RECORD("OnForceDisconnect", reason, codec) void OnReceiveChangePw(uint32_t token, int result) override
      XAMBTEST_RECORD("OnReceiveChangePw",
                      result) void OnReceiveAltCredentials(uint32_t token, int id, const PString& host,
                                                           const PString& user, const PString& password,
                                                           const PString& extra, int seq, int total) override
      XAMBTEST_RECORD("OnReceiveAltCredentials", id, host, user, password, extra, seq,
                      total) void OnReceiveAvailableChannel(uint32_t token, int id, uint32_t channel,
                                                            const PString& displayName, int status,
                                                            const PString& extra, int seq, int total) override
      XAMBTEST_RECORD("OnReceiveAvailableChannel", id, channel, displayName, status, extra, seq,
                      total) void OnReceiveChannelContact(uint32_t token, int id, uint32_t channel,
                                                          const PString& displayName, const PString& keyName,
                                                          int permissions, int status, uint64_t address, int seq,
                                                          int total) override
      XAMBTEST_RECORD("OnReceiveChannelContact", id, channel, displayName, keyName, permissions, status, address, seq,
                      total) void OnReceiveChannelConfiguration(uint32_t token, int id, uint32_t channel,
                                                                const PString& loginName, const PString& loginPassword,
                                                                const PString& displayName, const PString& keyName,
                                                                int direction, int portIndex, int autoConnect, int seq,
                                                                int total) override
      XAMBTEST_RECORD("OnReceiveChannelConfiguration", id, channel, loginName, loginPassword, displayName, keyName,
                      direction, portIndex, autoConnect, seq,
                      total) void OnReceiveChannelConference(uint32_t token, int id, uint32_t channel,
                                                             uint64_t conferenceId, const PString& displayName,
                                                             int permissions, int seq, int total) override
      XAMBTEST_RECORD("OnReceiveChannelConference", id, channel, conferenceId, displayName, permissions, seq,
                      total) void OnReceiveUnknownMessage(uint32_t token, const CKxMessage& message) override
      XAMBTEST_RECORD("OnReceiveUnknownMessage", message.GetId(), message.GetSize())

#undef XAMBTEST_RECORD

          private : TsaMutex m_record;
};

}  // namespace xambtest
