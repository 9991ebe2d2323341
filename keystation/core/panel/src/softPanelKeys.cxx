// The core object's conferences, talk keys and mute, and its dial and matrix
// keys: requests go out on the data token of the call whose protocol carries
// them; the server's answers and pushes go to the panel model.
#include <keystation/panel/softPanel.h>

#include <interface/dataendpoint.h>
#include <panelmodel/keyitem.h>
#include <panelmodel/contactitem.h>
#include <panelmodel/uiapi.h>

#include <basekit/fcLogger.h>

#include <vector>

namespace {
CDataEndPoint* DataOf(IPanelMediaEngine& media)
{
  CDataEndPoint* data = media.GetDataEndpoint();
  if (data == nullptr)
    FCLOG(2, "[CORE]No data endpoint: request dropped");
  return data;
}
}  // namespace

// ---- conferences, talk keys and mute

void CSoftPanel::SetConfUpdate(const PString& callToken, uint64_t conferenceId, int state)
{
  FCLOG(8, "[CORE]SetConfUpdate( " << conferenceId << ", " << GetConferenceStatusStr(state) << " )");
  const auto ui = ForwardTarget();
  if (state == CON_STATUS_IDLE && ui != nullptr) {
    PString user;
    {
      TsaLockGuard<TsaMutex> lock(m_textLock);
      user = m_userName;
    }
    PrivacyMode mode = CONF_MODE_PUBLIC;
    FCSearchList* pending = ui->GetParticipantPendingListWithLock(user, conferenceId, mode);
    if (pending == nullptr) {
      mode = CONF_MODE_PRIVATE;
      pending = ui->GetParticipantPendingListWithLock(user, conferenceId, mode);
    }
    std::vector<uint32_t> ids;
    if (pending != nullptr) {
      for (FCItem* item = pending->FindFirstItem(); item != nullptr; item = pending->FindNextItem())
        ids.push_back(static_cast<CParticipantItem*>(item)->GetContactId());
      ui->UnlockConfList(PString(), mode);
      FCLOG(8, "[CORE]SetConfUpdate(): pending list found in mode " << mode);
    } else {
      FCLOG(2,
            "[CORE]WARNING: SetConfUpdate(): Conference(" << conferenceId
                                                          << ") found neither in PUBLIC nor in PRIVATE list");
    }
    for (uint32_t contactId : ids) {
      FCSearchList* contacts = ui->GetContactListWithLock(user);
      FCItem* item = contacts != nullptr ? contacts->Find(contactId) : nullptr;
      if (item == nullptr) {
        FCLOG(2, "[CORE]ERROR: SetConfUpdate(): pending contact " << contactId << " not in the contact list");
        ui->UnlockContactList(user);
        continue;
      }
      const uint64_t address = static_cast<CContactItem*>(item)->GetContactAddress();
      ui->UnlockContactList(user);
      FCLOG(8, "[CORE]SetConfUpdate(): Sending CANCEL Invite to ivp:" << address);
      SendInvite(callToken, INVITE_CANCEL, conferenceId, address, contactId, 0);
    }
  }
  if (CDataEndPoint* data = DataOf(*m_media))
    data->SetConfUpdate(GetServerDataToken(), conferenceId, static_cast<uint32_t>(state));
}

void CSoftPanel::RequestConfList(const PString& callToken)
{
  FCLOG(4, "[CORE]RequestConfList, calltoken: '" << callToken << "'");
  if (CDataEndPoint* data = DataOf(*m_media))
    data->RequestConfList(GetServerDataToken());
}

void CSoftPanel::ReceiveConf(const PString& callToken, uint64_t conferenceId, PString name, PString shortName, int ifb,
                             int permission, int index, int total)
{
  FCLOG(4,
        "[CORE]ReceiveConf( " << conferenceId << ", " << name << ", " << shortName << ", perm:" << permission << ", "
                              << index << "/" << total << " )");
  const auto ui = ForwardTarget();
  if (ui != nullptr)
    ui->ReceiveConf(conferenceId, name, shortName, ifb, static_cast<FCGlobals::permission_t>(permission), index, total);
  const int state = m_ivrLoginState.load();
  if (index == total) {
    if (m_ivrLoginTimer.IsRunning() && (state == 101 || state == 102)) {
      FCLOG(8,
            "[CORE]ReceiveConf(): All confs((" << index << "/" << total
                                               << ")) received While Login in -> Login Complete, Connect IC "
                                                  "Conf if in ICMode.");
      m_ivrLoginTimer.Stop();
      m_ivrLoginState = 0;
      if (GetICMode(callToken) == 1 && ui != nullptr) {
        FCLOG(8, "[CORE]ReceiveConf(): In PANEL Mode: Joining IC confs...");
        SetConfUpdate(callToken, ui->GetICTalkConfId(0), CON_STATUS_TALK);
        SetConfUpdate(callToken, ui->GetICListenConfId(0), CON_STATUS_MONITOR);
      }
    }
  } else if (m_ivrLoginTimer.IsRunning()) {
    RestartIvrLoginTimer(2U * static_cast<unsigned>(m_config->GetLoginTimeout()));
  }
  if (ifb != 0) {
    FCLOG(4, "[CORE]Rcv IFB Conference");
    if (m_config->IsAutoJoinIFB() && m_config->GetDefaultIFBConf() == conferenceId) {
      FCLOG(2, "[CORE]Joining IFB Conference in Listen Mode");
      SetConfUpdate(callToken, conferenceId, CON_STATUS_MONITOR);
      if (ui != nullptr)
        ui->OnSetIFBMode(FCGlobals::IFB_MODE_MONITOR);
    }
  }
  FCLOG(32, "[CORE]END OF ReceiveConf()");
}

