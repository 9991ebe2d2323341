/*
 * Turns the raw answers of four Nubra calls into result objects, each constructor passing its own
 * result type to the CSoftpanelResult base. Text goes through AnswerText on the way in, and
 * validity flags are stored without being acted on. Only the connection status result does more,
 * checking its array before copying it.
 */
#include <keystation/panel/softpanelResult.h>

#include <nubra/CNubraC.h>

#include <basekit/fcLogger.h>

// A null pointer and an empty text give the same empty string, so readers of a result cannot tell
// them apart.
PString AnswerText(const char* text)
{
  return text != nullptr ? PString(text) : PString();
}

CVersionResult::CVersionResult(int majorVersion, int minorVersion, const char* versionName)
    : CSoftpanelResult(ResultType_Nubra_GetVersion),
      m_majorVersion(majorVersion),
      m_minorVersion(minorVersion),
      m_versionName(AnswerText(versionName))
{}

CInterfaceInfoResult::CInterfaceInfoResult(int interfaceIndex, int valid, const char* hostApiName,
                                           const char* deviceLabel, int inputCount, int outputCount)
    : CSoftpanelResult(ResultType_Nubra_GetInterfaceInformation),
      m_interfaceIndex(interfaceIndex),
      m_valid(valid),
      m_hostApiName(AnswerText(hostApiName)),
      m_deviceLabel(AnswerText(deviceLabel)),
      m_inputCount(inputCount),
      m_outputCount(outputCount)
{}

CLastAudioDevResult::CLastAudioDevResult(int transactionValid, int devicesValid, const LastAudioDevice& input,
                                         const LastAudioDevice& output, const char* optionText)
    : CSoftpanelResult(ResultType_Nubra_GetLastAudioDeviceSelection),
      m_transactionValid(transactionValid),
      m_devicesValid(devicesValid),
      m_input(input),
      m_output(output),
      m_optionText(AnswerText(optionText))
{}

CTrunkhostAllConnectionStatusResult::CTrunkhostAllConnectionStatusResult(
    int count, const nubra::ns__nubra_shortconnectionstatusresponse_t* items)
    : CSoftpanelResult(ResultType_Nubra_GetAllConnectionStatus), m_count(0)
{
  // A null array or a negative count becomes 0, so -1 never reaches the size_t cast below, where
  // it would turn into a huge reserve.
  const int present = items != nullptr && count > 0 ? count : 0;
  FCLOG(16, "[CORE][Trunkhost Result] Trunkhost returned " << present << " Connections, now getting status for each");
  m_statuses.reserve(static_cast<size_t>(present));
  // The braces fill each entry by position, so this order must match the element type.
  for (int i = 0; i < present; ++i)
    m_statuses.push_back(
        {items[i].conId, items[i].nConnectionStatus, items[i].nbrOfInputConnected, items[i].nbrOfOutputConnected});
  m_count = present;
}
