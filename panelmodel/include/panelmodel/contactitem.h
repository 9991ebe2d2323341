// Contact and contact-group items of the panel model. They have no locks of
// their own: the UI API reads and writes them under its list locks.
#pragma once

#include <panelmodel/PanelTypes.h>

#include <basekit/fcSearchList.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <cstdint>
#include <memory>

class CContactGroupItem : public FCItem {
 public:
  CContactGroupItem(uint32_t groupId, PString name);
  CContactGroupItem(const CContactGroupItem& other) = default;
  CContactGroupItem& operator=(const CContactGroupItem& other) = default;
  ~CContactGroupItem() override;

  uint32_t GetCGId() const { return m_groupId; }
  const PString& GetCGName() const { return m_name; }
  void SetCGName(PString name) { m_name = name; }

 private:
  uint32_t m_groupId;
  PString m_name;
};

class CContactItem : public FCItem {
 public:
  CContactItem(uint32_t contactId, uint32_t groupId, PString userName, PString displayName, PString shortDisplayName,
               int talking, ContactType type, PString extraParam);
  CContactItem(uint32_t contactId, uint64_t address, uint32_t groupId, PString userName, PString displayName,
               PString shortDisplayName, int connectionStatus, int previousConnectionStatus, int icMode, int ifbMode,
               int talking, ContactType type, PString extraParam);
  CContactItem(const CContactItem& other) = default;
  CContactItem& operator=(const CContactItem& other) = default;
  ~CContactItem() override;

  virtual uint64_t GetContactAddress() const { return m_address; }
  virtual void SetContactAddress(uint64_t address) { m_address = address; }

  uint32_t GetContactID() const { return m_contactId; }
  uint32_t GetGroupID() const { return m_groupId; }
  void SetGroupID(uint32_t id) { m_groupId = id; }
  PString GetExtraParam() const { return m_extraParam; }
  void SetExtraParam(PString param) { m_extraParam = param; }
  int GetConnectionStatus() const { return m_connectionStatus; }
  void SetConnectionStatus(int status) { m_connectionStatus = status; }
  int GetPreviousConnectionStatus() const { return m_previousConnectionStatus; }
  void SetPreviousConnectionStatus(int status) { m_previousConnectionStatus = status; }
  int GetContactICMode() const { return m_icMode; }
  void SetContactICMode(int mode) { m_icMode = mode; }
  int GetContactIFBMode() const { return m_ifbMode; }
  void SetContactIFBMode(int mode) { m_ifbMode = mode; }
  const PString& GetUserNameA() const { return m_userName; }
  const PString& GetUserName2() const { return m_userName; }
  void SetUserName(PString name) { m_userName = name; }
  const PString& GetDisplayName() const { return m_displayName; }
  void SetDisplayName(PString name) { m_displayName = name; }
  const PString& GetShortDisplayName() const { return m_shortDisplayName; }
  void SetShortDisplayName(PString name) { m_shortDisplayName = name; }
  ContactType GetType() const { return m_type; }
  int IsTalking() const { return m_talking; }
  void SetTalking(int talking) { m_talking = talking; }
  int IsEchoEnabled() const { return m_echoEnabled; }
  void SetEchoEnabled(int enabled) { m_echoEnabled = enabled; }

 private:
  uint32_t m_contactId = 0;
  uint64_t m_address = 0;
  uint32_t m_groupId = 0;
  PString m_extraParam;
  int m_connectionStatus = 0;
  int m_previousConnectionStatus = 0;
  int m_icMode = 0;
  int m_ifbMode = 0;
  PString m_userName;
  PString m_displayName;
  PString m_shortDisplayName;
  ContactType m_type = CONTACT_TYPE_USER;
  int m_talking = 0;
  int m_echoEnabled = 0;
};

// The fields that a contact record's parameter text ("k=v;k=v") sets.
struct ContactParams {
  PString userName;
  PString displayName;
  PString shortDisplayName;
  ContactType type = CONTACT_TYPE_USER;
  int icMode = 0;
  int talking = 0;
  int ifbMode = 0;
  int echo = 0;
};

// Reads a contact parameter text. Pieces are separated by ";", key and value
// by the first "="; a piece without "=" is ignored; the last occurrence of a
// key wins; numbers are read from their leading decimal digits (none: 0).
ContactParams ParseContactParams(const PString& text);

// A copy of the contact-group list that the caller owns (a list cannot be
// copied, so the copy is handed over by pointer).
typedef std::unique_ptr<FCSearchList> ContactGroupList;