void CSoftPanel::ReceiveConf(const PString& callToken, int nInfo)
{
  FCLOG(4, "[CORE]ReceiveConf: nInfo=" << nInfo);
  m_ivrLoginTimer.Stop();
  m_ivrLoginState = 0;
  if (const auto ui = ForwardTarget())
    ui->ReceiveConf(callToken, nInfo);
}

void CSoftPanel::ReceiveConfUpdate(const PString& callToken, uint64_t conferenceId, int state)
{
  FCLOG(4, "[CORE]ReceiveConfUpdate( " << conferenceId << ", " << GetConferenceStatusStr(state) << " )");
  if (state == CON_STATUS_TALKLISTEN || state == CON_STATUS_TALK)
    m_media->SetAudioDetection(callToken, true);
  if (const auto ui = ForwardTarget())
    ui->ReceiveConfUpdate4Drovet(callToken, conferenceId, static_cast<uint32_t>(state));
}

void CSoftPanel::ReceiveConfParticipant(const PString& /*callToken*/, int type, uint64_t conferenceId,
                                        uint64_t contactId, int state, PString name, int index, int total)
{
  FCLOG(4,
        "[CORE]ReceiveConfParticipant(): type:" << type << ", conf:" << conferenceId << ", contact:" << contactId
                                                << ", state:" << state << ", name:" << name << ", " << index << "/"
                                                << total);
  if (const auto ui = ForwardTarget())
    ui->ReceiveConfParticipant(static_cast<ConfParticipantType>(type), conferenceId, contactId,
                               static_cast<ConferenceStatus>(state), name, index, total);
}

void CSoftPanel::ForceMute(const PString& callToken, int force)
{
  // Runs inside the model's conference-list locks: takes no lock of its own
  // beyond the token copy and the engine's call lock.
  FCLOG(8, "[CORE]Force Mute( " << callToken << ", " << force << " )");
  if (callToken == GetIVRCallToken())
    m_ivrForceMute = force;
  else
    m_qntForceMute = force;
  if (force != 0)
    m_media->SetLocalMute(callToken, true, true);
  else
    m_media->SetLocalMute(callToken, m_config->IsLocalMute(true), true);
}

bool CSoftPanel::SetLocalMute(const PString& callToken, bool mute, int input)
{
  FCLOG(4, "[CORE]SetLocalMute( " << callToken << ", mute:" << mute << " )");
  if (!m_media->HasPcssEndpoint()) {
    FCLOG(2, "[CORE]SetLocalMute(): CPelmarinOpalManager::Instance().GetPcssEndpoint() == NULL -- Cannot set!");
    return false;
  }
  bool effective = mute;
  if (!mute && m_ivrForceMute.load() != 0 && callToken == GetIVRCallToken())
    effective = true;
  return m_media->SetLocalMute(callToken, effective, input != 0) != 0;
}

void CSoftPanel::UpdateConfCount(int count)
{
  FCLOG(4, "[CORE]UpdateConfCount ( " << count << " )");
  m_media->UpdateConfCount(count);
}

// ---- dial and matrix keys

void CSoftPanel::SetStatusChanged(const PString& /*callToken*/, int key, int region, int value, PString params)
{
  FCLOG(4, "[CORE]SetStatusChanged()");
  if (CDataEndPoint* data = DataOf(*m_media))
    data->SetFieldUpdate(GetMatrixDataToken(), key, region, value, params);
}

void CSoftPanel::StartDial(const PString& /*callToken*/)
{
  FCLOG(4, "[CORE]StartDial");
  if (CDataEndPoint* data = DataOf(*m_media))
    data->SetStartDial(GetMatrixDataToken());
}

void CSoftPanel::Dial(const PString& /*callToken*/, int digit)
{
  FCLOG(4, "[CORE]Dial");
  if (CDataEndPoint* data = DataOf(*m_media))
    data->SetDial(GetMatrixDataToken(), digit);
}

void CSoftPanel::StopDial(const PString& /*callToken*/)
{
  FCLOG(4, "[CORE]StopDial");
  if (CDataEndPoint* data = DataOf(*m_media))
    data->SetStopDial(GetMatrixDataToken());
}

void CSoftPanel::DialExtension(const PString& /*callToken*/, PString extension)
{
  FCLOG(4, "[CORE]DialExtension");
  if (CDataEndPoint* data = DataOf(*m_media))
    data->DialExtension(GetServerDataToken(), extension);
}

void CSoftPanel::RequestVolume(const PString& /*callToken*/, int line)
{
  FCLOG(4, "[CORE]RequestVolume");
  if (CDataEndPoint* data = DataOf(*m_media))
    data->RequestVolume(GetMatrixDataToken(), line);
}

void CSoftPanel::SetVolumeChanged(const PString& /*callToken*/, int line, int volume)
{
  FCLOG(4, "[CORE]SetVolumeChanged");
  if (CDataEndPoint* data = DataOf(*m_media))
    data->SetVolumeChanged(GetMatrixDataToken(), line, volume);
}

void CSoftPanel::SetPanelReset(const PString& callToken)
{
  FCLOG(4, "[CORE]SetPanelReset callToken:" << callToken);
  if (CDataEndPoint* data = DataOf(*m_media))
    data->SetPanelReset(GetMatrixDataToken(), m_panelMode.load());
}

void CSoftPanel::ReceiveDialExtensionResponse(const PString& callToken, int nInfo)
{
  FCLOG(4, "[CORE]ReceiveDialExtensionResponse, nInfo:" << nInfo);
  if (const auto ui = ForwardTarget())
    ui->ReceiveDialExtensionResponse(callToken, nInfo);
}
