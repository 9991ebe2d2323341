// The file-transfer operations as both SOAP services serve and call them,
// written once over their records (the two services hold records of the same
// shape under their own names).
#pragma once

#include <soapenv/soapFiles.h>

#include <basekit/fcLogger.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

// Fault strings of the file-transfer operations.
constexpr const char* kSoapFaultDisabled = "File transfer disabled";
constexpr const char* kSoapFaultNameRequired = "Name required";
constexpr const char* kSoapFaultNamesRequired = "Names required";
constexpr const char* kSoapFaultAccessDenied = "Access denied";
constexpr const char* kSoapFaultTooLarge = "Upload too large";

// Switches an answer from store-and-send to buffered output, so attachments
// stream rather than being held whole.
inline void SoapUseBufferedOutput(struct soap* ctx)
{
  if ((ctx->omode & SOAP_IO) == SOAP_IO_STORE)
    ctx->omode = (ctx->omode & ~SOAP_IO) | SOAP_IO_BUFFER;
}

template <class T>
T* SoapNewArray(struct soap* ctx, int count)
{
  if (count <= 0)
    return nullptr;
  auto* items = static_cast<T*>(soap_malloc(ctx, sizeof(T) * static_cast<size_t>(count)));
  if (items != nullptr)
    std::memset(static_cast<void*>(items), 0, sizeof(T) * static_cast<size_t>(count));
  return items;
}

// Serving: fills an attachment with the file a peer asked for. An alias names
// the owner's current software file (aliasPath); any other name must be a
// safe bare name in the folder, opened without following a link there.
// Returns 0, or -1 when the file does not open.
template <class Data>
int SoapOpenAttachment(struct soap* ctx, SoapFileTransfer& files, const char* name, bool alias,
                       const std::string& aliasPath, int currentSize, Data* attachment)
{
  if (name == nullptr)
    return -1;
  std::string path;
  int error = EACCES;
  if (alias) {
    path = aliasPath;
    if (path.empty())
      error = ENOENT;
  } else if (SoapFileNameIsSafe(name)) {
    path = files.FolderPath(name);
  }
  if (!path.empty()) {
    FCLOG(8, "fopen File " << path);
    error = files.OpenForSending(ctx, path, alias, currentSize, &attachment->__ptr, &attachment->__size);
  }
  if (error != 0) {
    FCLOG(4, "Opening File " << name << " failed errno = (" << error << ") " << std::strerror(error));
    return -1;
  }
  attachment->id = nullptr;
  attachment->type = soap_strdup(ctx, "");
  attachment->options = const_cast<char*>(SoapDimeNameOption(ctx, alias ? path.c_str() : name));
  return 0;
}

// Serving: writes an upload that came inline to a file (the base SaveData).
template <class Data>
void SoapWriteAttachment(const Data* attachment, const char* path)
{
  if (attachment == nullptr || path == nullptr)
    return;
  size_t size = attachment->__ptr != nullptr && attachment->__size > 0 ? static_cast<size_t>(attachment->__size) : 0;
  SoapFileTransfer::WriteFile(path, attachment->__ptr, size);
}

// Serving: the software list of one entry, the current software under the
// file name that names it, with its version and whether it suits the caller.
template <class List>
int SoapListCurrentSoftware(struct soap* ctx, List* list, const char* fileName, const std::string& version,
                            bool compatible)
{
  using Entry = std::remove_pointer_t<decltype(list->item)>;
  list->item = SoapNewArray<Entry>(ctx, 1);
  list->__size = list->item != nullptr ? 1 : 0;
  if (list->item == nullptr)
    return 0;
  list->item[0].filename = soap_strdup(ctx, fileName);
  list->item[0].version = soap_strdup(ctx, version.c_str());
  list->item[0].isCompatible = compatible ? 1 : 0;
  return 0;
}

