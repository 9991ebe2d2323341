// A conference known to the presence registry, keyed by its 64-bit id, with
// its participant links and its links to other conferences.
#pragma once

#include <ptlib/lists.h>
#include <ptlib/mutex.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <cstdint>

class CIvpConfConfLink;
class CIvpParticipantConfLink;

class CIvpConference : public PObject {
  PCLASSINFO(CIvpConference, PObject);

 public:
  CIvpConference(const CIvpConference&) = delete;
  CIvpConference& operator=(const CIvpConference&) = delete;
  // Destroys only the lists and the lock; the registry tears the relations
  // down first.
  ~CIvpConference() override = default;

  // Orders by id (unsigned); another class is an invalid cast (asserted).
  Comparison Compare(const PObject& obj) const override;

  virtual PString GetName() const = 0;
  // SetName(name), then OnConfigurationUpdated().
  virtual void UpdateConfiguration(const PString& name);
  virtual uint64_t GetId() const = 0;
  // Non-zero keeps the conference registered when the registry deletes it.
  virtual uint32_t IsPersistent() const = 0;
  virtual void SetPersistent(uint32_t persistent) = 0;
  virtual void OnConfigurationUpdated() = 0;
  // The four hooks run after the conference has released its lock.
  virtual void OnParticipantLinkAdded(CIvpParticipantConfLink* link) { (void)link; }
  // May be reached from the link's own destructor: use only its
  // participant and conference pointers.
  virtual void OnParticipantLinkRemoved(CIvpParticipantConfLink* link) { (void)link; }
  virtual void OnConferenceLinkAdded(CIvpConfConfLink* link) { (void)link; }
  virtual void OnConferenceLinkRemoved(CIvpConfConfLink* link) { (void)link; }
  virtual void SetName(const PString& name) = 0;

  void AddParticipant(CIvpParticipantConfLink* link);
  void RemoveParticipant(CIvpParticipantConfLink* link);
  void AddConference(CIvpConfConfLink* link);
  void RemoveConference(CIvpConfConfLink* link);
  unsigned GetParticipantCount() const;
  bool HasNoParticipants() const;
  // Deletes the conference-conference links, then the participant links,
  // through the registry; returns true.
  PBoolean TearDownRelationships();

 protected:
  CIvpConference();

  mutable PMutex m_lock;
  // In order of attachment; not owned.
  PList<CIvpParticipantConfLink> m_participantLinks TSA_GUARDED_BY(m_lock);
  // In order of attachment; not owned; changed only inside registry
  // operations that hold the registry's link locks.
  PList<CIvpConfConfLink> m_conferenceLinks;
};
