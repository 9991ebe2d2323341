// Operating-system services used by the panel program.
//
// Everything that differs between the operating systems the panel runs on is
// kept behind these functions; callers never test the platform themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace PlatformOS {

// Platform type as the configuration reports it.
enum OSType {
  OSTypeWindowsXP = 1,  // Windows before Vista
  OSTypeWindowsVista = 2,  // Windows Vista or later
  OSTypeLinux = 3,
  OSTypeMacOSX = 4,
};

// The platform type of this build.
int GetOSType();

// Folder of the running program file, ending with "/"; empty when it cannot be found.
std::string GetProgramFolder();

// The user's configuration folder: $XDG_CONFIG_HOME when it names an absolute
// path, else $HOME/.config, else the password-database home + "/.config".
// Empty when none of them is known. No trailing "/".
std::string GetUserConfigFolder();

// True when path names an existing regular file (symbolic links followed).
bool FileExists(const std::string& path);

// True when path names an existing directory.
bool DirectoryExists(const std::string& path);

// Creates path and any missing parents with the given mode; true when the
// directory exists afterwards.
bool MakeDirectories(const std::string& path, unsigned mode = 0700);

// Replaces path with data: writes a temporary file beside it (path + ".tmp",
// created exclusively with the given mode), flushes it to disk, renames it over
// path and flushes the directory. The old file stays untouched on failure.
bool WriteFileAtomic(const std::string& path, const void* data, size_t length, unsigned mode,
                     std::string* error = nullptr);

// The temporary name WriteFileAtomic uses for path.
std::string AtomicTempName(const std::string& path);

// Appends data to path in one O_APPEND write (creating the file with mode when
// missing), so concurrent appends never overwrite one another.
bool AppendToFile(const std::string& path, const void* data, size_t length, unsigned mode = 0600);

// Creates path empty (with mode) when it does not exist; true when it exists afterwards.
bool TouchFile(const std::string& path, unsigned mode = 0600);

// Reads at most maxBytes of path into out; false when it cannot be opened or read.
bool ReadFile(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes = SIZE_MAX);

// Removes a file; true when it is gone afterwards (a missing file counts as removed).
bool RemoveFile(const std::string& path);

// Names (not paths) of the regular files in dir, unsorted; empty on error.
std::vector<std::string> ListRegularFiles(const std::string& dir);

}  // namespace PlatformOS
