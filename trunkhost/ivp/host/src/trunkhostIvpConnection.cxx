/*
 * Takes a snapshot of the voice settings in TrunkhostConfig for one connection and hands it back
 * as a single MediaSettings value. Initialize does the copying, so it has to run before
 * GetMediaSettings can report configured values. A later change in the configuration does not
 * reach these members until Initialize runs again.
 */
#include <trunkhost/ivp/host/trunkhostIvpConnection.h>

#include <trunkhost/trunkhostConfig.h>

#include <basekit/fcLogger.h>

TrunkhostIVPConnection::TrunkhostIVPConnection(IVPManager* manager, IVPProcessorAction* action)
    : IVPConnection(manager, action)
{
  FCLOG(8, "Creating TrunkhostIVPConnection");
}

TrunkhostIVPConnection::~TrunkhostIVPConnection()
{
  FCLOG(8, "~TrunkhostIVPConnection()");
}

bool TrunkhostIVPConnection::Initialize()
{
  IVPConnection::Initialize();
  const TrunkhostConfig& config = TrunkhostConfig::Instance();
  // The 16-bit casts here and below keep the low 16 bits of what the configuration returns, so
  // 65536 would become 0.
  m_jbMinimum = uint16_t(config.GetJbMinimumJitter());
  m_jbExpected = uint16_t(config.GetJbExpectedJitter());
  m_jbMaximum = uint16_t(config.GetJbMaximumBuffer());
  m_jbReduceWaitingPeriod = uint16_t(config.GetJbReduceWaitingPeriod());
  m_jbReduceByAutoDelete = config.GetJbDeleteOnReduction();
  m_silenceDetect = config.GetSilenceDetection();
  m_silenceSuppress = config.GetSilenceSuppression();
  m_silenceAdaptivePeriod = uint16_t(config.GetSilenceSuppressAdaptivePeriod());
  m_silenceSignalDeadband = uint16_t(config.GetSilenceSuppressSignalDeadband());
  m_silenceDeadband = uint16_t(config.GetSilenceSuppressSilenceDeadband());
  m_voiceActivityDetect = config.GetVoiceActivityDetection();
  m_autoGainControl = config.GetAutoGainControl();
  m_noiseFilter = config.GetNoiseFilter();
  // Echo cancellation has no member of its own here; it goes through this setter and
  // GetMediaSettings reads it back with GetEchoCancelParameter.
  SetEchoCancelParameter(config.GetEchoCancelation());
  return true;
}

TrunkhostIVPConnection::MediaSettings TrunkhostIVPConnection::GetMediaSettings() const
{
  // The braces zero the structure, so a field added to it later reads as zero until it is copied
  // below.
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
  settings.echoCancel = GetEchoCancelParameter();
  return settings;
}
