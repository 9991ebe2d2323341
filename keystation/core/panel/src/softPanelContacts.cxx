// The core object's contacts, groups, user status and chat. Filled with the
// contacts; until then each operation logs.
#include <keystation/panel/softPanel.h>

#include <panelmodel/uiapi.h>

#include <basekit/fcLogger.h>

void CSoftPanel::GetContactGroups(const PString& /*callToken*/)
{
  LogNotBuilt("GetContactGroups");
}

void CSoftPanel::GetContacts(const PString& /*callToken*/)
{
  LogNotBuilt("GetContacts");
}

void CSoftPanel::FindContacts(const PString& /*callToken*/, PString& /*query*/)
{
  LogNotBuilt("FindContacts");
}

void CSoftPanel::ModifyContactGroups(const PString& /*callToken*/, int /*groupId*/, PString /*groupName*/,
                                     ModifType /*type*/)
{
  LogNotBuilt("ModifyContactGroups");
}

void CSoftPanel::ModifyContact(const PString& /*callToken*/, int /*contactId*/, int /*groupId*/, ModifType /*type*/)
{
  LogNotBuilt("ModifyContact");
}

void CSoftPanel::ModifyContact(const PString& /*callToken*/, PString /*query*/, ModifType /*type*/)
{
  LogNotBuilt("ModifyContact");
}

void CSoftPanel::GetPreferences(const PString& /*callToken*/)
{
  LogNotBuilt("GetPreferences");
}

void CSoftPanel::SetStatus(const PString& /*callToken*/, FCGlobals::clienttype_t /*clientType*/, int /*status*/)
{
  LogNotBuilt("SetStatus");
}

void CSoftPanel::SendChatMsg(const PString& /*callToken*/, PString& /*message*/, uint64_t /*ivpDestination*/,
                             uint64_t /*contactId*/)
{
  LogNotBuilt("SendChatMsg");
}

void CSoftPanel::ReceiveContactGroup(const PString& /*callToken*/, int /*type*/, uint32_t /*groupId*/,
                                     PString /*groupName*/, int /*seq*/, int /*total*/)
{
  LogNotBuilt("ReceiveContactGroup");
}

void CSoftPanel::ReceiveContactGroup(const PString& /*callToken*/, int /*nInfo*/)
{
  LogNotBuilt("ReceiveContactGroup");
}

void CSoftPanel::ReceiveContact(const PString& /*callToken*/, int /*type*/, uint32_t /*contactId*/,
                                uint32_t /*groupId*/, int /*statusId*/, uint64_t /*ivpAddress*/, PString /*extraParam*/,
                                int /*seq*/, int /*total*/)
{
  LogNotBuilt("ReceiveContact");
}

void CSoftPanel::ReceiveContact(const PString& /*callToken*/, int /*nInfo*/)
{
  LogNotBuilt("ReceiveContact");
}

void CSoftPanel::ReceiveContactFound(const PString& /*callToken*/, int /*userId*/, PString /*contactName*/,
                                     PString /*fullParam*/, int /*seq*/, int /*total*/)
{
  LogNotBuilt("ReceiveContactFound");
}

void CSoftPanel::ReceiveStatusUpdate(const PString& /*callToken*/, uint32_t /*contactId*/, int /*statusId*/,
                                     uint64_t /*ivpAddress*/, int /*isTalking*/, int /*seq*/, int /*total*/)
{
  LogNotBuilt("ReceiveStatusUpdate");
}

void CSoftPanel::ivpResponse(const PString& /*callToken*/, int /*code*/, int /*result*/)
{
  LogNotBuilt("ivpResponse");
}

void CSoftPanel::ReceiveChatMsg(const PString& /*callToken*/, uint32_t /*callerId*/, PString /*from*/,
                                PString /*message*/, uint64_t /*ivpAddress*/, int /*seq*/, int /*total*/)
{
  LogNotBuilt("ReceiveChatMsg");
}

void CSoftPanel::ReportErrorToUI(int error, int code, const PString& text)
{
  FCLOG(4, "[CORE]ReportErrorToUI: msgId=" << error << ", nPriority=" << code << ", desc=" << text);
  if (CUIApi* ui = m_pUIMgr.load())
    ui->ReportErrorToUI(static_cast<FCStandardErrorId>(error), code, text);
}
