/*
 * Gives the interface's methods plain bodies that ignore their arguments and hold no state. Most
 * return 0, three return -1 and one returns a null pointer, so a caller gets a fixed answer
 * whatever the order of its calls.
 */
#include <keystation/panel/trunkhostIF.h>

TrunkhostIF::~TrunkhostIF() = default;

int TrunkhostIF::Initialize(const char*, uint16_t)
{
  return 0;
}

int TrunkhostIF::StopTaskThread()
{
  return 0;
}

int TrunkhostIF::Setup()
{
  return 0;
}

int TrunkhostIF::GetVersion()
{
  return 0;
}

int TrunkhostIF::GetStatus()
{
  return 0;
}

int TrunkhostIF::GetAllConnectionStatus()
{
  return 0;
}

int TrunkhostIF::GetAllConnections()
{
  return 0;
}

int TrunkhostIF::Reserved8()
{
  return 0;
}

int TrunkhostIF::Reserved9()
{
  return 0;
}

int TrunkhostIF::GetInterfaceInformation(int, int)
{
  return 0;
}

int TrunkhostIF::CreateConnection(int, const PString&, const PString&, const PString&, int, const PString&, int)
{
  return 0;
}

int TrunkhostIF::UpdateChannel(int, int, int, int, int, int, int)
{
  return 0;
}

int TrunkhostIF::DestroyConnection(int)
{
  return 0;
}

int TrunkhostIF::DestroyAllConnections()
{
  return 0;
}

// Answers -1, not 0, for each connection number, so a caller must not take the 0 of the
// neighbouring methods as the general default.
int TrunkhostIF::GetConnectionStatus(int)
{
  return -1;
}

int TrunkhostIF::UpdateConference(int, uint64_t, int)
{
  return 0;
}

int TrunkhostIF::IdentifyPort(int, int, int, int, int)
{
  return 0;
}

int TrunkhostIF::GetConferenceStatus(int, uint64_t)
{
  return -1;
}

int TrunkhostIF::StopTrunkhost()
{
  return -1;
}

int TrunkhostIF::StopTrunkhostAndWait()
{
  return 0;
}

int TrunkhostIF::GetStatistics(int)
{
  return 0;
}

int TrunkhostIF::GetLastAudioDeviceSelection(int)
{
  return 0;
}

// The pointer returned is null, so a caller has to test it before reading a result.
std::unique_ptr<CSoftpanelResult> TrunkhostIF::GetNextNubraResult()
{
  return nullptr;
}

int TrunkhostIF::SetConfiguration(const TrunkhostConfiguration&)
{
  return 0;
}

int TrunkhostIF::ReleaseNubra()
{
  return 0;
}
