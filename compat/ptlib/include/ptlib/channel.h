// The base of every byte channel in the PTLib shape (files, sound devices,
// queues). Only the part that media streams use: reads and writes with their
// last counts, open state and error reporting. Header only; subclasses
// override Read, Write, Close and IsOpen.
#pragma once

#include <ptlib/pstring.h>
#include <ptlib/ptime.h>

#include <atomic>
#include <cstring>

class PChannel : public PObject {
  PCLASSINFO(PChannel, PObject)

 public:
  enum Errors {
    NoError,
    NotFound,
    FileExists,
    DiskFull,
    AccessDenied,
    DeviceInUse,
    BadParameter,
    NoMemory,
    NotOpen,
    Timeout,
    Interrupted,
    BufferTooSmall,
    Miscellaneous,
    ProtocolFailure,
    NumNormalisedErrors
  };
  enum ErrorGroup { LastReadError, LastWriteError, LastGeneralError, NumErrorGroups };

  PChannel() = default;
  PChannel(const PChannel&) = delete;
  PChannel& operator=(const PChannel&) = delete;
  ~PChannel() override = default;

  virtual bool IsOpen() const { return false; }
  virtual PString GetName() const { return PString(); }

  // Reads up to len bytes; GetLastReadCount() tells how many came.
  virtual bool Read(void* buf, PINDEX len)
  {
    (void)buf;
    (void)len;
    m_lastReadCount = 0;
    return SetErrorValues(NotOpen, 0, LastReadError);
  }
  // Writes len bytes; GetLastWriteCount() tells how many went.
  virtual bool Write(const void* buf, PINDEX len)
  {
    (void)buf;
    (void)len;
    m_lastWriteCount = 0;
    return SetErrorValues(NotOpen, 0, LastWriteError);
  }
  virtual bool Close() { return true; }

  virtual PINDEX GetLastReadCount() const { return m_lastReadCount; }
  virtual PINDEX GetLastWriteCount() const { return m_lastWriteCount; }

  Errors GetErrorCode(ErrorGroup group = NumErrorGroups) const
  {
    return m_errors[group == NumErrorGroups ? LastGeneralError : group].load();
  }
  int GetErrorNumber(ErrorGroup group = NumErrorGroups) const
  {
    return m_osErrors[group == NumErrorGroups ? LastGeneralError : group].load();
  }
  virtual PString GetErrorText(ErrorGroup group = NumErrorGroups) const
  {
    static const char* const texts[NumNormalisedErrors] = {
        "No error",      "File not found",    "File already exists", "Disk full",        "Access denied",
        "Device in use", "Invalid parameter", "Out of memory",       "Channel not open", "Timeout",
        "Interrupted",   "Buffer too small",  "Miscellaneous error", "Protocol failure"};
    int os = GetErrorNumber(group);
    if (os != 0)
      return PString(std::strerror(os));
    Errors e = GetErrorCode(group);
    return PString(e >= 0 && e < NumNormalisedErrors ? texts[e] : "Unknown error");
  }

  void SetReadTimeout(const PTimeInterval& t) { m_readTimeout = t; }
  PTimeInterval GetReadTimeout() const { return m_readTimeout; }
  void SetWriteTimeout(const PTimeInterval& t) { m_writeTimeout = t; }
  PTimeInterval GetWriteTimeout() const { return m_writeTimeout; }

 protected:
  // Records an error (NoError clears it); returns true only for NoError.
  bool SetErrorValues(Errors errorCode, int osError, ErrorGroup group = LastGeneralError)
  {
    m_errors[LastGeneralError] = errorCode;
    m_osErrors[LastGeneralError] = osError;
    if (group != LastGeneralError && group != NumErrorGroups) {
      m_errors[group] = errorCode;
      m_osErrors[group] = osError;
    }
    return errorCode == NoError;
  }

  std::atomic<PINDEX> m_lastReadCount{0};
  std::atomic<PINDEX> m_lastWriteCount{0};
  PTimeInterval m_readTimeout;
  PTimeInterval m_writeTimeout;

 private:
  std::atomic<Errors> m_errors[NumErrorGroups] = {NoError, NoError, NoError};
  std::atomic<int> m_osErrors[NumErrorGroups] = {0, 0, 0};
};
