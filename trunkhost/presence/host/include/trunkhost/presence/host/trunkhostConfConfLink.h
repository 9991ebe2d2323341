// The trunk host's link from conference A to conference B: it stores the
// IFB dim level of the pair; its hooks do nothing.
#pragma once

#include <trunkhost/presence/ivpConfConfLink.h>

#include <cstdint>

class CTrunkhostConfConfLink : public CIvpConfConfLink {
  PCLASSINFO(CTrunkhostConfConfLink, CIvpConfConfLink);

 public:
  CTrunkhostConfConfLink(CIvpConference* conferenceA, CIvpConference* conferenceB)
      : CIvpConfConfLink(conferenceA, conferenceB)
  {}
  ~CTrunkhostConfConfLink() override = default;

  int32_t GetIFBDimLevel() const override { return m_ifbDimLevel; }
  PBoolean SetIFBDimLevelValue(int32_t level) override
  {
    m_ifbDimLevel = level;
    return true;
  }

 private:
  int32_t m_ifbDimLevel = 0;
};
