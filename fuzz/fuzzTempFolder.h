// A folder of its own under /tmp for a fuzz target's files: made on first
// use, emptied between inputs, removed with everything in it when the
// process ends.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

class FuzzTempFolder {
 public:
  explicit FuzzTempFolder(const char* prefix)
  {
    std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    m_path = pattern;
  }
  ~FuzzTempFolder()
  {
    Empty({});
    ::rmdir(m_path.c_str());
  }
  FuzzTempFolder(const FuzzTempFolder&) = delete;
  FuzzTempFolder& operator=(const FuzzTempFolder&) = delete;

  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

  // Removes every file but the ones named.
  void Empty(std::initializer_list<const char*> keep) const
  {
    DIR* dir = ::opendir(m_path.c_str());
    if (dir == nullptr)
      return;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      bool kept = name == "." || name == "..";
      for (const char* k : keep)
        kept = kept || name == k;
      if (!kept)
        ::unlink(File(name).c_str());
    }
    ::closedir(dir);
  }

 private:
  std::string m_path;
};

// Writes the bytes to the file at `path`, replacing it.
inline void WriteFuzzFile(const std::string& path, const uint8_t* data, size_t size)
{
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr)
    std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size)
    std::abort();
  std::fclose(file);
}
