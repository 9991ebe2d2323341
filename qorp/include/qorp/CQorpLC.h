// The conference-control client: the user and channel log-ins over TLS, the
// update status and the file transfer. Calls on one object are serialised by
// its lock.
//
// TLS: with a CA file the server's certificate must verify against that file
// alone; without one, against the system's CA store. Unless the options say
// otherwise the endpoint's host must match the certificate (a DNS name or IP
// address of its subject alternative names, else its common name), and a
// plain "http:" endpoint is refused.
//
// The log-ins return 0 on success; -1 without a usable context or endpoint,
// or when the connection ended or timed out without an answer; the server's
// status from a fault (-123 when it carries none); otherwise the runtime's
// own error code (a certificate that does not verify, a host that does not
// match). The strings of a log-in answer stay valid until SetUpdateStatus or
// a file-transfer method is called, or the object goes.
#pragma once

#include <qorpStub.h>

#include <soapenv/soapFiles.h>
#include <soapenv/soapSupport.h>

#include <basekit/fcThread.h>

typedef qorp::ns__qorpl_authresponse_t m_authresponse;
typedef qorp::ns__qorpl_channel_authresponse_t m_channel_authresponse;
typedef qorp::ns__qorpl_data_t m_data;
typedef qorp::ns__qorpl_arrayofdata_t m_arrayofdata;
typedef qorp::ns__qorpl_arrayofname_t m_arrayofname;
typedef qorp::ns__qorpl_softwarefile_t m_softwarefile;
typedef qorp::ns__qorpl_arraysoftware_t m_arraysoftware;

struct CQorpLCOptions {
  bool allowHttp = false;  // accept a plain "http:" endpoint
  bool checkHostName = true;  // the endpoint's host must match the certificate
  SoapClientTimeouts timeouts{3000, 5000, 5000};
};

class CQorpLC {
 public:
  // endpoint: the server's URL (at most 1023 characters, else refused and
  // every method returns -1); caFile: a CA certificate file in PEM form, or
  // null for the system's CA store.
  CQorpLC(const char* endpoint, const char* caFile, const CQorpLCOptions& options = CQorpLCOptions());
  ~CQorpLC();
  CQorpLC(const CQorpLC&) = delete;
  CQorpLC& operator=(const CQorpLC&) = delete;

  // Whether the client has a usable context: false after a refused endpoint
  // or a TLS set-up that failed (a CA file that cannot be loaded).
  bool IsUsable() const { return m_soap != nullptr; }

  int AuthenticateDrovetUser(char* username, char* hexPaSsmd5Pswd, char* version, char* ipAddress, int srcCallId,
                             m_authresponse* response);
  int AuthenticateChannel(char* username, char* hexPaSsmd5Pswd, char* version, char* ipAddress, int srcCallId,
                          m_channel_authresponse* response);
  // -1234 for a fault without a status.
  int SetUpdateStatus(char* username, int status, int* result);

  // The file transfer, off unless turned on: uploads read the given local
  // files; downloads are stored as bare names in the configured folder.
  void SetFileTransfer(const SoapFileSettings& settings);
  int PutData(int count, char** paths, m_arrayofname* storedNames);
  int GetData(int count, char** names);
  int GetData(int count, m_arrayofname* names);
  int GetImage(char* name);
  // Asks for remoteName and stores it under localName (default remoteName).
  int GetSoftwareFile(const char* remoteName, const char* localName);
  int GetAvailableSoftware(const char* mySoftwareVersion, m_arraysoftware* list);

 protected:
  // Writes an attachment that came inline; the size written or -1.
  int SaveData(m_data* attachment, const char* path);
  // Maps the result of a failed call: a fault becomes its status (-1234
  // without one); anything else stays.
  void HandleFault(int& result);

 private:
  // Fuzz targets and tests put their own transport on the context.
  friend struct SoapClientAccess;

  template <class Call>
  int LogIn(const char* name, const char* separator, Call call);
  template <class Send>
  int Request(Send send);
  bool SetUpTls(const char* caFile, const CQorpLCOptions& options);
  bool FilesUsable();
  void DropContext();

  struct soap* m_soap;
  char m_endpoint[1024];
  FCMutex m_mutex;
  SoapFileTransfer m_files{SoapFileTransfer::Role::Client};
  SoapUserData m_user;
};
