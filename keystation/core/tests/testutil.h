// Helpers shared by the configuration tests: a private temporary folder and
// whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

class TempFolder {
 public:
  // Prefers a memory file system: the ini and password files are flushed to
  // disk on every write, which is slow on a real disk.
  TempFolder()
  {
    const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/ks_config_test_XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path = made != nullptr ? made : "/tmp";
  }
  ~TempFolder()
  {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string path;
};

inline std::string ReadWhole(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
  std::string s = ReadWhole(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline void WriteWhole(const std::string& path, const std::string& content)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
  WriteWhole(path, std::string(bytes.begin(), bytes.end()));
}
