// The core object's invitations, intercom mode and IFB mode.
#include <keystation/panel/softPanel.h>

#include <keystation/panel/soundPlayer.h>

#include <interface/dataendpoint.h>
#include <panelmodel/uiapi.h>

#include <basekit/fcLogger.h>

namespace {
const char* InviteName(int command)
{
  switch (command) {
    case INVITE_INITIATE:
      return "INVITE_INITIATE";
    case INVITE_CANCEL:
      return "INVITE_CANCEL";
    case INVITE_ACCEPT:
      return "INVITE_ACCEPT";
    case INVITE_REJECT:
      return "INVITE_REJECT";
    case INVITE_TIMED_OUT:
      return "INVITE_TIMED_OUT";
    case INVITE_ABORT_INCOMING:
      return "INVITE_ABORT_INCOMING";
    case INVITE_ABORT_OUTGOING:
      return "INVITE_ABORT_OUTGOING";
    case INVITE_INITIATE_FORCED:
      return "INVITE_INITIATE_FORCED";
    default:
      return "UNKNOWN";
  }
}

// Already in the conference or already invited.
bool AlreadyThere(ConferenceStatus state)
{
  return state == CON_STATUS_MONITOR || state == CON_STATUS_TALKLISTEN || state == CON_STATUS_TALK ||
      state == CON_STATUS_INVITING;
}
}  // namespace

void CSoftPanel::SendInvite(const PString& callToken, int command, uint64_t conferenceId, uint64_t ivpDestination,
                            uint32_t contactId, int state)
{
  PString source = m_config->GetDisplayName();
  if (source.IsEmpty()) {
    TsaLockGuard<TsaMutex> lock(m_textLock);
    source = m_userName;
  }
  FCLOG(4,
        "[CORE]SendInvite( sourceUser:'" << source << "', " << InviteName(command) << ", conf:" << conferenceId
                                         << ", ivp:" << ivpDestination << ", contact:" << contactId << " )");
  const auto ui = ForwardTarget();
  const ConferenceStatus current =
      ui != nullptr ? ui->GetStatusOfParticipant(conferenceId, contactId) : CON_STATUS_UNKNOWN;
  const bool initiate = command == INVITE_INITIATE || command == INVITE_INITIATE_FORCED;
  if (command == INVITE_INITIATE_FORCED)
    FCLOG(4, "[CORE]Inviting a User in ICMode, join the conf immediatly.");
  else if (command == INVITE_INITIATE)
    FCLOG(4, "[CORE]SendInvite(INVITE_INITIATE)");
  if (initiate && AlreadyThere(current)) {
    FCLOG(2,
          "[CORE]WARNING: TRYING to invite a contactID:"
              << contactId << ", which is already invited or participant in the conference:" << conferenceId
              << ": Operation automatically cancelled (this may result "
                 "with strange behavior on the UI");
    return;
  }
  switch (command) {
    case INVITE_INITIATE_FORCED:
      SetConfUpdate(callToken, conferenceId, state);
      break;
    case INVITE_INITIATE:
      m_outRinger->StartRinging(m_config->GetSelectedRingDevice());
      if (ui != nullptr)
        ui->ReceiveConfParticipant(CONF_PARTICIPANT_LIST, conferenceId, contactId, CON_STATUS_INVITING, PString(), 1,
                                   1);
      break;
    case INVITE_CANCEL:
    case INVITE_ABORT_OUTGOING:
      m_outRinger->StopRinging();
      if (ui != nullptr)
        ui->ReceiveConfParticipant(CONF_PARTICIPANT_LIST, conferenceId, contactId, CON_STATUS_INVITE_CANCELED,
                                   PString(), 0, 0);
      break;
    case INVITE_ACCEPT:
    case INVITE_REJECT:
    case INVITE_TIMED_OUT:
    case INVITE_ABORT_INCOMING:
      m_inRinger->StopRinging();
      break;
    default:
      break;
  }
  if (CDataEndPoint* data = m_media->GetDataEndpoint())
    data->SendInvite(GetServerDataToken(), command, source, conferenceId, ivpDestination);
}

