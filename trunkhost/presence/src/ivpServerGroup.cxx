/*
 * Keeps a list of the servers in a group without owning them. Adding and removing change the list
 * under m_lock and call the subclass hook after the lock is released. Neither touches the server's
 * own pointer to its group; RemoveAllServers and the destructor clear that themselves where it
 * still names this group.
 */
#include <trunkhost/presence/ivpServer.h>
#include <trunkhost/presence/ivpServerGroup.h>

#include "presenceLog.h"

namespace {
constexpr const char* kSource = "../src/presence/ivpServerGroup";
}  // namespace

CIvpServerGroup::CIvpServerGroup()
{
  m_servers.DisallowDeleteObjects();
}

CIvpServerGroup::~CIvpServerGroup()
{
  PWaitAndSignal lock(m_lock);
  if (m_servers.IsEmpty())
    return;
  PRESENCE_LOG(2, "~CIvpServerGroup() ALERT: Server Group destruction while Servers still registered!!!");
  // The servers stay as they are, except that they no longer point here.
  for (CIvpServer& server : m_servers) {
    if (server.GetServerGroup() == this)
      server.SetServerGroup(nullptr);
  }
}

PObject::Comparison CIvpServerGroup::Compare(const PObject& obj) const
{
  const CIvpServerGroup* other = dynamic_cast<const CIvpServerGroup*>(&obj);
  if (!PAssert(other != nullptr, PInvalidCast))
    return GreaterThan;
  return presence_detail::CompareIds(GetId(), other->GetId());
}

void CIvpServerGroup::AddServer(CIvpServer* server)
{
  if (server == nullptr) {
    PRESENCE_LOG(4, "AddServer(CIvpServer *) null pointer !!");
    return;
  }
  PRESENCE_LOG(16, "CIvpServerGroup::AddServer( " << server->GetId() << " ) serverGroupId=" << GetId());
  {
    PWaitAndSignal lock(m_lock);
    m_servers.Append(server);
  }
  OnServerAdded(server);
}

void CIvpServerGroup::RemoveServer(CIvpServer* server)
{
  if (server == nullptr) {
    PRESENCE_LOG(4, "RemoveServer(CIvpServer *) null pointer !!");
    return;
  }
  // Names only the group: the server may be in its destructor.
  PRESENCE_LOG(16, "CIvpServerGroup::RemoveServer() serverGroupId=" << GetId());
  {
    PWaitAndSignal lock(m_lock);
    PINDEX index = m_servers.GetObjectsIndex(server);
    // A server that is not listed changes nothing here, yet OnServerRemoved still runs for it.
    if (index != P_MAX_INDEX)
      m_servers.RemoveAt(index);
  }
  OnServerRemoved(server);
}

PBoolean CIvpServerGroup::RemoveAllServers()
{
  PRESENCE_LOG(16, "CIvpServerGroup::RemoveAllServers() serverGroupId=" << GetId());
  // RemoveServer shortens the list, so the loop takes the head until none is left. No lock is held
  // across that call, so the hook runs unlocked.
  for (;;) {
    CIvpServer* server = nullptr;
    {
      PWaitAndSignal lock(m_lock);
      server = m_servers.GetAt(0);
    }
    if (server == nullptr)
      break;
    RemoveServer(server);
    // A server that has meanwhile been given another group keeps that one; only a pointer to this
    // group is cleared.
    if (server->GetServerGroup() == this)
      server->SetServerGroup(nullptr);
  }
  return true;
}
