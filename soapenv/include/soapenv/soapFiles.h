// The file transfer that both SOAP services carry: the owner's settings, the
// names a peer may use, the DIME options that carry a file name, and the
// files of one request (or client call) with the six DIME callbacks that
// stream them to and from disk.
//
// Files are read from and stored in one configured folder, as bare names;
// uploads get fresh names with the "data" prefix made there, and the bytes
// one request may store are capped. The transfer is off unless the owner
// turns it on.
#pragma once

#include <stdsoap2.h>

#include <soapenv/soapBodyReader.h>
#include <soapenv/soapSupport.h>

#include <ptlib/pstring.h>
#include <ptlib/tsamutex.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct SoapFileSettings {
  bool enabled = false;
  std::string folder;  // where files are read and stored
  uint64_t uploadCap = 16u << 20;  // bytes one request may store
};

// Largest file a server holds in memory when it cannot stream it.
constexpr size_t kSoapInMemoryLimit = 5000000;

// Prefix of the names made for uploaded files.
constexpr const char* kSoapUploadPrefix = "data";

// A name a peer may ask for or store under: not empty and holding none of
// "/", "\\", ".." and ":".
bool SoapFileNameIsSafe(const char* name);

// The part after the last "/" or "\\" (the whole text when it has neither).
std::string SoapLastPathComponent(const char* path);

// The name carried by DIME options of type 0 (type, length, value) of the
// given size. False when the options are absent, of another type, empty,
// when their declared length runs past the size, or when the name holds a
// terminator.
bool SoapDimeOptionName(const char* options, size_t size, std::string& name);

// The size of DIME options as the runtime hands them to the write-open
// callback: it passes no length, only the field ended by a terminator. Four
// header bytes, then the value as far as that terminator.
size_t SoapReceivedDimeOptionsSize(const char* options);

// DIME options of type 0 carrying the name, in the context's memory.
const char* SoapDimeNameOption(struct soap* ctx, const char* name);

// The version the software list shows: the owner's name of the current
// software, else "QRL MVB " and the running program's full version.
std::string SoapSoftwareVersion(const PString& currentName);

class SoapFileTransfer;

// The runtime's own steps that the header checks and whole-body reads of
// soapServe.h wrap on a context: its header parser, header line parser,
// receive function and step at the end of a message read whole; its writer
// of an answer's HTTP header, wrapped so that a stopping server's answer
// says the connection closes; and a client's writer of a request's header,
// wrapped so that each call's answer is read afresh. A context copied from
// a prepared one takes them over with the wrappers.
struct SoapRuntimeSteps {
  int (*parseHeader)(struct soap*) = nullptr;
  int (*parseHeaderLine)(struct soap*, const char*, const char*) = nullptr;
  size_t (*receive)(struct soap*, char*, size_t) = nullptr;
  int (*response)(struct soap*, int, ULONG64) = nullptr;
  int (*post)(struct soap*, const char*, const char*, int, const char*, const char*, ULONG64) = nullptr;
  int (*finalReceive)(struct soap*) = nullptr;
};

// How the body of the message being read on a context (a server's request
// or a client's answer) ends: the runtime's own steps, the reader that
// holds the body, and what the parsed header declared. Each context has
// its own: a body's reader is never shared or copied.
struct SoapMessageBody {
  SoapRuntimeSteps runtime;
  SoapBodyReader reader;  // the body, read whole and prepared
  // A text of the request's envelope that the runtime would read as
  // another: the service refuses the request with it (SoapRefuseTextsNotCarried).
  SoapXmlVerdict textRefused;
  bool cutShort = false;  // the parser wanted more than the body gave
  bool continueAsked = false;  // "Expect: 100-continue", held back until the header ends
  bool lengthGiven = false;  // the header had a Content-Length line (0 too)
  std::vector<std::string> contentLengths;  // the values of its Content-Length lines
  // The values of the header's Transfer-Encoding lines, joined by ", ".
  std::string transferCoding;
  size_t hostLength = 0;  // the length of its Host line's value
  // While the runtime reads a prepared body longer than the bytes that
  // came, the context's size limit, which is put back when the body is
  // over (0: the limit is as it was).
  uint64_t liftedLimit = 0;
  bool notRequestLine = false;  // a first line of the header was no request line
  // The values of the header's Content-Encoding lines, joined by ", ": the
  // reader undoes the coding they name (the runtime's own inflating is off).
  std::string contentCoding;
  bool refused = false;  // the header was refused and answered (or the peer left): the connection ends
};

// The runtime's own receive and send on a serving context, which soapServe.h
// wraps so that a stop wakes and bounds the waits for the client, and what
// the stop's bound cut off on the connection being served.
struct SoapClientWaits {
  enum class Cut { None, Request, Answer };
  size_t (*receive)(struct soap*, char*, size_t) = nullptr;
  int (*send)(struct soap*, const char*, size_t) = nullptr;
  Cut cut = Cut::None;
};

