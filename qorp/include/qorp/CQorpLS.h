// The conference-control server base: serves the contract over TLS with a
// server key file, on one server thread, and dispatches each request to a
// virtual operation; a derived class supplies the log-in logic. No program
// of this system starts one; the tests do.
//
// A failing status answers a receiver fault whose string is the status in
// decimal: any negative status of the log-ins, the software list and
// setUpdateStatus, and -1 only from Test (any other value is its result).
#pragma once

#include <qorpStub.h>

#include <soapenv/soapFiles.h>
#include <soapenv/soapSupport.h>

#include <basekit/fcThread.h>
#include <ptlib/pstring.h>

using qorp::ns__qorpl_arrayofdata_t;
using qorp::ns__qorpl_arrayofname_t;
using qorp::ns__qorpl_arraysoftware_t;
using qorp::ns__qorpl_authresponse_t;
using qorp::ns__qorpl_channel_authresponse_t;
using qorp::ns__qorpl_data_t;
using qorp::ns__qorpl_softwarefile_t;

class CQorpLS {
 public:
  // The defaults: accept 5 s, receive and send 40 s each.
  static SoapServerSettings DefaultSettings();

  // Throws FCNullPointerReference when the SOAP context cannot be made.
  explicit CQorpLS(const SoapServerSettings& settings = DefaultSettings());
  virtual ~CQorpLS();
  CQorpLS(const CQorpLS&) = delete;
  CQorpLS& operator=(const CQorpLS&) = delete;

  // Serves host:port (host null: every interface) over TLS with the key file
  // (certificate and private key in PEM form) and its pass phrase. 1 when
  // serving; 0 without a context, for a key file without a pass phrase or
  // one that does not open, or when the thread does not start. A failing
  // TLS, lock or bind set-up ends the process with exit status 1.
  int Start(const char* host, int port, const char* keyFile, const char* keyPassword);
  void Stop();
  void Wait();
  static void* SoapThread(void* server);

  // The port the server is bound to (useful after binding port 0), or 0.
  int GetPort() const { return m_serving.Port(); }
  // The file transfer: off unless turned on. Set it before Start.
  void SetFileTransfer(const SoapFileSettings& settings);

  virtual int AuthenticateDrovetUser(char* username, char* hexPaSsmd5Pswd, char* version, char* ipAddress,
                                     int srcCallId, ns__qorpl_authresponse_t* response);
  virtual int AuthenticateChannel(char* username, char* hexPaSsmd5Pswd, char* version, char* ipAddress, int srcCallId,
                                  ns__qorpl_channel_authresponse_t* response);
  virtual int SetUpdateStatus(char* username, int status, int* result);
  // The answer's result (-1 answers a fault).
  virtual int Test(char* string);

  // The file transfer: "current.mvb" and "/current.mvb" name the current
  // software file, any other name is a bare name in the configured folder.
  virtual int GetData(struct soap* ctx, const char* name, ns__qorpl_data_t* attachment);
  virtual void SaveData(ns__qorpl_data_t* attachment, const char* path);
  virtual int GetAvailableSoftware(struct soap* ctx, char* mySoftwareVersion, ns__qorpl_arraysoftware_t* list);
  virtual PString GetCurrentSoftwareFile();
  virtual int GetCurrentSoftwareSize();
  virtual PString GetCurrentSoftwareVersionName();

 protected:
  FCMutex m_mutex;  // for derived classes; no operation of the base takes it

  // A copy of text in the current request's memory (null for null, and
  // outside an operation).
  char* AnswerString(const char* text);

 private:
  friend class QorpService;

  void SoapProcessing();
  void ServeAccepted();
  // OpenSSL's thread locks, for the libraries that need them: 0, or the
  // runtime's out-of-memory code.
  static int CryptoLockSetup();
  static void CryptoLockCleanup();

  struct soap* m_soap;
  struct soap* m_request = nullptr;  // the request an operation serves; the serving thread's only
  SoapServingThread m_serving;  // the server thread and its stop flag
  const SoapServerSettings m_settings;
  SoapFileTransfer m_files{SoapFileTransfer::Role::Server};
  SoapUserData m_user;
};
