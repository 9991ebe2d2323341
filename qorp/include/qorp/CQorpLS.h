// The conference-control server base: on the SOAP server base (a listening
// context, an accepting thread and a few serving threads, operations one at
// a time) it serves the contract over TLS with a server key file and
// dispatches each request to a virtual operation; a derived class supplies
// the log-in logic. No program of this system starts one; the
// tests do.
//
// A failing status answers a receiver fault whose string is the status in
// decimal: any negative status of the log-ins, the software list and
// setUpdateStatus, and -1 only from Test (any other value is its result).
#pragma once

#include <qorpStub.h>

#include <soapenv/soapFiles.h>
#include <soapenv/soapServer.h>
#include <soapenv/soapSupport.h>

#include <ptlib/pstring.h>

using qorp::ns__qorpl_arrayofdata_t;
using qorp::ns__qorpl_arrayofname_t;
using qorp::ns__qorpl_arraysoftware_t;
using qorp::ns__qorpl_authresponse_t;
using qorp::ns__qorpl_channel_authresponse_t;
using qorp::ns__qorpl_data_t;
using qorp::ns__qorpl_softwarefile_t;

// Start, Stop, Wait, GetPort and SetFileTransfer are the base's. Start serves
// host:port (host null: every interface) over TLS with the key file
// (certificate and private key in PEM form) and its pass phrase: 1 when
// serving; 0 (logged) for a key file without a pass phrase or one that does
// not open, when the TLS, lock or bind set-up fails, or when the thread does
// not start. The process goes on either way.
class CQorpLS : public SoapServer {
 public:
  // The defaults: accept 5 s, receive and send 40 s each.
  static SoapServerSettings DefaultSettings();

  // Throws FCNullPointerReference when the SOAP context cannot be made.
  explicit CQorpLS(const SoapServerSettings& settings = DefaultSettings());
  ~CQorpLS() override;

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

 private:
  friend class QorpService;

  static const Hooks kHooks;
  static bool PrepareServing(SoapServer& server, struct soap* ctx, const char* keyFile, const char* keyPassword);
  static void ServeConnection(SoapServer& server, struct soap* ctx);
  static void OnServingStarted();
  static void OnAcceptTimedOut();
  static void OnAcceptFailed(struct soap* ctx);
  static void OnServingStopped();
  // OpenSSL's thread locks, for the libraries that need them: 0, or the
  // runtime's out-of-memory code.
  static int CryptoLockSetup();
  static void CryptoLockCleanup();
};
