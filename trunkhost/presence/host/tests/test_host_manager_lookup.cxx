// A trunk host participant finds its data connection where the program keeps
// it: in the data endpoint of the live IVP manager, under the participant's
// data token. Nothing is found without a manager.
#include "hostPresenceDoubles.h"

#include <trunkhost/datacom/trunkhostIvpDataEndpoint.h>
#include <trunkhost/ivp/host/trunkhostIvpManager.h>

#include <testsupport/soapPeers.h>

using namespace hostpresence;

namespace {

constexpr uint64_t kLookupConference = 40;

// Runs the registry against a real manager. No call is placed: the tests put recording connections
// into the manager's own endpoint, so they decide which tokens lead anywhere.
class ManagerLookUp : public ::testing::Test {
 protected:
  ManagerLookUp()
  {
    manager = new TrunkhostIvpManager;
    // Listens on the configured base port or the first free one above it.
    EXPECT_EQ(manager->Initialise(nullptr), 1);
    endpoint = manager->GetDataEndpoint();
    presence = CTrunkhostPresence::CreateInstance();
  }
  ~ManagerLookUp() override
  {
    // The registry goes first, so it does not outlive the manager whose endpoint its participants
    // look in.
    delete presence;
    // The manager leaves its endpoint to the process.
    delete manager;
  }

  // The tests do not delete the connection; the returned pointer is for reading the frames it
  // recorded.
  hostpresence::RecordingDataConnection* AddConnection(uint16_t token, VolumeRecordingCall& call)
  {
    auto* connection = new hostpresence::RecordingDataConnection(endpoint, token, &call);
    EXPECT_TRUE(endpoint->AddConnection(connection));
    return connection;
  }

  TrunkhostIvpManager* manager = nullptr;
  trunkhost::TrunkhostIvpDataEndpoint* endpoint = nullptr;
  CTrunkhostPresence* presence = nullptr;
  VolumeRecordingCall callA;
  VolumeRecordingCall callB;
};

TEST_F(ManagerLookUp, VolumesAndMessagesUseTheManagersConnectionForTheToken)
{
  // Checked here because gtest's ASSERT macros cannot be used in the fixture's constructor, and
  // AddConnection dereferences the endpoint.
  ASSERT_NE(endpoint, nullptr);
  ASSERT_NE(presence, nullptr);
  hostpresence::RecordingDataConnection* a = AddConnection(51, callA);
  AddConnection(52, callB);
  ASSERT_TRUE(presence->LoginParticipant(IVPAddress(0x0001000100000001ull), 1, "a"));
  ASSERT_TRUE(presence->LoginParticipant(IVPAddress(0x0001000100000002ull), 2, "b"));
  // The token is set after the login, since setting it for an unknown participant does nothing.
  presence->SetParticipantDataToken(1, 51);
  presence->SetParticipantDataToken(2, 52);

  ASSERT_TRUE(presence->ModifyConference(1, kLookupConference, 3));
  ASSERT_TRUE(presence->ModifyConference(2, kLookupConference, 3));
  EXPECT_EQ(callA.HeardAt(2, kLookupConference), 10000);
  EXPECT_EQ(callB.HeardAt(1, kLookupConference), 10000);

  presence->RMKConferenceParticipants(1, kLookupConference);
  // A count of one also shows that the two joins sent no frame.
  ASSERT_EQ(a->frames.size(), 1u);
  EXPECT_EQ(ReadSent(a->frames[0]).id, CTrunkhostParticipantConfLink::kRMKRequest);

  // Another token: nothing there.
  presence->SetParticipantDataToken(1, 53);
  presence->RMKConferenceParticipants(1, kLookupConference);
  // The count stays at one although connection 51 still exists, so the token is looked up again
  // for the send.
  EXPECT_EQ(a->frames.size(), 1u);
}

// A plain TEST, because the ManagerLookUp fixture would create a manager.
TEST(ManagerLookUpWithoutManager, FindsNothing)
{
  ASSERT_EQ(TrunkhostIvpManager::GetInstance(), nullptr);
  CTrunkhostPresence* presence = CTrunkhostPresence::CreateInstance();
  ASSERT_NE(presence, nullptr);
  ASSERT_TRUE(presence->LoginParticipant(IVPAddress(0x0001000100000001ull), 1, "a"));
  ASSERT_TRUE(presence->LoginParticipant(IVPAddress(0x0001000100000002ull), 2, "b"));
  presence->SetParticipantDataToken(1, 51);
  {
    testsupport::LogCapture log(0x18);
    ASSERT_TRUE(presence->ModifyConference(1, kLookupConference, 3));
    ASSERT_TRUE(presence->ModifyConference(2, kLookupConference, 3));
    presence->RMKConferenceParticipants(1, kLookupConference);
    // A join can try to set volumes more than once, so the count is open; the single request below
    // logs exactly one line.
    EXPECT_GT(log.Count("CTrunkhostParticipant::SetVolume: No data connection, returning"), 0);
    EXPECT_EQ(log.Count("dataConn IS NULL dataToken=51"), 1);
  }
  delete presence;
}

}  // namespace
