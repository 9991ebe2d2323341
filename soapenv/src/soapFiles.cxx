/*
 * Connects the SOAP runtime's DIME attachment callbacks to files on disk, so attachments are
 * streamed rather than held in memory. Outgoing files are recorded as streams whose key the
 * runtime later hands to ReadOpen, Read and ReadClose; incoming ones pass through WriteOpen, Write
 * and WriteClose, which count bytes against the upload cap. Streams, download names and the byte
 * count last for one request, until EndRequest closes descriptors and removes created files that
 * nobody claimed. The settings alone are guarded by a lock, so the per-request state must not be
 * used by two threads at once.
 */
#include <soapenv/soapFiles.h>

#include <soapenv/soapServe.h>

#include <basekit/fcLogger.h>
#include <ptlib/pprocess.h>
#include <ptlib/tsamutex.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kNoNameFault = "Cannot save to file, because no file name was present in attachment";
const char* const kBadNameFault = "Cannot save to file, because the name in the attachment is not allowed";
const char* const kDisabledFault = "File transfer disabled";

void CloseQuietly(int& fd)
{
  if (fd >= 0)
    ::close(fd);
  // Marks the descriptor as closed, so a second call, such as EndRequest after WriteClose, cannot
  // close a number the system has since reused.
  fd = -1;
}

