#include <trunkhost/ivp/host/trunkhostIvpConnection.h>

TrunkhostIVPConnection::TrunkhostIVPConnection(IVPManager* manager, IVPProcessorAction* action)
    : IVPConnection(manager, action)
{}

TrunkhostIVPConnection::~TrunkhostIVPConnection() = default;

bool TrunkhostIVPConnection::Initialize()
{
  return IVPConnection::Initialize();
}

TrunkhostIVPConnection::MediaSettings TrunkhostIVPConnection::GetMediaSettings() const
{
  MediaSettings settings{};
  settings.jbMinimum = m_jbMinimum;
  settings.jbExpected = m_jbExpected;
  settings.jbMaximum = m_jbMaximum;
  settings.jbReduceWaitingPeriod = m_jbReduceWaitingPeriod;
  settings.jbReduceByAutoDelete = m_jbReduceByAutoDelete;
  settings.silenceDetect = m_silenceDetect;
  settings.silenceSuppress = m_silenceSuppress;
  settings.silenceAdaptivePeriod = m_silenceAdaptivePeriod;
  settings.silenceSignalDeadband = m_silenceSignalDeadband;
  settings.silenceDeadband = m_silenceDeadband;
  settings.voiceActivityDetect = m_voiceActivityDetect;
  settings.autoGainControl = m_autoGainControl;
  settings.noiseFilter = m_noiseFilter;
  settings.echoCancel = m_echoCancel;
  return settings;
}
