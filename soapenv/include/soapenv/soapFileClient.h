// The client side of the file transfer, written once for both SOAP clients.
// Each function is given:
//   request(send): runs one request the way the client class does (clean-up
//                  of the previous answer, fault mapping); 0 or the status;
//   the generated call of the operation, wrapped as a callable.
// The caller holds its lock and has checked that the transfer may run.
#pragma once

#include <soapenv/soapFileService.h>

#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>

#include <string>

// Whether a client's file transfer may run: a context, an endpoint and the
// setting on (who names the client in the line logged when it is off).
inline bool SoapFilesUsable(struct soap* ctx, const char* endpoint, SoapFileTransfer& files, const char* who)
{
  if (ctx == nullptr || endpoint == nullptr || endpoint[0] == '\0')
    return false;
  if (!files.Enabled()) {
    FCLOG(4, who << ": file transfer is off");
    return false;
  }
  return true;
}

// The names of a getData request given as texts, each logged.
template <class NameArray>
NameArray SoapNameList(int count, char** names)
{
  for (int i = 0; names != nullptr && i < count; ++i)
    FCLOG(8, "Getting file " << (names[i] != nullptr ? names[i] : ""));
  NameArray list{};
  list.__size = names != nullptr && count > 0 ? count : 0;
  list.item = names;
  return list;
}

// Writes an attachment that came inline; the size written or -1.
inline int SoapSaveAttachment(const unsigned char* bytes, int size, const char* path)
{
  if (path == nullptr)
    return -1;
  size_t length = bytes != nullptr && size > 0 ? static_cast<size_t>(size) : 0;
  if (!SoapFileTransfer::WriteFile(path, bytes, length))
    return -1;
  FCLOG(8, "Saved file " << path);
  return static_cast<int>(length);
}

// Where an inline download asked for as `name` is stored: its last path
// component in the folder, or empty (logged) when that is not a safe name.
inline std::string SoapInlineTarget(SoapFileTransfer& files, const char* name)
{
  std::string bare = SoapLastPathComponent(name);
  if (!SoapFileNameIsSafe(bare.c_str())) {
    FCLOG(4, "Cannot save file " << FCRedact(name != nullptr ? name : "") << ": name not allowed");
    return std::string();
  }
  return files.FolderPath(bare);
}

// Runs a file request: the request itself, then the end of its files (kept
// when it succeeded) and the "Result:" line.
template <class Request, class Send>
int SoapFileRequest(SoapFileTransfer& files, Request request, Send send)
{
  int result = request(send);
  files.EndRequest(result == 0);
  FCLOG(16, "Result:" << result);
  return result;
}

// putData: one attachment per local file; the stored names come back.
template <class DataArray, class NameArray, class Request, class Call>
int SoapClientPutData(struct soap* ctx, SoapFileTransfer& files, int count, char** paths, NameArray* storedNames,
                      Request request, Call call)
{
  NameArray names{};
  soap_mode output = ctx->omode;
  int result = SoapFileRequest(files, request, [&] {
    DataArray data{};
    SoapBuildUploads(ctx, files, count, paths, &data);
    for (int i = 0; i < data.__size; ++i)
      if (data.item[i].__size == 0)  // a stream of unknown length goes out in chunks
        ctx->omode = (ctx->omode & ~SOAP_IO) | SOAP_IO_CHUNK;
    return call(&data, &names);
  });
  ctx->omode = output;
  if (result != 0)
    return result;
  FCLOG(8, "Data stored with keys:");
  for (int i = 0; i < names.__size; ++i)
    FCLOG(8, "\t" << (names.item[i] != nullptr ? names.item[i] : ""));
  if (storedNames != nullptr)
    *storedNames = names;
  return result;
}

// getData: streamed items were stored by the DIME callbacks; inline ones are
// saved under the name asked for at the same position.
template <class DataArray, class NameArray, class Request, class Call, class Save>
int SoapClientGetData(SoapFileTransfer& files, int count, NameArray* names, Request request, Call call, Save save)
{
  NameArray asked{};
  if (names != nullptr) {
    asked = *names;
    if (count >= 0 && count < asked.__size)
      asked.__size = count;
  }
  for (int i = 0; i < asked.__size && asked.item != nullptr; ++i) {
    const char* name = asked.item[i] != nullptr ? asked.item[i] : "";
    files.SetDownloadName(name, name);
  }
  DataArray received{};
  int result = SoapFileRequest(files, request, [&] { return call(&asked, &received); });
  if (result != 0)
    return result;
  FCLOG(8, "Data received:");
  for (int i = 0; i < received.__size && i < asked.__size; ++i) {
    std::string target = received.item[i].id == nullptr ? SoapInlineTarget(files, asked.item[i]) : std::string();
    if (!target.empty())
      save(&received.item[i], target.c_str());
  }
  return result;
}

// getImage and getSoftwareFile: one attachment, stored under localName.
// what names it in the log lines ("image" or "file"); SoapAttachmentOf(&response)
// (found with the response type) gives the attachment of the answer.
template <class Response, class Request, class Call, class Save>
int SoapClientGetOne(SoapFileTransfer& files, const char* what, const char* name, const char* localName,
                     Request request, Call call, Save save)
{
  const char* shown = name != nullptr ? name : "";
  const char* local = localName != nullptr ? localName : shown;
  files.SetDownloadName(shown, local);
  Response response{};
  int result = SoapFileRequest(files, request, [&] { return call(&response); });
  if (result != 0)
    return result;
  auto& attachment = *SoapAttachmentOf(&response);
  const char* type = attachment.type != nullptr ? attachment.type : "";
  if (attachment.id == nullptr) {
    std::string target = SoapInlineTarget(files, local);
    if (std::string(what) == "image")
      FCLOG(8, "Got image " << shown);
    else
      FCLOG(8, "Got " << what << " " << shown << " copying to " << target);
    if (!target.empty())
      save(&attachment, target.c_str());
  } else if (attachment.__size > 0) {
    FCLOG(8,
          "Got " << what << " " << shown << " size=" << attachment.__size << " type=" << type
                 << " = through streaming DIME");
  } else {
    FCLOG(8, "Got " << what << " " << shown << " type=" << type << " through chunked streaming DIME");
  }
  return result;
}