// What a context's user pointer holds: the object that owns the context, the
// file transfer its DIME callbacks work for, the end of the request body
// being read and, on a server's contexts, the server's stop and the waits
// for the client it bounds.
struct SoapUserData {
  void* owner = nullptr;
  SoapFileTransfer* files = nullptr;
  SoapMessageBody body;
  const SoapServingThread* serving = nullptr;
  SoapClientWaits waits;
};

// The object that owns a context, as its user pointer names it.
template <class Owner>
Owner* SoapOwnerOf(struct soap* ctx)
{
  auto* user = static_cast<SoapUserData*>(ctx->user);
  return user != nullptr ? static_cast<Owner*>(user->owner) : nullptr;
}

// The file transfer a context's DIME callbacks work for (null for a context
// without user data).
inline SoapFileTransfer* SoapFilesOf(struct soap* ctx)
{
  auto* user = static_cast<SoapUserData*>(ctx->user);
  return user != nullptr ? user->files : nullptr;
}

// Prepares a context to serve: the user data (owner and file transfer), the
// DIME callbacks, the limits (the size limit raised by what an upload may
// bring inline while the transfer is on), the hook after each request and
// the whole-body reads (soapServe.h).
void SoapPrepareServing(struct soap* ctx, SoapUserData* user, const SoapServerSettings& settings);

// The runtime's hook after each request served well on a connection: the
// files the request claimed are kept and its memory is freed before the next
// request is read.
int SoapEndServedRequest(struct soap* ctx);

class SoapFileTransfer {
 public:
  enum class Role { Server, Client };

  explicit SoapFileTransfer(Role role) : m_role(role) {}
  ~SoapFileTransfer();
  SoapFileTransfer(const SoapFileTransfer&) = delete;
  SoapFileTransfer& operator=(const SoapFileTransfer&) = delete;

  void Configure(const SoapFileSettings& settings);
  SoapFileSettings Settings() const;
  bool Enabled() const;
  // The path of a bare name in the folder.
  std::string FolderPath(const std::string& name) const;

  // Installs the six DIME callbacks on a context whose user pointer is a
  // SoapUserData naming this object.
  void Install(struct soap* ctx);

  // The request or call is over: open files are closed, and every file it
  // made is removed unless keep is set and the file was claimed.
  void EndRequest(bool keep);

  // Serving: opens a file to send. It streams from disk when its size is
  // known (the file's, else currentSize), otherwise it is read into the
  // context's memory, at most kSoapInMemoryLimit bytes. Returns 0, or the
  // error number of the failed open (a non-regular file gives EINVAL).
  int OpenForSending(struct soap* ctx, const std::string& path, bool followLinks, int currentSize,
                     unsigned char** pointer, int* size);
  // Serving: the file the DIME callbacks stored for an attachment pointer
  // of this request, or nullptr.
  const std::string* StoredFile(const void* pointer) const;
  // Serving: a new empty file with a "data" name in the folder for an upload
  // that came inline; 0 or the error number.
  int MakeUploadFile(std::string& path);
  // Keeps a file made during this request when the request ends well.
  void Claim(const std::string& path);
  // Counts bytes stored by this request against the cap; false when over.
  bool CountStored(uint64_t bytes);

  // Client: an attachment pointer that is a local file name, read from that
  // file by the DIME callbacks (or sent from memory when it does not open).
  void RegisterUpload(const char* path);
  // Client: where a download whose options name `remote` is stored (a bare
  // name); names not given here are stored under their last path component.
  void SetDownloadName(const std::string& remote, const std::string& local);
  // Client: the bare name a download is stored under, or empty when refused.
  std::string DownloadName(const std::string& optionsName) const;

  // Writes bytes to a file without following a link there, repeating partial
  // writes; logs "Cannot save file" or "Cannot write to" on failure.
  static bool WriteFile(const std::string& path, const unsigned char* bytes, size_t size);

 private:
  struct Stream {
    const void* key = nullptr;  // the attachment pointer that names it
    int fd = -1;
    std::string path;
    bool created = false;  // made during this request
    bool claimed = false;
    bool incoming = false;  // written by the DIME callbacks
    bool followLinks = true;  // when opened for reading
  };

  static SoapFileTransfer* From(struct soap* ctx);
  static void* ReadOpen(struct soap* ctx, void* handle, const char* id, const char* type, const char* options);
  static size_t Read(struct soap* ctx, void* handle, char* buffer, size_t length);
  static void ReadClose(struct soap* ctx, void* handle);
  static void* WriteOpen(struct soap* ctx, const char* id, const char* type, const char* options);
  static int Write(struct soap* ctx, void* handle, const char* buffer, size_t length);
  static void WriteClose(struct soap* ctx, void* handle);

  void* OpenIncoming(struct soap* ctx, const char* options);
  Stream* Find(const void* key, bool incoming) const;
  Stream* Add(std::unique_ptr<Stream> stream);

  const Role m_role;
  mutable TsaMutex m_settingsLock;
  SoapFileSettings m_settings TSA_GUARDED_BY(m_settingsLock);
  // The files of the current request; touched only by the thread that uses
  // the context (the thread serving its connection, or a client caller
  // under its lock).
  std::vector<std::unique_ptr<Stream>> m_streams;
  std::map<std::string, std::string> m_downloadNames;
  uint64_t m_stored = 0;
};
