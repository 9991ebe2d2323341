// The trunk host's participant: a user or channel connection as the
// presence registry sees it. It stores the identity and state the registry
// asks for and reaches the rest of the trunk host through the data
// connection of its own call, found by the data token: it sends panel
// messages to its server over that connection's data channel, and it sets
// the volumes at which it hears the other members of its conferences on the
// connection's IVP call.
//
// Threads: the IVP thread (the scheduler's). SetVolume and the sends take
// and release the data connection's write lock; nothing is logged while it
// is held.
#pragma once

#include <trunkhost/presence/ivpParticipant.h>

#include <trunkhost/ivp/data/ivpDataConnection.h>

#include <message/ivpAddress.h>

#include <ptlib/pstring.h>
#include <ptlib/safecoll.h>

#include <cstdint>

class CIvpConference;
class CIvpServer;
class CKxMessage;

class CTrunkhostParticipant : public CIvpParticipant {
  PCLASSINFO(CTrunkhostParticipant, CIvpParticipant);

 public:
  // The name starts empty and the data token 0.
  CTrunkhostParticipant(uint64_t id, const IVPAddress& address, CIvpServer* server, uint32_t status);
  ~CTrunkhostParticipant() override = default;

  uint64_t GetId() const override { return m_id; }
  IVPAddress GetIVPAddress() const override { return m_ivpAddress; }
  CIvpServer* GetServer() const override { return m_server; }
  // Stores the server, then OnServerChanged().
  void SetServer(CIvpServer* server) override;
  uint32_t GetStatus() const override { return m_status; }
  const PString& GetName() const override { return m_name; }
  // Assigns a different text; true.
  PBoolean SetName(const PString& name) override;
  // Removes every incoming track of the link's conference from this
  // participant's own mix.
  void OnConferenceLinkRemoval(CIvpParticipantConfLink* link) override;
  PBoolean SetStatusValue(uint32_t status) override;
  PBoolean SetIVPAddress(const IVPAddress& address) override;

  // Sends the message to the participant's server (destination) from the
  // participant's address (source) over its data connection. Without a
  // server nothing is sent or logged; a failed send is logged only.
  virtual void SendToServer(CKxMessage& message);
  // The same to the given destination; only a failure is logged.
  virtual void SendFrom(const IVPAddress& destination, CKxMessage& message);
  // Sets the volume at which this participant hears the source in the
  // conference on its IVP call. A negative volume removes the source's
  // track of that conference (the participant itself as the source: every
  // track of the conference); a volume above 32767 is applied as 32767.
  // Without a data connection or IVP call it is logged and dropped.
  virtual void SetVolume(CIvpParticipant* source, CIvpConference* conference, int32_t volume);
  // A data-channel message nobody else handles: ignored.
  virtual void OnUnknownMessage(CKxMessage& message);

  // The token (local call number) of the participant's data connection.
  void SetDataToken(uint16_t token) { m_dataToken = token; }
  uint16_t GetDataToken() const { return m_dataToken; }

  // The largest volume the IVP call takes; higher ones are clamped to it.
  static constexpr int32_t kMaxAudioVolume = 32767;

 protected:
  // The data connection with the token, referenced but not locked, or an
  // empty pointer: the IVP manager's look-up.
  virtual PSafePtr<trunkhost::IvpDataConnection> LookUpDataConnection(uint16_t token) const;

 private:
  // Sends the frame to the destination over the data connection; true when
  // the connection took it. Reports whether a connection was found.
  bool SendFrame(const IVPAddress& destination, const CKxMessage& message, bool& connectionFound);

  uint16_t m_dataToken = 0;
  uint32_t m_status;
  uint64_t m_id;
  IVPAddress m_ivpAddress;
  PString m_name;
  CIvpServer* m_server;  // not owned; may be null
};
