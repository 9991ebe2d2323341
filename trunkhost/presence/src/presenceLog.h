// Log lines of the presence code carry the source path of their file
// (kSource, defined in each source file) in place of the build path, and
// name items by their ids (0 for none). Names and addresses came from
// requests and from the servers: lines write them with their controls
// escaped (FCEscapeControls).
#pragma once

#include <trunkhost/presence/ivpConference.h>
#include <trunkhost/presence/ivpParticipant.h>
#include <trunkhost/presence/ivpServer.h>
#include <trunkhost/presence/ivpServerGroup.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>

#include <cstdint>

#define PRESENCE_LOG(level, text) FCLOG_AT(kSource, __LINE__, (level), text)

namespace presence_detail {
template <class Item>
uint64_t IdOf(const Item* item)
{
  return item != nullptr ? item->GetId() : 0;
}

// Unsigned order of two ids; the second pair decides between equal first ones.
inline PObject::Comparison CompareIds(uint64_t a, uint64_t b, uint64_t nextA = 0, uint64_t nextB = 0)
{
  if (a != b)
    return a < b ? PObject::LessThan : PObject::GreaterThan;
  if (nextA != nextB)
    return nextA < nextB ? PObject::LessThan : PObject::GreaterThan;
  return PObject::EqualTo;
}
}  // namespace presence_detail