// Opens a file for reading; without followLinks a link in its place is
// refused. A FIFO or device does not block the open.
int OpenToRead(const std::string& path, bool followLinks)
{
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
  // The non-blocking flag is wanted for the open alone; later reads should wait for data as usual.
  if (fd >= 0)
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Reads what the descriptor holds, at most limit bytes.
std::vector<unsigned char> ReadAtMost(int fd, size_t limit)
{
  std::vector<unsigned char> bytes;
  unsigned char chunk[65536];
  while (bytes.size() < limit) {
    // Keeps the last read within the limit: with a limit of 100000, the first read asks for 65536
    // bytes and the next for at most 34464.
    size_t want = std::min(sizeof chunk, limit - bytes.size());
    ssize_t got = ::read(fd, chunk, want);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

}  // namespace

bool SoapFileNameIsSafe(const char* name)
{
  if (name == nullptr || *name == '\0')
    return false;
  // Two dots are refused anywhere, so "a..b" fails as well as "..". Refusing separators and colons
  // keeps the name a single component beneath the folder it is joined to.
  return std::strpbrk(name, "/\\:") == nullptr && std::strstr(name, "..") == nullptr;
}

std::string SoapLastPathComponent(const char* path)
{
  if (path == nullptr)
    return std::string();
  const char* slash = std::strrchr(path, '/');
  const char* back = std::strrchr(path, '\\');
  const char* last = slash > back ? slash : back;
  // The later separator of either kind wins, so "a/b\c" gives "c". A path ending in a separator
  // gives an empty string, which SoapFileNameIsSafe then refuses.
  return last != nullptr ? std::string(last + 1) : std::string(path);
}

// Takes a two-byte type, a two-byte length with the high byte first, then the name. On failure the
// name is left empty.
bool SoapDimeOptionName(const char* options, size_t size, std::string& name)
{
  name.clear();
  if (options == nullptr || size < 4)
    return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(options);
  if (bytes[0] != 0 || bytes[1] != 0)
    return false;  // type 0 carries a file name
  // Bytes 1 and 2 give 1 * 256 + 2 = 258. The size check above guarantees at least 4, so the
  // subtraction below cannot wrap around.
  size_t length = (static_cast<size_t>(bytes[2]) << 8) | bytes[3];
  if (length == 0 || length > size - 4)
    return false;
  if (std::memchr(options + 4, '\0', length) != nullptr)
    return false;  // a name holds no terminator
  name.assign(options + 4, length);
  return true;
}

size_t SoapReceivedDimeOptionsSize(const char* options)
{
  if (options == nullptr)
    return 0;
  // The runtime puts a terminator after the received bytes, so the value
  // ends at the first one after the header. The header itself is read as
  // present: the runtime keeps every received field in a block of at least
  // eight bytes.
  return 4 + ::strnlen(options + 4, 0xFFFF);
}

const char* SoapDimeNameOption(struct soap* ctx, const char* name)
{
  return soap_dime_option(ctx, 0, name != nullptr ? name : "");
}

std::string SoapSoftwareVersion(const PString& currentName)
{
  if (!currentName.IsEmpty())
    return std::string(currentName);
  std::string version = "QRL MVB ";
  // Current() needs an existing process object, so without one the version ends after the prefix.
  if (PProcess::IsInitialised())
    version += std::string(PProcess::Current().GetVersion(true));
  return version;
}

// Both user and user->files must be set, as they are used without a check. The context keeps the
// bare pointer, so user has to outlive its use there.
void SoapPrepareServing(struct soap* ctx, SoapUserData* user, const SoapServerSettings& settings)
{
  SoapPrepareContext(ctx);
  ctx->user = user;
  user->files->Install(ctx);
  SoapApplyServerSettings(ctx, settings);
  SoapFileSettings files = user->files->Settings();
  if (files.enabled)
    ctx->recv_maxlength += files.uploadCap / 3 * 4 + 4;  // uploads may come inline in base64
  ctx->fserveloop = SoapEndServedRequest;
  SoapBoundClientWaits(ctx);  // beneath the bounded body reads
  SoapReadWholeBodies(ctx);
  SoapCloseAnswersWhileStopping(ctx);
}

// Runs between requests on one connection. Uploads the service claimed survive, the rest are
// deleted, and then the runtime's memory for the request is released.
int SoapEndServedRequest(struct soap* ctx)
{
  if (SoapFileTransfer* files = SoapFilesOf(ctx))
    files->EndRequest(true);
  soap_destroy(ctx);
  soap_end(ctx);
  return SOAP_OK;
}

SoapFileTransfer::~SoapFileTransfer()
{
  // Passing false removes claimed files too, so whoever wants to keep them must call
  // EndRequest(true) before the object goes away.
  EndRequest(false);
}

void SoapFileTransfer::Configure(const SoapFileSettings& settings)
{
  TsaLockGuard guard(m_settingsLock);
  m_settings = settings;
}

SoapFileSettings SoapFileTransfer::Settings() const
{
  // Returns a copy made under the lock, so the caller sees one consistent set even if Configure
  // runs meanwhile.
  TsaLockGuard guard(m_settingsLock);
  return m_settings;
}

bool SoapFileTransfer::Enabled() const
{
  TsaLockGuard guard(m_settingsLock);
  return m_settings.enabled;
}

std::string SoapFileTransfer::FolderPath(const std::string& name) const
{
  TsaLockGuard guard(m_settingsLock);
  return m_settings.folder + "/" + name;
}

void SoapFileTransfer::Install(struct soap* ctx)
{
  ctx->fdimereadopen = ReadOpen;
  ctx->fdimeread = Read;
  ctx->fdimereadclose = ReadClose;
  ctx->fdimewriteopen = WriteOpen;
  ctx->fdimewrite = Write;
  ctx->fdimewriteclose = WriteClose;
}

void SoapFileTransfer::EndRequest(bool keep)
{
  for (auto& stream : m_streams) {
    CloseQuietly(stream->fd);
    // Files this object did not create, such as those being sent, are never removed. A created
    // file stays only if it was claimed and the caller asks to keep such files.
    if (stream->created && !(keep && stream->claimed))
      ::unlink(stream->path.c_str());
  }
  // Destroys the streams, so handles and StoredFile results from this request are invalid
  // afterwards.
  m_streams.clear();
  m_downloadNames.clear();
  m_stored = 0;
}

// Returns 0 or an errno value. On success the pointer is either a stream handle or a copy of the
// content in the context's memory; both last only for the request.
int SoapFileTransfer::OpenForSending(struct soap* ctx, const std::string& path, bool followLinks, int currentSize,
                                     unsigned char** pointer, int* size)
{
  *pointer = nullptr;
  *size = 0;
  int fd = OpenToRead(path, followLinks);
  if (fd < 0)
    return errno;
  struct stat info {};
  // Checks the open descriptor rather than the path, so the answer concerns the very file that was
  // opened.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return EINVAL;
  }
  // The size is an int, so a 3 GB file is announced as 2147483647. A file reporting size 0 takes
  // the caller's currentSize; if that is also below 1, the content is read into memory below.
  int known = info.st_size > 0 ? static_cast<int>(std::min<off_t>(info.st_size, INT32_MAX)) : currentSize;
  if (known >= 1) {
    // Streamed: opened again when the answer is sent, so a request naming
    // many files holds no more than one descriptor at a time.
    ::close(fd);
    auto stream = std::make_unique<Stream>();
    stream->path = path;
    stream->followLinks = followLinks;
    Stream* added = Add(std::move(stream));
    // The stream's own address serves as its key, which is how ReadOpen recognises the pointer
    // again.
    added->key = added;
    *pointer = reinterpret_cast<unsigned char*>(added);
    *size = known;
    return 0;
  }
  std::vector<unsigned char> bytes = ReadAtMost(fd, kSoapInMemoryLimit);
  ::close(fd);
  // The extra byte keeps the request above zero, so an empty file still gets a real pointer.
  auto* copy = static_cast<unsigned char*>(soap_malloc(ctx, bytes.size() + 1));
  if (copy == nullptr)
    return ENOMEM;
  if (!bytes.empty())
    std::memcpy(copy, bytes.data(), bytes.size());
  *pointer = copy;
  *size = static_cast<int>(bytes.size());
  return 0;
}

const std::string* SoapFileTransfer::StoredFile(const void* pointer) const
{
  Stream* stream = Find(pointer, true);
  return stream != nullptr ? &stream->path : nullptr;
}

// Creates an empty file under a unique name and closes it again. EndRequest deletes it unless
// Claim is called with the returned path.
int SoapFileTransfer::MakeUploadFile(std::string& path)
{
  std::string pattern = FolderPath(std::string(kSoapUploadPrefix) + "XXXXXX");
  // mkostemp overwrites the X characters in place, so it needs a writable, terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return errno;
  ::close(fd);
  auto stream = std::make_unique<Stream>();
  stream->path = name.data();
  stream->created = true;
  path = Add(std::move(stream))->path;
  return 0;
}

void SoapFileTransfer::Claim(const std::string& path)
{
  for (auto& stream : m_streams)
    if (stream->created && stream->path == path)
      stream->claimed = true;
}

bool SoapFileTransfer::CountStored(uint64_t bytes)
{
  uint64_t cap = Settings().uploadCap;
  // Testing bytes against the cap first keeps the subtraction from wrapping. With a cap of 100 and
  // 60 stored, 40 more are accepted and 50 are refused, without being counted.
  if (bytes > cap || m_stored > cap - bytes)
    return false;
  m_stored += bytes;
  return true;
}

void SoapFileTransfer::RegisterUpload(const char* path)
{
  if (path == nullptr)
    return;
  auto stream = std::make_unique<Stream>();
  // The key is the address, not the text: ReadOpen finds the stream only if the runtime passes
  // this same pointer.
  stream->key = path;
  stream->path = path;
  Add(std::move(stream));
}

void SoapFileTransfer::SetDownloadName(const std::string& remote, const std::string& local)
{
  m_downloadNames[remote] = local;
}

std::string SoapFileTransfer::DownloadName(const std::string& optionsName) const
{
  auto it = m_downloadNames.find(optionsName);
  // A name set by the caller beats the one received, but both are cut to the last component and
  // checked: "dir/report.txt" becomes "report.txt", while "dir/.." gives an empty result.
  std::string name = SoapLastPathComponent(it != m_downloadNames.end() ? it->second.c_str() : optionsName.c_str());
  return SoapFileNameIsSafe(name.c_str()) ? name : std::string();
}

bool SoapFileTransfer::WriteFile(const std::string& path, const unsigned char* bytes, size_t size)
{
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    FCLOG(4, "Cannot save file " << path);
    return false;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t wrote = ::write(fd, bytes + done, size - done);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0) {
      FCLOG(4, "Cannot write to " << path);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  // A delayed write error may surface only on close, so its result counts towards success.
  return ::close(fd) == 0;
}

SoapFileTransfer* SoapFileTransfer::From(struct soap* ctx)
{
  return SoapFilesOf(ctx);
}

SoapFileTransfer::Stream* SoapFileTransfer::Find(const void* key, bool incoming) const
{
  // Incoming streams are matched by their own address, outgoing ones by key.
  for (const auto& stream : m_streams)
    if (stream->incoming == incoming && (incoming ? stream.get() == key : stream->key == key))
      return stream.get();
  return nullptr;
}

SoapFileTransfer::Stream* SoapFileTransfer::Add(std::unique_ptr<Stream> stream)
{
  m_streams.push_back(std::move(stream));
  // Each stream lives in its own heap block, so this pointer stays valid as more are added, until
  // EndRequest.
  return m_streams.back().get();
}

void* SoapFileTransfer::ReadOpen(struct soap* ctx, void* handle, const char*, const char*, const char*)
{
  SoapFileTransfer* self = From(ctx);
  Stream* stream = self != nullptr ? self->Find(handle, false) : nullptr;
  if (stream == nullptr)
    return nullptr;  // bytes held in memory go out from there
  if (stream->fd < 0)
    stream->fd = OpenToRead(stream->path, stream->followLinks);
  return stream->fd >= 0 ? stream : nullptr;
}

size_t SoapFileTransfer::Read(struct soap*, void* handle, char* buffer, size_t length)
{
  auto* stream = static_cast<Stream*>(handle);
  for (;;) {
    ssize_t got = ::read(stream->fd, buffer, length);
    if (got < 0 && errno == EINTR)
      continue;
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
}

void SoapFileTransfer::ReadClose(struct soap*, void* handle)
{
  CloseQuietly(static_cast<Stream*>(handle)->fd);
}

void* SoapFileTransfer::WriteOpen(struct soap* ctx, const char*, const char*, const char* options)
{
  SoapFileTransfer* self = From(ctx);
  if (self == nullptr) {
    ctx->error = SOAP_EOF;
    return nullptr;
  }
  return self->OpenIncoming(ctx, options);
}

// The server picks a unique name itself and ignores the one sent; the client derives the name from
// the options. The stream is added only once its file is open, so a failure leaves nothing for
// EndRequest to remove.
void* SoapFileTransfer::OpenIncoming(struct soap* ctx, const char* options)
{
  if (!Enabled()) {
    if (m_role == Role::Server)
      soap_sender_fault(ctx, kDisabledFault, nullptr);
    else
      soap_receiver_fault(ctx, kDisabledFault, nullptr);
    return nullptr;
  }
  auto stream = std::make_unique<Stream>();
  stream->incoming = true;
  stream->created = true;
  if (m_role == Role::Server) {
    std::string pattern = FolderPath(std::string(kSoapUploadPrefix) + "XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    stream->fd = ::mkostemp(name.data(), O_CLOEXEC);
    stream->path = name.data();
    if (stream->fd >= 0)
      std::fprintf(stderr, "Saving file %s\n", stream->path.c_str());
  } else {
    std::string optionsName;
    if (!SoapDimeOptionName(options, SoapReceivedDimeOptionsSize(options), optionsName)) {
      soap_receiver_fault(ctx, kNoNameFault, nullptr);
      return nullptr;
    }
    std::string local = DownloadName(optionsName);
    if (local.empty()) {
      soap_receiver_fault(ctx, kBadNameFault, nullptr);
      return nullptr;
    }
    stream->path = FolderPath(local);
    stream->claimed = true;  // kept when the call succeeds
    // An existing file of that name is emptied and replaced, but a link in its place is refused.
    stream->fd = ::open(stream->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  if (stream->fd < 0) {
    ctx->errnum = errno;
    ctx->error = SOAP_EOF;
    return nullptr;
  }
  return Add(std::move(stream));
}

int SoapFileTransfer::Write(struct soap* ctx, void* handle, const char* buffer, size_t length)
{
  SoapFileTransfer* self = From(ctx);
  auto* stream = static_cast<Stream*>(handle);
  // The whole chunk is counted before any of it is written, so data beyond the cap never reaches
  // the disk.
  if (self == nullptr || !self->CountStored(length))
    return ctx->error = SOAP_LENGTH;
  size_t done = 0;
  while (done < length) {
    // A write may take only part of the data, so the loop continues from where it stopped.
    ssize_t wrote = ::write(stream->fd, buffer + done, length - done);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0) {
      ctx->errnum = errno;
      return ctx->error = SOAP_EOF;
    }
    done += static_cast<size_t>(wrote);
  }
  return SOAP_OK;
}

void SoapFileTransfer::WriteClose(struct soap*, void* handle)
{
  CloseQuietly(static_cast<Stream*>(handle)->fd);
}
