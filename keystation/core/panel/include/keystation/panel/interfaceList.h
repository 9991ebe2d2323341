// The trunk host's audio interfaces as its interface answers described them,
// kept in index order under the list's own lock. Every operation copies in
// or out; no caller ever holds a record.
#pragma once

#include <panelmodel/channelitem.h>

#include <ptlib/tsamutex.h>

#include <map>

class InterfaceList {
 public:
  // Stores one description; index 0 starts the list afresh.
  void Store(const CInterfaceInfo& info);
  // A copy of the description of index; false (and an empty, invalid
  // description) when it is not listed.
  bool Get(uint32_t index, CInterfaceInfo& out);
  // The lowest index with ports of direction (1 input, 2 output) whose
  // device label is label; -1 when none or for another direction.
  int Find(int direction, const PString& label);
  void Clear();
  // How many interfaces are listed.
  int Size();

 private:
  TsaMutex m_lock;
  std::map<uint32_t, CInterfaceInfo> m_records TSA_GUARDED_BY(m_lock);
};
