// PConfig: settings in an ini file.
//
//   PConfig cfg("/path/app.ini", "Settings");
//   long n = cfg.GetInteger("count", 5);        // default section
//   cfg.SetString("Audio", "device", "null");   // other section
//
// File format: "[section]" lines and "key=value" lines. Lines starting with
// ';' or '#', blank lines and anything else not understood are kept as they
// are when the file is rewritten. Files with CRLF line ends are read (and
// rewritten with CRLF). A UTF-8 byte-order mark at the start of the file (as
// several editors write) is read past and kept when the file is rewritten.
// Section and key names compare ignoring ASCII case. Blanks and tabs around
// a key and around a value are no part of it: "key = value" reads as
// "key=value", and a key or value given to a getter or setter is taken
// without them too, so "traceLevel = 31" is the line that a write of
// traceLevel changes (keeping the text before its value). Blanks inside a
// key or value are kept.
//
// Values: a missing key reads as the given default and nothing is written.
// An empty value also reads as the default for the integer, real and
// boolean getters. Integers and reals read their leading number (0 when
// there is none). Booleans are written "True"/"False" and read as true when
// the value starts with T or Y (any case) or is a non-zero integer.
//
// Concurrency and durability: every PConfig on the same file (in this
// process) shares one lock and one in-memory copy; each get or set is one
// atomic step. Every change is written at once: the whole file goes to a
// hidden copy in the same folder (".<name>.unfinished-write.XXXXXX", mode
// 0600 while it is written), is flushed to disk, takes the file's group
// and mode, and is renamed over the ini file, so a crash never leaves a
// half-written file. A write holds a lock on its copy until the rename; a
// process killed part-way leaves its copy, and the first access to the file
// in a process (a program's next start) removes the copies of this file
// that no write holds and that belong to the process's user. The mark in
// the copies' name keeps anything else beside the file from being taken for
// one: hidden backups such as ".<name>.backup" are never touched. The
// rename needs only the folder's permission: a read-only mode on the file
// itself does not stop a write. A new file is created with mode 0600 (it
// may hold credentials); an existing file keeps its mode and its group (a
// group the process may not give is dropped, and with it the group's
// permissions, with a trace line). Changes made to the file by another
// process are picked up on the next access; a file deleted meanwhile reads
// as empty, and the next write makes a new one holding only what is written
// from then on.
//
// Refused writes (logged, nothing changed, the reason kept for GetLastError):
// a section name containing a line break or ']'; a key that is empty,
// contains a line break or '=', or starts (after blanks) with '[', ';' or
// '#'; a value containing a line break.
// Such names could otherwise inject extra lines or sections into the file.
// IsValidSection/IsValidKey/IsValidValue tell in advance whether a write
// would be refused.
//
// Failed writes: when the file cannot be written (a read-only folder, a
// folder that is gone) the change is taken back in the shared copy too, so
// every later read answers what the file holds, and the reason is kept for
// GetLastError. Set*, DeleteKey and DeleteSection return true when the file
// holds the result (also when nothing needed writing), false when the write
// was refused or failed; callers that need not know may ignore it.
//
// A file that is there but cannot be read (a folder in its place, no read
// permission, a link that loops) reads as empty, and every write is refused
// while it stays so: a write would replace what the file holds with the one
// change. Written twice: a key that stands more than once in a section
// (under one header, or under several headers of the same name) reads as
// its first value. GetFileReport tells both, and the copies of cut-short
// writes the first access removed or kept, so a program can log them once
// its log is open.
#pragma once

#include <ptlib/dict.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <memory>
#include <string>
#include <vector>

class PConfig : public PObject {
  PCLASSINFO(PConfig, PObject)

 public:
  enum Source { Environment, System, Application, NumSources };

  // The process's default file (see SetDefaultFilePath), section "Options".
  explicit PConfig(Source src = Application);
  // The process's default file with the given default section.
  explicit PConfig(const PString& defaultSection, Source src = Application);
  // The given ini file with the given default section.
  PConfig(const PString& filename, const PString& defaultSection);
  ~PConfig() override;
  PConfig(const PConfig&) = delete;
  PConfig& operator=(const PConfig&) = delete;

  // Default file used by the constructors without a file name:
  // $XDG_CONFIG_HOME (else ~/.config) + "/" + program name + ".ini".
  static void SetDefaultFilePath(const PString& path);
  static PString GetDefaultFilePath();

  const PString& GetFilePath() const { return m_filename; }
  void SetDefaultSection(const PString& section) { m_defaultSection = section; }
  const PString& GetDefaultSection() const { return m_defaultSection; }

