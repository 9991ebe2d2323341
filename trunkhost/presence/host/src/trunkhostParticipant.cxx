/*
 * Sends one participant's messages and applies its volume settings through the data connection
 * that m_dataToken names. Messages are framed with the participant's own IVP address as source and
 * go to its server or to a given address, while volumes are set on the IVP call behind the
 * connection. The connection is looked up for each use and not kept, so a new token counts from
 * the next use on. Without a connection, a message or volume is logged and dropped, not queued.
 */
#include <trunkhost/presence/host/trunkhostParticipant.h>

#include <trunkhost/ivp/host/trunkhostIvpManager.h>
#include <trunkhost/ivp/ivpConnection.h>
#include <trunkhost/message/dataFrameBuilder.h>
#include <trunkhost/presence/ivpConference.h>
#include <trunkhost/presence/ivpParticipantConfLink.h>
#include <trunkhost/presence/ivpServer.h>

#include <basekit/fcLogger.h>
#include <message/ivpDataFrame.h>
#include <message/kxMessage.h>

namespace {

// The IVP call takes each 64-bit id as two halves: 0x0000000500000007 gives 5 here and 7 from Low.
uint32_t High(uint64_t value)
{
  return static_cast<uint32_t>(value >> 32);
}

uint32_t Low(uint64_t value)
{
  return static_cast<uint32_t>(value & 0xffffffffu);
}

template <class Item>
uint64_t IdOf(const Item* item)
{
  // A missing source or conference becomes id 0, so logging and SetVolume need no null tests of
  // their own.
  return item != nullptr ? item->GetId() : 0;
}

}  // namespace

CTrunkhostParticipant::CTrunkhostParticipant(uint64_t id, const IVPAddress& address, CIvpServer* server,
                                             uint32_t status)
    : m_status(status), m_id(id), m_ivpAddress(address), m_server(server)
{}

void CTrunkhostParticipant::SetServer(CIvpServer* server)
{
  m_server = server;
  // The new server is already in place when the hook runs.
  OnServerChanged();
}

PBoolean CTrunkhostParticipant::SetName(const PString& name)
{
  if (m_name != name)
    m_name = name;
  // True also when the name was the same, so the result doesn't tell whether anything changed.
  return true;
}

void CTrunkhostParticipant::OnConferenceLinkRemoval(CIvpParticipantConfLink* link)
{
  if (link == nullptr)
    return;
  CIvpConference* conference = link->GetConference();
  FCLOG(16,
        "CTrunkhostParticipant::OnConferenceLinkRemoval: removing confId=" << IdOf(conference) << " partId=" << m_id
                                                                           << " from all incoming tracks");
  // Listener and source are the same participant here: the track with its own id leaves its own
  // call. The other members' calls are handled by CTrunkhostConference::OnParticipantLinkRemoved.
  SetVolume(this, conference, -1);
}

PBoolean CTrunkhostParticipant::SetStatusValue(uint32_t status)
{
  m_status = status;
  return true;
}

PBoolean CTrunkhostParticipant::SetIVPAddress(const IVPAddress& address)
{
  // Frames built from now on carry this address as their source.
  m_ivpAddress = address;
  return true;
}

PSafePtr<trunkhost::IvpDataConnection> CTrunkhostParticipant::LookUpDataConnection(uint16_t token) const
{
  TrunkhostIvpManager* manager = TrunkhostIvpManager::GetInstance();
  // Token 0 stands for no connection; the empty pointer makes SendFrame and SetVolume take their
  // not-found path.
  if (manager == nullptr || token == 0)
    return PSafePtr<trunkhost::IvpDataConnection>();
  return manager->GetDataConnectionWithLock(token);
}

bool CTrunkhostParticipant::SendFrame(const IVPAddress& destination, const CKxMessage& message, bool& connectionFound)
{
  PSafePtr<trunkhost::IvpDataConnection> connection = LookUpDataConnection(m_dataToken);
  // The read-write lock can be refused even when the look-up succeeded; both cases count as not
  // found.
  connectionFound = connection != nullptr && connection.SetSafetyMode(PSafeReadWrite);
  // A refused message fails with connectionFound still true, so the log of SendToServer tells it
  // apart from a missing connection.
  if (!connectionFound || message.IsRefused())
    return false;
  const IVP_DataFrame frame = trunkhost::BuildDataFrame(destination, m_ivpAddress, message);
  // The lock lasts until the return. A result of 0 or less from Send counts as a failure.
  return connection->Send(static_cast<const BYTE*>(frame), static_cast<int>(frame.GetSize())) > 0;
}

void CTrunkhostParticipant::SendToServer(CKxMessage& message)
{
  CIvpServer* server = GetServer();
  // Without a server there is no destination, and the message is dropped without a log line.
  if (server == nullptr)
    return;
  const IVPAddress destination = server->GetIVPAddress();
  bool connectionFound = false;
  const bool sent = SendFrame(destination, message, connectionFound);
  if (!sent) {
    FCLOG(8,
          "CTrunkhostParticipant::SendToServer(): Failed to transmit message to '"
              << destination << "', dataConn " << (connectionFound ? "is NOT null" : "IS NULL")
              << " dataToken=" << m_dataToken);
    return;
  }
  FCLOG(8,
        "CTrunkhostParticipant::SendToServer() SUCCESSFULLY sent message to '"
            << destination << "', dataConn is NOT null dataToken=" << m_dataToken << " clientIVPaddr=" << m_ivpAddress);
}

void CTrunkhostParticipant::SendFrom(const IVPAddress& destination, CKxMessage& message)
{
  bool connectionFound = false;
  if (!SendFrame(destination, message, connectionFound))
    FCLOG(8, "CTrunkhostParticipant::SendFrom(): Failed to transmit message to '" << destination << "'");
}

void CTrunkhostParticipant::SetVolume(CIvpParticipant* source, CIvpConference* conference, int32_t volume)
{
  const uint64_t sourceId = IdOf(source);
  const uint64_t conferenceId = IdOf(conference);
  FCLOG(16, "CTrunkhostParticipant::SetVolume for dstuser: " << m_id << " srcuser: " << sourceId << " vol=" << volume);
  // The call reads the volume as signed 16 bits: any negative value removes
  // the track, and the loudest volume it takes is 32767.
  const int16_t applied = volume < 0 ? int16_t(-1)
      : volume > kMaxAudioVolume     ? int16_t(kMaxAudioVolume)
                                     : static_cast<int16_t>(volume);
  enum class Outcome { NoDataConnection, NoIvpConnection, Applied } outcome = Outcome::NoDataConnection;
  {
    // The locked pointer lives only in this block, so the lock is released before the outcome is
    // logged.
    PSafePtr<trunkhost::IvpDataConnection> connection = LookUpDataConnection(m_dataToken);
    if (connection != nullptr && connection.SetSafetyMode(PSafeReadWrite)) {
      IVPConnection* call = connection->GetIVPConnection();
      if (call == nullptr) {
        outcome = Outcome::NoIvpConnection;
      } else {
        call->SetVolumeForIncomingUser(High(sourceId), Low(sourceId), High(conferenceId), Low(conferenceId), applied);
        outcome = Outcome::Applied;
      }
    }
  }
  if (outcome == Outcome::NoDataConnection)
    FCLOG(16, "CTrunkhostParticipant::SetVolume: No data connection, returning");
  else if (outcome == Outcome::NoIvpConnection)
    FCLOG(4, "CTrunkhostParticipant::SetVolume: No IVP connection, returning");
}

void CTrunkhostParticipant::OnUnknownMessage(CKxMessage& message)
{
  (void)message;
}
