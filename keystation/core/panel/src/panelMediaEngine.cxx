// The process's call manager behind the panel core's media interface.
#include <keystation/panel/panelMediaEngine.h>

#include <iax2/data/iax2DataEndpoint.h>
#include <mediaengine/pelmarinOpalManager.h>

namespace {
// Forwards the panel core's media requests to the one CPelmarinOpalManager of the process.
// Engine() looks that manager up again on each call, so the methods here keep no state of their
// own. Methods that act on one call take its token. Arguments and results pass through unchanged,
// except in HasCall, which tests the token first, and in HasPcssEndpoint, which turns a pointer
// into a yes or no.
CPelmarinOpalManager& Engine()
{
  // Instance() has to give a manager by the time a method here runs, because the pointer is
  // dereferenced directly.
  return *CPelmarinOpalManager::Instance();
}
}  // namespace

bool CPelmarinMediaEngine::Init(const PString& userName)
{
  return Engine().Init(userName);
}

void CPelmarinMediaEngine::ApplyConfigurationChanges()
{
  Engine().ApplyConfigurationChanges();
}

void CPelmarinMediaEngine::UpdateConfCount(int count)
{
  Engine().UpdateConfCount(count);
}

int CPelmarinMediaEngine::GetLocalGain(const PString& token, bool input)
{
  return Engine().GetLocalGain(token, input);
}

bool CPelmarinMediaEngine::SetLocalGain(const PString& token, int gain, bool input)
{
  return Engine().SetLocalGain(token, gain, input);
}

bool CPelmarinMediaEngine::GetLocalVolumeStatistics(const PString& token, uint32_t& average, uint32_t& peak,
                                                    uint32_t& minimum, bool input)
{
  // The three figures go through the caller's variables in the order average, peak, minimum; the
  // return value is the manager's own.
  return Engine().GetLocalVolumeStatistics(token, average, peak, minimum, input);
}

int CPelmarinMediaEngine::SetLocalMute(const PString& token, bool mute, bool input)
{
  return Engine().SetLocalMute(token, mute, input);
}

DrovetStatistics* CPelmarinMediaEngine::GetCallStatistics(const PString& token)
{
  return Engine().GetCallStatistics(token);
}

void CPelmarinMediaEngine::UpdateSoundChannelBuffer(const PString& token, int level)
{
  Engine().UpdateSoundChannelBuffer(token, level);
}

void CPelmarinMediaEngine::StartConfiguredSound(const PString& playDevice, int soundNumber)
{
  Engine().StartConfiguredSound(playDevice, soundNumber);
}

void CPelmarinMediaEngine::StopSound()
{
  Engine().StopSound();
}

void CPelmarinMediaEngine::StartLoopBackCall(const PString& recordDevice, const PString& playDevice)
{
  Engine().StartLoopBackCall(recordDevice, playDevice);
}

void CPelmarinMediaEngine::StopLoopBackCall()
{
  Engine().StopLoopBackCall();
}

void CPelmarinMediaEngine::HangupCall(const PString& token)
{
  Engine().HangupCall(token);
}

int CPelmarinMediaEngine::GetLastEndReason() const
{
  return Engine().GetLastEndReason();
}

CDataEndPoint* CPelmarinMediaEngine::GetDataEndpoint()
{
  return Engine().GetDataEndpoint();
}

PString CPelmarinMediaEngine::InitAndStart(const PString& userName, const PString& mediaKey, uint32_t userId,
                                           uint32_t srcCallId, CallInfo* callInfo)
{
  return Engine().InitAndStart(userName, mediaKey, userId, srcCallId, callInfo);
}

PString CPelmarinMediaEngine::MakeCall(const PString& host, unsigned port, const PString& callString,
                                       CallInfo* callInfo)
{
  return Engine().MakeCall(host, port, callString, callInfo);
}

void CPelmarinMediaEngine::Stop(const PString& token)
{
  Engine().Stop(token);
}

PString CPelmarinMediaEngine::GetIax2ConnectionToken(const PString& token)
{
  return Engine().GetIax2ConnectionToken(token);
}

void CPelmarinMediaEngine::SetUserId(const PString& token, uint64_t userId)
{
  Engine().SetUserId(token, userId);
}

bool CPelmarinMediaEngine::HasCall(const PString& token)
{
  // An empty token gives false without reaching Engine(), as && stops at its left side, so a
  // caller may ask before it has a call.
  return !token.IsEmpty() && Engine().HasCall(token);
}

int CPelmarinMediaEngine::SetAudioDetection(const PString& token, bool on)
{
  return Engine().SetAudioDetection(token, on);
}

void CPelmarinMediaEngine::UpdateSoundDevices(const PString& token)
{
  Engine().UpdateSoundDevices(token);
}

bool CPelmarinMediaEngine::HasPcssEndpoint()
{
  // Reduces the endpoint pointer to a yes or no, so the caller learns whether one exists without
  // getting hold of it.
  return Engine().GetPcssEndpoint() != nullptr;
}
