// Key and participant items of the panel model.
//
// A CKeyItem is a key that the GUI shows: a conference key (a conference with
// its id, name, permission and the people in it) or a numbered panel key. A
// conference key keeps two lists of CParticipantItem keyed by contact id: the
// participants and the pending (invited, not yet answered) participants, each
// with a lock of its own. The accessors take no lock; the UI API holds its
// conference-list lock while it reads a key.
#pragma once

#include <panelmodel/PanelTypes.h>

#include <basekit/fcGlobals.h>
#include <basekit/fcSearchList.h>
#include <basekit/fcThread.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <cstdint>

// One party of a conference key. The FCItem id is the contact id.
class CParticipantItem : public FCItem {
 public:
  CParticipantItem(ConfParticipantType type, uint32_t contactId, ConferenceStatus status, const PString& name);
  CParticipantItem(const CParticipantItem& other);
  CParticipantItem& operator=(const CParticipantItem& other);
  ~CParticipantItem() override;

  uint32_t GetContactId() const { return m_contactId; }
  ConferenceStatus GetConfStatus() const { return m_status; }
  ConfParticipantType GetParticipantType() const { return m_type; }
  PString GetName() const { return m_name; }
  void SetStatusOnConf(ConferenceStatus status) { m_status = status; }

 private:
  uint32_t m_contactId;
  ConferenceStatus m_status;
  ConfParticipantType m_type;
  PString m_name;
};

class CKeyItem : public FCItem {
 public:
  // Numbered key: id = key number, full key = region<<24 | page<<16 | key.
  CKeyItem(int keyNumber, int region, int page, int key);
  // Conference key (also the probe item of the conference lists).
  explicit CKeyItem(uint64_t confId);
  // Numbered key from its packed full key.
  CKeyItem(int keyNumber, int fullKey);
  // Copies every field; the copy gets new, empty participant lists.
  CKeyItem(const CKeyItem& other);
  // Copies every field; the participant lists of this key are emptied, never
  // shared with the other key.
  CKeyItem& operator=(const CKeyItem& other);
  ~CKeyItem() override;

  virtual int GetFullKey() const { return static_cast<int>(m_fullKey); }
  virtual int GetShortKey() const { return static_cast<int8_t>(m_fullKey & 0xFF); }
  virtual int GetRegion() const { return static_cast<int>((m_fullKey >> 24) & 0xFF); }
  virtual int GetPage() const { return static_cast<int>((m_fullKey >> 16) & 0xFF); }
  virtual void SetText(const PString& text) { m_text = text; }
  virtual PString GetText() const { return m_text; }
  // Adds, updates or removes one participant; answers the number of
  // participants plus pending participants after the change.
  virtual int AddParticipant(ConfParticipantType type, uint64_t participantId, ConferenceStatus status, PString name,
                             int seq, int total);
  // Stores the user's state on the key; 0 also empties both lists.
  virtual void SetValue(int value);
  virtual int GetValue() const { return m_value; }
  virtual void Flash(int flashing) { m_flashing = flashing; }
  virtual int IsFlashing() const { return m_flashing; }
  virtual void SetVolume(int volume) { m_volume = volume; }
  virtual int GetVolume() const { return m_volume; }

  uint64_t GetConferenceId() const { return m_confId; }
  void SetShortLabel(PString label) { m_shortLabel = label; }
  PString GetShortLabel() const { return m_shortLabel; }
  void SetPermissions(FCGlobals::permission_t permission) { m_permissions = permission; }
  FCGlobals::permission_t GetPermissions() const { return m_permissions; }
  void SetIFB(int ifb) { m_ifb = ifb; }
  int IsIFB() const { return m_ifb; }

  FCSearchList* GetParticipants() { return &m_participants; }
  FCSearchList* GetParticipantsPending() { return &m_pending; }
  // Walk of the participant list; the walk position belongs to the list.
  FCItem* GetFirstParticipant() { return m_participants.FindFirstItem(); }
  FCItem* GetNextParticipant() { return m_participants.FindNextItem(); }
  void LockParticipants() TSA_ACQUIRE(m_participantLock) { m_participantLock.Lock(); }
  void UnlockParticipants() TSA_RELEASE(m_participantLock) { m_participantLock.Unlock(); }

  // Status of a contact: participant list first, then pending list, else
  // idle. Takes no lock; callers hold the UI API's conference-list lock.
  ConferenceStatus GetStatusOfParticipant(uint32_t contactId);

 private:
  void CreateLists();

  uint64_t m_confId = 0;
  uint32_t m_fullKey = 0;
  int m_value = 0;
  FCGlobals::permission_t m_permissions = static_cast<FCGlobals::permission_t>(0);
  PString m_text;
  PString m_shortLabel;
  int m_volume = 0;
  int m_flashing = 0;
  FCSearchList m_participants;  // guarded by m_participantLock for changes
  FCMutex m_participantLock;
  FCSearchList m_pending;  // guarded by m_pendingLock for changes
  FCMutex m_pendingLock;
  int m_ifb = 0;
};

// A key with data fields. Nothing in the system fills its list.
class CDataField;
class CKey : public FCItem {
 public:
  CKey(int a, int b, int c);
  ~CKey() override;
  virtual int GetFullKey() const { return static_cast<int>(GetId()); }
  virtual int GetShortKey() const { return 0; }
  virtual int GetRegion() const { return 0; }
  virtual int GetPage() const { return 0; }
  int GetFieldNumber() const { return 0; }
  CDataField* GetDataField(int) { return nullptr; }

 protected:
  FCSearchList m_fields;
  int m_field1 = 0;
  int m_field2 = 0;
  int m_field3 = 0;
};

// One read-only data field of a key.
class CDataField : public FCItem {
 public:
  explicit CDataField(int ignored);
  ~CDataField() override;
  virtual PString GetText() const { return m_text; }
  virtual int GetTxtRateId() const { return m_txtRateId; }
  virtual bool GetTxtPhase() const { return m_txtPhase; }
  virtual int GetValue() const { return m_value; }
  virtual int GetIndicationNumber() const { return m_indicationNumber; }
  virtual int GetIndRateId() const { return m_indRateId; }
  virtual bool GetIndPhase() const { return m_indPhase; }
  virtual bool IsOneShot() const { return m_oneShot; }

 private:
  PString m_text;
  int m_txtRateId = 0;
  bool m_txtPhase = false;
  int m_value = 0;
  int m_indicationNumber = 0;
  int m_indRateId = 0;
  bool m_indPhase = false;
  bool m_oneShot = false;
};
