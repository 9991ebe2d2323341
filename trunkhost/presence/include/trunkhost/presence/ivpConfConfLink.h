// A directed link from conference A to conference B with the IFB dim level
// of the pair; (A, B) and (B, A) are different links.
#pragma once

#include <ptlib/object.h>

#include <cstdint>

class CIvpConference;

class CIvpConfConfLink : public PObject {
  PCLASSINFO(CIvpConfConfLink, PObject);

 public:
  // Only stores the two ends; the registry attaches the link to both.
  CIvpConfConfLink(CIvpConference* conferenceA, CIvpConference* conferenceB);
  CIvpConfConfLink(const CIvpConfConfLink&) = delete;
  CIvpConfConfLink& operator=(const CIvpConfConfLink&) = delete;
  // Detaches the link from A, then from B.
  ~CIvpConfConfLink() override;

  // Orders by A's id, then B's id.
  Comparison Compare(const PObject& obj) const override;

  virtual int32_t GetIFBDimLevel() const = 0;
  virtual void OnIFBDimLevelChanged() {}
  // Called by the registry just before it deletes the link.
  virtual void OnRemoval() {}
  // Stores the value without side effects.
  virtual PBoolean SetIFBDimLevelValue(int32_t level) = 0;

  CIvpConference* GetConferenceA() const { return m_conferenceA; }
  CIvpConference* GetConferenceB() const { return m_conferenceB; }
  // A changed level is stored and reported; an equal one changes nothing.
  void SetIFBDimLevel(int32_t level);

 private:
  CIvpConference* m_conferenceA;
  CIvpConference* m_conferenceB;
};
