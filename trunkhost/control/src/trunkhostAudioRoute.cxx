/*
 * Supplies the factories for routes and route lists, and a list that holds raw route pointers. The
 * flag m_deleteObjects settles ownership on removal and on destruction alike: while it is set the
 * list deletes its routes, otherwise they are left to the caller. An index outside the list yields
 * null and changes nothing.
 */
#include <trunkhost/control/trunkhostAudioRoute.h>

TrunkhostAudioRoute* TrunkhostAudioRoute::Create(int32_t transactNbr, int32_t devIdx, int32_t portIdx, bool isPlayback,
                                                 int32_t level)
{
  return new TrunkhostAudioRouteImpl(transactNbr, devIdx, portIdx, isPlayback, level);
}

TrunkhostAudioRoute* TrunkhostAudioRoute::Create(const TrunkhostAudioRoute& other)
{
  // The new object is a plain TrunkhostAudioRouteImpl, whatever type derived from
  // TrunkhostAudioRoute was passed in.
  return new TrunkhostAudioRouteImpl(other.transactNbr, other.devIdx, other.portIdx, other.isPlayback, other.level);
}

TrunkhostAudioRouteList* TrunkhostAudioRouteList::Create()
{
  return new TrunkhostAudioRouteListImpl();
}

TrunkhostAudioRouteListImpl::~TrunkhostAudioRouteListImpl()
{
  if (m_deleteObjects) {
    for (TrunkhostAudioRoute* route : m_routes)
      delete route;
  }
}

void TrunkhostAudioRouteListImpl::Append(TrunkhostAudioRoute* route)
{
  if (route != nullptr)
    m_routes.push_back(route);
}

TrunkhostAudioRoute* TrunkhostAudioRouteListImpl::RemoveAt(int index)
{
  if (index < 0 || index >= int(m_routes.size()))
    return nullptr;
  TrunkhostAudioRoute* route = m_routes[size_t(index)];
  m_routes.erase(m_routes.begin() + index);
  // Null is also the result of a successful removal here, so only the list's size tells it from a
  // bad index.
  if (m_deleteObjects) {
    delete route;
    return nullptr;
  }
  return route;
}

TrunkhostAudioRoute* TrunkhostAudioRouteListImpl::GetAt(int index) const
{
  if (index < 0 || index >= int(m_routes.size()))
    return nullptr;
  return m_routes[size_t(index)];
}
