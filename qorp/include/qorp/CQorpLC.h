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
// The log-ins return 0 on success; -1 without a usable context or endpoint
// (one that names no host included), or when the connection ended or timed
// out without an answer; the server's status from a fault (-123 when it
// carries none); otherwise the runtime's own error code (a certificate that
// does not verify, a host that does not match). The strings of a log-in
// answer stay valid until SetUpdateStatus or a file-transfer method is
// called, or the object goes. LastFailure says in words why the last log-in
// came to nothing, for the callers' log lines. Nothing is ever read from or
// written to the process's standard input or output.
//
// A server that has not answered when the receive time-out ends is not
// waited for any longer: the connection is closed without waiting for the
// server's TLS close.
#pragma once

#include <qorpStub.h>

#include <soapenv/soapFiles.h>
#include <soapenv/soapSupport.h>

#include <basekit/fcThread.h>

#include <string>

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
  // A CA file that was looked for and not found, so that the system's CA
  // store is used instead: named in the reason when that store does not
  // trust the server.
  std::string missingCaFile;
};

// Why a log-in came to nothing, one kind per cause a person can act on, and
// the cause in words for a log line.
struct CQorpLCReason {
  enum class Kind {
    None,  // the server answered
    NoCaFile,  // detail: the full path of the CA file looked for
    ClientUnusable,  // detail: the client's own set-up failure
    Unreachable,  // detail: the system's connection error
    NoAnswer,  // detail: what the server did instead of answering (an HTTP status other than 4xx without a fault
    // among them)
    NotTrusted,  // code: the TLS verification error; detail: its text
    NotForServer,  // code: the TLS verification error; detail: its text
    TlsFailed,  // detail: the TLS library's error
    Refused,  // the server's own answer refused: code the status of its fault and detail its string; or
    // code 0 and detail the refusing status text, or "HTTP status N" for an HTTP client error (4xx)
    Failed,  // code: the runtime's error
  };

  Kind kind = Kind::None;
  int code = 0;
  std::string detail;
  // Where the certificate was checked: the CA file, or empty for the
  // system's CA store; missingCaFile as in the options.
  std::string caFile;
  std::string missingCaFile;

  // A CA file looked for and not found (made absolute from the current
  // folder when relative).
  static CQorpLCReason NoCaFile(const std::string& path);
  // A log-in the server answered with a refusing status text.
  static CQorpLCReason Denied(const std::string& status);

  // The reason in words, for a log line (never a secret: statuses, paths,
  // error texts).
  std::string Words() const;
  bool operator==(const CQorpLCReason& other) const { return Words() == other.Words(); }
};

class CQorpLC {
 public:
  // endpoint: the server's URL (at most 1023 characters); one that is
  // longer, names no host or holds a blank is refused with a log line,
  // IsUsable is false and every method returns -1. caFile: a CA certificate
  // file in PEM form, or null for the system's CA store.
  CQorpLC(const char* endpoint, const char* caFile, const CQorpLCOptions& options = CQorpLCOptions());
  ~CQorpLC();
  CQorpLC(const CQorpLC&) = delete;
  CQorpLC& operator=(const CQorpLC&) = delete;

  // Whether the client has a usable context: false after a refused endpoint
  // (too long, without a host, plain HTTP when not allowed) or a TLS set-up
  // that failed (a CA file that cannot be loaded).
  bool IsUsable() const { return m_soap != nullptr; }

  // Why the last log-in came to nothing (Kind::None after an answer, or
  // before the first log-in); ClientUnusable without a usable context.
  CQorpLCReason LastFailure() const;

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
  // The reason of a failed log-in's result (the context still holds its
  // error).
  CQorpLCReason Classify(int result) const;
  // Runs as the connection of a request closes, before the runtime's TLS
  // close: notes whether the server was still silent and, if so, closes
  // without waiting for its close.
  static int OnDisconnect(struct soap* ctx);
  // Notes the first certificate error of a handshake.
  static int OnVerify(int ok, X509_STORE_CTX* store);

  // What the handshake and the close of the request under way found
  // (written by the runtime's callbacks while the request holds m_mutex).
  struct Observed {
    int verifyError = 0;
    bool peerSilent = false;
  };

  struct soap* m_soap;
  char m_endpoint[1024];
  mutable FCMutex m_mutex;
  std::string m_caFile;  // empty: the system's CA store
  CQorpLCOptions m_options;
  std::string m_setupFailure;  // why there is no context, or empty
  Observed m_observed;
  CQorpLCReason m_lastFailure TSA_GUARDED_BY(m_mutex);
  SoapFileTransfer m_files{SoapFileTransfer::Role::Client};
  SoapUserData m_user;
};
