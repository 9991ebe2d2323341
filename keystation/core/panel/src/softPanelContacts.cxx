// The core object's contacts, groups, user status, chat and error reports:
// requests go out on the server data token; answers and pushes go to the
// panel model unchanged.
#include <keystation/panel/softPanel.h>

#include <interface/dataendpoint.h>
#include <panelmodel/uiapi.h>

#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>

namespace {
CDataEndPoint* DataOf(IPanelMediaEngine& media)
{
  CDataEndPoint* data = media.GetDataEndpoint();
  if (data == nullptr)
    FCLOG(2, "[CORE]No data endpoint: request dropped");
  return data;
}

constexpr int kStatusOnAir = 11;
}  // namespace

void CSoftPanel::GetContactGroups(const PString& /*callToken*/)
{
  FCLOG(4, "[CORE]GetContactGroups");
  if (CDataEndPoint* data = DataOf(*m_media))
    data->GetContactGroups(GetServerDataToken());
}

void CSoftPanel::GetContacts(const PString& /*callToken*/)
{
  FCLOG(4, "[CORE]GetContacts( )");
  if (CDataEndPoint* data = DataOf(*m_media))
    data->GetContacts(GetServerDataToken());
}

void CSoftPanel::FindContacts(const PString& /*callToken*/, PString& query)
{
  FCLOG(4, "[CORE]FindContacts");
  if (CDataEndPoint* data = DataOf(*m_media))
    data->FindContacts(GetServerDataToken(), query);
}

void CSoftPanel::ModifyContactGroups(const PString& /*callToken*/, int groupId, PString groupName, ModifType type)
{
  FCLOG(4, "[CORE]ivpModifyContactGroups: groupId=" << groupId << ", groupName:" << groupName);
  if (CDataEndPoint* data = DataOf(*m_media))
    data->ivpModifyContactGroups(GetServerDataToken(), static_cast<uint32_t>(groupId), groupName, type);
}

void CSoftPanel::ModifyContact(const PString& /*callToken*/, int contactId, int groupId, ModifType type)
{
  FCLOG(4, "[CORE]ModifyContact: contactId=" << contactId << ", nGroupId:" << groupId);
  if (CDataEndPoint* data = DataOf(*m_media))
    data->ModifyContact(GetServerDataToken(), static_cast<uint32_t>(contactId), static_cast<uint32_t>(groupId), type);
}

void CSoftPanel::ModifyContact(const PString& /*callToken*/, PString query, ModifType type)
{
  FCLOG(4, "[CORE]ModifyContact: query=" << query);
  if (CDataEndPoint* data = DataOf(*m_media))
    data->ModifyContact(GetServerDataToken(), query, type);
}

void CSoftPanel::GetPreferences(const PString& /*callToken*/)
{
  FCLOG(4, "[CORE]GetPreferences()");
  if (CDataEndPoint* data = DataOf(*m_media))
    data->GetPreferences(GetServerDataToken());
}

void CSoftPanel::SetStatus(const PString& callToken, FCGlobals::clienttype_t clientType, int status)
{
  FCLOG(4, "[CORE]SetStatus( '" << callToken << "', status:" << status);
  const auto ui = ForwardTarget();
  const int ifbMode = ui != nullptr ? static_cast<int>(ui->GetIFBMode()) : 0;
  if (m_config->GetOnAirStatus() && ifbMode == 1 && status != kStatusOnAir)
    m_config->SetOnAirStatus(false);
  if (status == kStatusOnAir)
    m_config->SetOnAirStatus(true);
  if (status >= 4 && status <= 10)
    m_config->SetOnlineUserStatus(status);
  const PString token = GetServerDataToken();
  if (CDataEndPoint* data = DataOf(*m_media))
    data->SetStatus(token, clientType, static_cast<uint32_t>(status), 1, 1);
  const uint64_t own = m_ivpAddress.load();
  if (ui != nullptr)
    ui->ReceiveStatusUpdate(token, static_cast<uint32_t>(own), status, own, 0, 1, 1);
}

void CSoftPanel::SendChatMsg(const PString& /*callToken*/, PString& message, uint64_t ivpDestination,
                             uint64_t contactId)
{
  FCLOG(4, "[CORE]SendChatMsg: ivpDestination=" << ivpDestination << ", contactId=" << contactId);
  PString user;
  {
    TsaLockGuard<TsaMutex> lock(m_textLock);
    user = m_userName;
  }
  // Filed before it is handed over: an answer can arrive, and be filed, while
  // the send is still under way. A send the link drops stays in the history.
  m_config->AddChatHistory(user, PString(PString::Unsigned, contactId), message, 1);
  if (CDataEndPoint* data = DataOf(*m_media))
    data->SendChatMsg(GetServerDataToken(), m_ivpAddress.load(), m_config->GetDisplayName(), message, ivpDestination);
}

