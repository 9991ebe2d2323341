// The trunk host's server group: its id and name; its hooks do nothing.
#pragma once

#include <trunkhost/presence/ivpServerGroup.h>

#include <ptlib/pstring.h>

#include <cstdint>

class CTrunkhostServerGroup : public CIvpServerGroup {
  PCLASSINFO(CTrunkhostServerGroup, CIvpServerGroup);

 public:
  explicit CTrunkhostServerGroup(uint64_t id) : m_id(id) {}
  ~CTrunkhostServerGroup() override = default;

  uint64_t GetId() const override { return m_id; }
  const PString& GetName() const override { return m_name; }
  void SetName(const PString& name) override { m_name = name; }

 private:
  uint64_t m_id;
  PString m_name;
};
