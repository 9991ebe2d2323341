/*
 * Joins two conferences as a directed pair: destruction unhooks the link from both, and a new dim
 * level goes through the subclass's storage before its hook.
 */
#include <trunkhost/presence/ivpConfConfLink.h>

#include "presenceLog.h"

namespace {
constexpr const char* kSource = "../src/presence/ivpConfConfLink";
}  // namespace

using presence_detail::IdOf;

CIvpConfConfLink::CIvpConfConfLink(CIvpConference* conferenceA, CIvpConference* conferenceB)
    : m_conferenceA(conferenceA), m_conferenceB(conferenceB)
{}

CIvpConfConfLink::~CIvpConfConfLink()
{
  PRESENCE_LOG(16,
               "~CIvpConfConfLink(): confA="
                   << FCEscapeControls((m_conferenceA != nullptr ? m_conferenceA->GetName() : PString()).View())
                   << " confB="
                   << FCEscapeControls((m_conferenceB != nullptr ? m_conferenceB->GetName() : PString()).View()));
  // The subclass part is already destroyed here, so the conference must not call the link's pure
  // virtual accessors.
  if (m_conferenceA != nullptr)
    m_conferenceA->RemoveConference(this);
  if (m_conferenceB != nullptr)
    m_conferenceB->RemoveConference(this);
}

PObject::Comparison CIvpConfConfLink::Compare(const PObject& obj) const
{
  const CIvpConfConfLink* other = dynamic_cast<const CIvpConfConfLink*>(&obj);
  if (!PAssert(other != nullptr, PInvalidCast))
    return GreaterThan;
  // Link (1, 9) sorts before (2, 1): B's id counts only when A's ids are equal.
  return presence_detail::CompareIds(IdOf(m_conferenceA), IdOf(other->m_conferenceA), IdOf(m_conferenceB),
                                     IdOf(other->m_conferenceB));
}

void CIvpConfConfLink::SetIFBDimLevel(int32_t level)
{
  PRESENCE_LOG(8, "CIvpConfConfLink::SetIFBDimLevel( " << level << " )");
  if (GetIFBDimLevel() == level)
    return;
  // Stored first, so the hook can read the new level; it runs whatever the store returns.
  SetIFBDimLevelValue(level);
  OnIFBDimLevelChanged();
}
