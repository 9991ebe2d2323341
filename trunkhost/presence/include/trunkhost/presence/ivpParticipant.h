// A user or channel known to the presence registry, keyed by its IVP
// address. The item keeps only its conference links; identity and state sit
// behind the pure accessors a subclass implements.
#pragma once

#include <message/ivpAddress.h>

#include <ptlib/lists.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <cstdint>

class CIvpParticipantConfLink;
class CIvpServer;

class CIvpParticipant : public PObject {
  PCLASSINFO(CIvpParticipant, PObject);

 public:
  CIvpParticipant(const CIvpParticipant&) = delete;
  CIvpParticipant& operator=(const CIvpParticipant&) = delete;
  // Destroys only the list; the registry tears the relations down first.
  ~CIvpParticipant() override = default;

  // Orders by IVP address; another class is an invalid cast (asserted) and
  // orders after without being read.
  Comparison Compare(const PObject& obj) const override;

  // Deletes every conference link through the registry and leaves the
  // server; returns true.
  virtual PBoolean TearDownRelationships();
  virtual uint64_t GetId() const = 0;
  virtual IVPAddress GetIVPAddress() const = 0;
  virtual CIvpServer* GetServer() const = 0;
  // Null detaches the participant from its server.
  virtual void SetServer(CIvpServer* server) = 0;
  virtual uint32_t GetStatus() const = 0;
  virtual const PString& GetName() const = 0;
  virtual PBoolean SetName(const PString& name) = 0;
  virtual void OnStatusChanged() {}
  virtual void OnConferenceLinkAdded(CIvpParticipantConfLink* link) { (void)link; }
  // Called before the link leaves the list, possibly from the link's own
  // destructor: use only its participant and conference pointers.
  virtual void OnConferenceLinkRemoval(CIvpParticipantConfLink* link) { (void)link; }
  // Never called here; left for the subclass's SetServer.
  virtual void OnServerChanged() {}
  // Stores the value without side effects.
  virtual PBoolean SetStatusValue(uint32_t status) = 0;
  virtual PBoolean SetIVPAddress(const IVPAddress& address) = 0;

  // A changed status is stored and reported to OnStatusChanged; an equal
  // one changes nothing.
  void SetStatus(uint32_t status);
  void AddConference(CIvpParticipantConfLink* link);
  void RemoveConference(CIvpParticipantConfLink* link);

 protected:
  CIvpParticipant();

  // In order of attachment; not owned. Changed only inside registry
  // operations that hold the registry's link locks.
  PList<CIvpParticipantConfLink> m_conferenceLinks;
};