  // Section names, in file order (each once).
  PStringArray GetSections() const;
  // Key names of a section, in file order.
  PStringArray GetKeys() const { return GetKeys(m_defaultSection); }
  PStringArray GetKeys(const PString& section) const;
  PStringToString GetAllKeyValues() const { return GetAllKeyValues(m_defaultSection); }
  PStringToString GetAllKeyValues(const PString& section) const;

  bool DeleteSection() { return DeleteSection(m_defaultSection); }
  bool DeleteSection(const PString& section);
  bool DeleteKey(const PString& key) { return DeleteKey(m_defaultSection, key); }
  bool DeleteKey(const PString& section, const PString& key);
  bool HasKey(const PString& key) const { return HasKey(m_defaultSection, key); }
  bool HasKey(const PString& section, const PString& key) const;

  PString GetString(const PString& key) const { return GetString(m_defaultSection, key, PString()); }
  PString GetString(const PString& key, const PString& dflt) const { return GetString(m_defaultSection, key, dflt); }
  PString GetString(const PString& section, const PString& key, const PString& dflt) const;
  bool SetString(const PString& key, const PString& value) { return SetString(m_defaultSection, key, value); }
  bool SetString(const PString& section, const PString& key, const PString& value);
  // Why the last write of this file (by any PConfig on it) failed or was
  // refused, in words; empty when the last write succeeded or none failed yet.
  PString GetLastError() const;

  // (section, "key") picks the section form, not (key, default).
  bool GetBoolean(const PString& key, bool dflt = false) const { return GetBoolean(m_defaultSection, key, dflt); }
  bool GetBoolean(const PString& section, const PString& key, bool dflt = false) const;
  bool GetBoolean(const PString& section, const char* key, bool dflt = false) const
  {
    return GetBoolean(section, PString(key), dflt);
  }
  bool SetBoolean(const PString& key, bool value) { return SetBoolean(m_defaultSection, key, value); }
  bool SetBoolean(const PString& section, const PString& key, bool value);

  long GetInteger(const PString& key, long dflt = 0) const { return GetInteger(m_defaultSection, key, dflt); }
  long GetInteger(const PString& section, const PString& key, long dflt = 0) const;
  bool SetInteger(const PString& key, long value) { return SetInteger(m_defaultSection, key, value); }
  bool SetInteger(const PString& section, const PString& key, long value);

  PInt64 GetInt64(const PString& key, PInt64 dflt = 0) const { return GetInt64(m_defaultSection, key, dflt); }
  PInt64 GetInt64(const PString& section, const PString& key, PInt64 dflt = 0) const;
  bool SetInt64(const PString& key, PInt64 value) { return SetInt64(m_defaultSection, key, value); }
  bool SetInt64(const PString& section, const PString& key, PInt64 value);

  double GetReal(const PString& key, double dflt = 0) const { return GetReal(m_defaultSection, key, dflt); }
  double GetReal(const PString& section, const PString& key, double dflt = 0) const;
  bool SetReal(const PString& key, double value) { return SetReal(m_defaultSection, key, value); }
  bool SetReal(const PString& section, const PString& key, double value);

  // A key written more than once in a section: as its section and key are
  // first written, the value every getter answers (the first), and the
  // line numbers (from 1) of every place it stands, the one used first.
  // Names and value as the file holds them, bytes a PString cannot carry
  // (NUL) included.
  struct RepeatedKey {
    std::string section;
    std::string key;
    std::string value;
    std::vector<unsigned> lines;
  };
  // A file beside the settings kept by the first access that a person may
  // want to remove: full path, and its owner's user id.
  struct KeptCopy {
    std::string path;
    unsigned owner = 0;
  };
  // What the last read of the file found that its values do not show.
  struct FileReport {
    std::string readError;  // why the file, there, could not be read; empty when read or absent
    std::vector<RepeatedKey> repeatedKeys;  // in file order
    std::vector<std::string> removedCopies;  // copies of cut-short writes removed at the first access, full paths
    // Found by the first access, each only by the first in the process:
    // copies of cut-short writes that belong to another user (never removed),
    // and files named as older versions named those copies (".<name>." and
    // six letters or digits), which cannot be told from a person's own files.
    std::vector<KeptCopy> otherUsersCopies;
    std::vector<KeptCopy> oldShapeCopies;
  };
  FileReport GetFileReport() const;

  static bool IsValidSection(const PString& section);
  static bool IsValidKey(const PString& key);
  static bool IsValidValue(const PString& value);

  struct FileState;  // shared by every PConfig on the same file

 private:
  PString m_filename;
  PString m_defaultSection;
  std::shared_ptr<FileState> m_state;
};
