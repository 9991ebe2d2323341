// The core object's conferences, talk keys, dial keys, invitations and
// intercom and IFB modes. Filled with the keys; until then each operation logs.
#include <keystation/panel/softPanel.h>

#include <panelmodel/uiapi.h>

#include <basekit/fcLogger.h>

void CSoftPanel::SetConfUpdate(const PString& /*callToken*/, uint64_t /*conferenceId*/, int /*state*/)
{
  LogNotBuilt("SetConfUpdate");
}

void CSoftPanel::RequestConfList(const PString& /*callToken*/)
{
  LogNotBuilt("RequestConfList");
}

void CSoftPanel::ReceiveConf(const PString& /*callToken*/, uint64_t /*conferenceId*/, PString /*name*/,
                             PString /*shortName*/, int /*ifb*/, int /*permission*/, int /*index*/, int /*total*/)
{
  LogNotBuilt("ReceiveConf");
}

void CSoftPanel::ReceiveConf(const PString& /*callToken*/, int /*nInfo*/)
{
  LogNotBuilt("ReceiveConf");
}

void CSoftPanel::ReceiveConfUpdate(const PString& /*callToken*/, uint64_t /*conferenceId*/, int /*state*/)
{
  LogNotBuilt("ReceiveConfUpdate");
}

void CSoftPanel::ReceiveConfParticipant(const PString& /*callToken*/, int /*type*/, uint64_t /*conferenceId*/,
                                        uint64_t /*contactId*/, int /*state*/, PString /*name*/, int /*index*/,
                                        int /*total*/)
{
  LogNotBuilt("ReceiveConfParticipant");
}

void CSoftPanel::ForceMute(const PString& /*callToken*/, int /*force*/)
{
  LogNotBuilt("ForceMute");
}

bool CSoftPanel::SetLocalMute(const PString& /*callToken*/, bool /*mute*/, int /*input*/)
{
  LogNotBuilt("SetLocalMute");
  return false;
}

void CSoftPanel::UpdateConfCount(int /*count*/)
{
  LogNotBuilt("UpdateConfCount");
}

void CSoftPanel::SetStatusChanged(const PString& /*callToken*/, int /*key*/, int /*region*/, int /*value*/,
                                  PString /*params*/)
{
  LogNotBuilt("SetStatusChanged");
}

void CSoftPanel::StartDial(const PString& /*callToken*/)
{
  LogNotBuilt("StartDial");
}

void CSoftPanel::Dial(const PString& /*callToken*/, int /*digit*/)
{
  LogNotBuilt("Dial");
}

void CSoftPanel::StopDial(const PString& /*callToken*/)
{
  LogNotBuilt("StopDial");
}

void CSoftPanel::DialExtension(const PString& /*callToken*/, PString /*extension*/)
{
  LogNotBuilt("DialExtension");
}

void CSoftPanel::RequestVolume(const PString& /*callToken*/, int /*line*/)
{
  LogNotBuilt("RequestVolume");
}

void CSoftPanel::SetVolumeChanged(const PString& /*callToken*/, int /*line*/, int /*volume*/)
{
  LogNotBuilt("SetVolumeChanged");
}

void CSoftPanel::SetPanelReset(const PString& /*callToken*/)
{
  LogNotBuilt("SetPanelReset");
}

void CSoftPanel::ReceiveDialExtensionResponse(const PString& /*callToken*/, int /*nInfo*/)
{
  LogNotBuilt("ReceiveDialExtensionResponse");
}

void CSoftPanel::SendInvite(const PString& /*callToken*/, int /*command*/, uint64_t /*conferenceId*/,
                            uint64_t /*ivpDestination*/, uint32_t /*contactId*/, int /*state*/)
{
  LogNotBuilt("SendInvite");
}

void CSoftPanel::ReceiveInvite(const PString& /*callToken*/, int /*command*/, PString /*caller*/,
                               uint64_t /*conferenceId*/, uint64_t /*ivpAddress*/, int /*seq*/, int /*total*/)
{
  LogNotBuilt("ReceiveInvite");
}

void CSoftPanel::SetICMode(const PString& /*callToken*/, int /*mode*/)
{
  LogNotBuilt("SetICMode");
}

int CSoftPanel::GetICMode(const PString& /*callToken*/)
{
  LogNotBuilt("GetICMode");
  return 0;
}

void CSoftPanel::ReceiveContactICMode(const PString& /*callToken*/, uint32_t /*contactId*/, int /*mode*/, int /*seq*/,
                                      int /*total*/)
{
  LogNotBuilt("ReceiveContactICMode");
}

void CSoftPanel::ReceiveContactIFBMode(const PString& /*callToken*/, uint32_t /*contactId*/, int /*mode*/, int /*seq*/,
                                       int /*total*/)
{
  LogNotBuilt("ReceiveContactIFBMode");
}

void CSoftPanel::SetIFBMode(int /*mode*/)
{
  LogNotBuilt("SetIFBMode");
}
