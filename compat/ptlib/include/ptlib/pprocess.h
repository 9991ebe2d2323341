// PProcess: the program's identity (manufacturer, name, version with build
// number). A program makes exactly one, which Current() then returns.
#pragma once

#include <ptlib/object.h>
#include <ptlib/pstring.h>

class PProcess : public PObject {
  PCLASSINFO(PProcess, PObject);

 public:
  enum CodeStatus { AlphaCode, BetaCode, ReleaseCode, NumCodeStatuses };

  PProcess(const char* manufacturer = "", const char* name = "", WORD majorVersion = 1, WORD minorVersion = 0,
           CodeStatus status = ReleaseCode, WORD buildNumber = 1);
  ~PProcess() override;
  PProcess(const PProcess&) = delete;
  PProcess& operator=(const PProcess&) = delete;

  // The body of the program.
  virtual void Main() = 0;

  // The process object of the program; IsInitialised tells whether one exists
  // (Current() must not be called before).
  static PProcess& Current();
  static bool IsInitialised();

  const PString& GetManufacturer() const { return m_manufacturer; }
  const PString& GetName() const { return m_name; }
  // "major.minor" and, when full, the status and the build: "1.10.3" for a
  // release, "1.10alpha3" and "1.10beta3" before.
  PString GetVersion(bool full = true) const;
  WORD GetMajorVersion() const { return m_majorVersion; }
  WORD GetMinorVersion() const { return m_minorVersion; }
  CodeStatus GetStatus() const { return m_status; }
  WORD GetBuildNumber() const { return m_buildNumber; }

 private:
  PString m_manufacturer;
  PString m_name;
  WORD m_majorVersion;
  WORD m_minorVersion;
  CodeStatus m_status;
  WORD m_buildNumber;
};