// Serving putData: every item is stored under a fresh "data" name in the
// folder (streamed ones by the DIME callbacks, inline ones by save), and the
// answer carries the stored names without their folder.
template <class DataArray, class NameArray, class Save>
int SoapServePutData(struct soap* ctx, SoapFileTransfer& files, DataArray* data, NameArray* names, Save save)
{
  if (!files.Enabled())
    return soap_sender_fault(ctx, kSoapFaultDisabled, nullptr);
  SoapUseBufferedOutput(ctx);
  int count = data != nullptr && data->item != nullptr ? data->__size : 0;
  using Name = std::remove_pointer_t<decltype(names->item)>;
  names->item = SoapNewArray<Name>(ctx, count);
  names->__size = names->item != nullptr ? count : 0;
  for (int i = 0; i < names->__size; ++i) {
    auto& item = data->item[i];
    std::string stored;
    if (item.id != nullptr) {
      const std::string* streamed = files.StoredFile(item.__ptr);
      if (streamed == nullptr)
        return soap_sender_fault(ctx, kSoapFaultAccessDenied, nullptr);
      stored = *streamed;
    } else {
      int size = item.__ptr != nullptr && item.__size > 0 ? item.__size : 0;
      if (!files.CountStored(static_cast<uint64_t>(size)))
        return soap_sender_fault(ctx, kSoapFaultTooLarge, nullptr);
      int error = files.MakeUploadFile(stored);
      if (error != 0) {
        ctx->errnum = error;
        return ctx->error = SOAP_EOF;
      }
      save(&item, stored.c_str());
      FCLOG(8, "Saved file " << stored << " of size " << size);
    }
    files.Claim(stored);
    names->item[i] = soap_strdup(ctx, SoapLastPathComponent(stored.c_str()).c_str());
  }
  return SOAP_OK;
}

// Serving getData: one attachment per name, opened by open(ctx, name, item).
template <class NameArray, class DataArray, class Open>
int SoapServeGetData(struct soap* ctx, SoapFileTransfer& files, NameArray* names, DataArray* data, Open open)
{
  if (!files.Enabled())
    return soap_sender_fault(ctx, kSoapFaultDisabled, nullptr);
  SoapUseBufferedOutput(ctx);
  if (names == nullptr || (names->__size > 0 && names->item == nullptr))
    return soap_sender_fault(ctx, kSoapFaultNamesRequired, nullptr);
  using Data = std::remove_pointer_t<decltype(data->item)>;
  data->item = SoapNewArray<Data>(ctx, names->__size);
  data->__size = data->item != nullptr ? names->__size : 0;
  for (int i = 0; i < data->__size; ++i) {
    if (names->item[i] == nullptr)
      return soap_sender_fault(ctx, kSoapFaultNameRequired, nullptr);
    if (open(ctx, names->item[i], &data->item[i]) != 0)
      return soap_sender_fault(ctx, kSoapFaultAccessDenied, nullptr);
  }
  return SOAP_OK;
}

// Serving getImage and getSoftwareFile: one attachment of the given type,
// whose options carry optionName (the name the client is to store it under).
template <class Data, class Open>
int SoapServeGetOne(struct soap* ctx, SoapFileTransfer& files, const char* name, const char* optionName,
                    const char* type, Data* attachment, Open open)
{
  if (!files.Enabled())
    return soap_sender_fault(ctx, kSoapFaultDisabled, nullptr);
  SoapUseBufferedOutput(ctx);
  if (name == nullptr)
    return soap_sender_fault(ctx, kSoapFaultNameRequired, nullptr);
  if (open(ctx, name, attachment) != 0)
    return soap_sender_fault(ctx, kSoapFaultAccessDenied, nullptr);
  attachment->type = soap_strdup(ctx, type);
  attachment->options = const_cast<char*>(SoapDimeNameOption(ctx, optionName != nullptr ? optionName : name));
  return SOAP_OK;
}

// Client: one attachment per local file, streamed from it by the DIME
// callbacks; a file whose size is unknown goes out as a stream of unknown
// length.
template <class DataArray>
void SoapBuildUploads(struct soap* ctx, SoapFileTransfer& files, int count, char** paths, DataArray* data)
{
  using Data = std::remove_pointer_t<decltype(data->item)>;
  data->item = SoapNewArray<Data>(ctx, paths != nullptr ? count : 0);
  data->__size = data->item != nullptr ? count : 0;
  for (int i = 0; i < data->__size; ++i) {
    Data& item = data->item[i];
    item.__ptr = reinterpret_cast<unsigned char*>(paths[i]);
    item.__size = 0;
    item.type = soap_strdup(ctx, "");
    struct stat info {};
    if (paths[i] != nullptr && ::stat(paths[i], &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
      item.__size = static_cast<int>(std::min<off_t>(info.st_size, INT32_MAX));
    files.RegisterUpload(paths[i]);
  }
}