void CSoftPanel::ReceiveInvite(const PString& callToken, int command, PString caller, uint64_t conferenceId,
                               uint64_t ivpAddress, int seq, int total)
{
  FCLOG(4,
        "[CORE]ReceiveInvite( caller:'" << caller << "', " << InviteName(command) << ", conf:" << conferenceId
                                        << ", ivp:" << ivpAddress << " )");
  const auto ui = ForwardTarget();
  int handed = command;
  switch (command) {
    case INVITE_INITIATE_FORCED:
      // Joined at once only in intercom mode and from a known contact;
      // otherwise it rings and the GUI answers it as an ordinary invitation.
      if (GetICMode(callToken) == 1 && ui != nullptr && ui->FindContactIdFromAddress(ivpAddress) != 0) {
        FCLOG(4,
              "R[CORE]eceiveInvite: INVITE_INITIATE_FORCED -> automatically accepting the invitation, we were in "
              "ICMode.");
        SetConfUpdate(callToken, conferenceId, CON_STATUS_TALKLISTEN);
      } else {
        FCLOG(4,
              "[CORE]ReceiveInvite: INVITE_INITIATE_FORCED outside intercom mode or from an unknown address: "
              "ringing for the user's answer");
        m_inRinger->StartRinging(m_config->GetSelectedRingDevice());
        handed = INVITE_INITIATE;
      }
      break;
    case INVITE_INITIATE:
      m_inRinger->StartRinging(m_config->GetSelectedRingDevice());
      break;
    case INVITE_CANCEL:
    case INVITE_ABORT_OUTGOING:
      m_inRinger->StopRinging();
      break;
    case INVITE_ACCEPT:
    case INVITE_REJECT:
    case INVITE_TIMED_OUT:
    case INVITE_ABORT_INCOMING: {
      m_outRinger->StopRinging();
      const uint32_t contactId = ui != nullptr ? ui->FindContactIdFromAddress(ivpAddress) : 0;
      if (ui != nullptr)
        ui->ReceiveConfParticipant(CONF_PARTICIPANT_LIST, conferenceId, contactId,
                                   command == INVITE_ACCEPT ? CON_STATUS_INVITE_ACCEPTED : CON_STATUS_INVITE_CANCELED,
                                   PString(), 1, 1);
      break;
    }
    default:
      FCLOG(2, "[CORE]ReceiveInvite(): UNKNOWN(" << command << ") received!!");
      break;
  }
  if (ui != nullptr)
    ui->ReceiveInvite(callToken, handed, caller, conferenceId, ivpAddress, seq, total);
}

void CSoftPanel::SetICMode(const PString& callToken, int mode)
{
  FCLOG(4, "[CORE]SetICMode for LocalUser to:" << mode);
  const auto ui = ForwardTarget();
  if (mode == 1 && ui != nullptr) {
    FCLOG(4, "[CORE]SetICMode(): Joining private TALK and MONITOR intercom confs");
    SetConfUpdate(callToken, ui->GetICTalkConfId(0), CON_STATUS_TALK);
    SetConfUpdate(callToken, ui->GetICListenConfId(0), CON_STATUS_MONITOR);
  } else if (mode == 0 && GetICMode(callToken) == 1 && ui != nullptr) {
    FCLOG(4, "[CORE]SetICMode(): Leaving private TALK and MONITOR intercom confs");
    SetConfUpdate(callToken, ui->GetICTalkConfId(0), CON_STATUS_IDLE);
    SetConfUpdate(callToken, ui->GetICListenConfId(0), CON_STATUS_IDLE);
    ui->ReceiveIvrListener(0);
  }
  if (CDataEndPoint* data = m_media->GetDataEndpoint())
    data->SetICMode(GetServerDataToken(), mode);
  m_config->SetToConfigFile("General", "intercom", PString(PString::Signed, mode));
}

int CSoftPanel::GetICMode(const PString& /*callToken*/)
{
  FCLOG(4, "[CORE]GetICMode()");
  return m_config->GetFromConfigFile("General", "intercom", "0").AsInteger();
}

void CSoftPanel::ReceiveContactICMode(const PString& callToken, uint32_t contactId, int mode, int seq, int total)
{
  FCLOG(4, "[CORE]ReceiveContactICMode( contact:" << contactId << ", mode:" << mode << ", " << seq << "/" << total);
  if (const auto ui = ForwardTarget())
    ui->ReceiveContactICMode(callToken, contactId, mode, seq, total);
}

void CSoftPanel::ReceiveContactIFBMode(const PString& callToken, uint32_t contactId, int mode, int seq, int total)
{
  FCLOG(4, "[CORE]ReceiveContactIFBMode( contact:" << contactId << ", mode:" << mode << ", " << seq << "/" << total);
  if (const auto ui = ForwardTarget())
    ui->ReceiveContactIFBMode(callToken, contactId, mode, seq, total);
}

void CSoftPanel::SetIFBMode(int mode)
{
  FCLOG(4, "[CORE]SetIFBMode for LocalUser to:" << mode);
  const PString token = GetServerDataToken();
  CDataEndPoint* data = m_media->GetDataEndpoint();
  if (data != nullptr)
    data->SetIFBMode(token, FCGlobals::ConvertValueToEnumIfbMode(mode));
  int status = m_config->GetOnlineUserStatus();
  if (mode == 1 && m_config->GetOnAirStatus()) {
    FCLOG(2, "OnAir Detected");
    status = 11;
  } else if (mode == 1) {
    FCLOG(4, "Not OnAir, Get Last UserStatus:" << status);
  } else {
    FCLOG(4, "Not IFB, Get Last UserStatus:" << status);
  }
  if (data != nullptr)
    data->SetStatus(token, FCGlobals::CLIENTTYPE_1, static_cast<uint32_t>(status), 1, 1);
  const uint64_t own = m_ivpAddress.load();
  if (const auto ui = ForwardTarget())
    ui->ReceiveStatusUpdate(token, static_cast<uint32_t>(own), status, own, 0, 1, 1);
}