void CSoftPanel::ReceiveContactGroup(const PString& callToken, int type, uint32_t groupId, PString groupName, int seq,
                                     int total)
{
  FCLOG(4,
        "[CORE]ReceiveContactGroup( " << type << ", " << groupId << ", " << groupName << ", " << seq << "/" << total);
  if (m_ivrLoginTimer.IsRunning()) {
    FCLOG(4, "[CORE]ReceiveContactGroup(): Stopping m_ivrLoginTick...");
    RestartIvrLoginTimer(2U * static_cast<unsigned>(m_config->GetLoginTimeout()));
  }
  if (const auto ui = ForwardTarget())
    ui->ReceiveContactGroup(callToken, type, groupId, groupName, seq, total);
}

void CSoftPanel::ReceiveContactGroup(const PString& callToken, int nInfo)
{
  FCLOG(4, "[CORE]ReceiveContactGroup: nInfo=" << nInfo);
  if (const auto ui = ForwardTarget())
    ui->ReceiveContactGroup(callToken, nInfo);
}

void CSoftPanel::ReceiveContact(const PString& callToken, int type, uint32_t contactId, uint32_t groupId, int statusId,
                                uint64_t ivpAddress, PString extraParam, int seq, int total)
{
  FCLOG(4,
        "[CORE]ReceiveContact( " << type << ", " << contactId << ", group:" << groupId << ", status:" << statusId
                                 << ", ivp:" << ivpAddress << ", " << seq << "/" << total);
  if (const auto ui = ForwardTarget())
    ui->ReceiveContact(callToken, type, contactId, groupId, statusId, ivpAddress, extraParam, seq, total);
}

void CSoftPanel::ReceiveContact(const PString& callToken, int nInfo)
{
  FCLOG(4, "[CORE]ReceiveContact: nInfo=" << nInfo);
  m_ivrLoginTimer.Stop();
  m_ivrLoginState = 0;
  if (const auto ui = ForwardTarget())
    ui->ReceiveContact(callToken, nInfo);
}

void CSoftPanel::ReceiveContactFound(const PString& callToken, int userId, PString contactName, PString fullParam,
                                     int seq, int total)
{
  FCLOG(4, "[CORE]ReceiveContactFound( " << userId << ", " << contactName << ", " << seq << "/" << total);
  if (const auto ui = ForwardTarget())
    ui->ReceiveContactFound(callToken, userId, contactName, fullParam, seq, total);
}

void CSoftPanel::ReceiveStatusUpdate(const PString& callToken, uint32_t contactId, int statusId, uint64_t ivpAddress,
                                     int isTalking, int seq, int total)
{
  FCLOG(4,
        "[CORE]ReceiveStatusUpdate( " << contactId << ", status:" << statusId << ", ivp:" << ivpAddress
                                      << ", talking:" << isTalking);
  if (const auto ui = ForwardTarget())
    ui->ReceiveStatusUpdate(callToken, contactId, statusId, ivpAddress, isTalking, seq, total);
}

void CSoftPanel::ivpResponse(const PString& callToken, int code, int result)
{
  FCLOG(4, "[CORE]ivpResponse( " << code << ", " << result << " )");
  if (const auto ui = ForwardTarget())
    ui->ivpResponse(callToken, code, result);
}

void CSoftPanel::ReceiveChatMsg(const PString& callToken, uint32_t callerId, PString from, PString message,
                                uint64_t ivpAddress, int seq, int total)
{
  FCLOG(4, "[CORE]ReceiveChatMsg from:" << callerId);
  if (const auto ui = ForwardTarget())
    ui->ReceiveChatMsg(callToken, callerId, from, message, ivpAddress, seq, total);
  PString user;
  {
    TsaLockGuard<TsaMutex> lock(m_textLock);
    user = m_userName;
  }
  m_config->AddChatHistory(user, PString(PString::Unsigned, callerId), message, 0);
}

void CSoftPanel::ReportErrorToUI(int error, int code, const PString& text)
{
  FCLOG(4,
        "[CORE]ReportErrorToUI: msgId=" << error << ", nPriority=" << code << ", desc=" << FCRedact(std::string(text)));
  if (const auto ui = UIManager())
    ui->ReportErrorToUI(static_cast<FCStandardErrorId>(error), code, text);
}
