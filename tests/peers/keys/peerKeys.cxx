/*
 * Derives per-call keys from a shared secret with MD5, and loads such secrets from the first line
 * of an owner-only file.
 */
#include <peers/peerKeys.h>

#include <openssl/evp.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

namespace peers {

std::string Md5Hex(std::string_view text)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failed digest yields an empty string, which CallKey passes on unchanged.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1)
    return std::string();
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    char two[3];
    std::snprintf(two, sizeof(two), "%02x", unsigned(digest[i]));
    hex += two;
  }
  return hex;
}

std::string CallKey(std::string_view secret, int callNumber)
{
  // No separator goes between the two: secret "ab" with call 12 hashes "ab12".
  return Md5Hex(std::string(secret) + std::to_string(callNumber));
}

bool ReadSecretFile(const std::string& path, std::string& secret, std::string& reason)
{
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    reason = "cannot read " + path;
    return false;
  }
  // Masks the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0.
  if ((info.st_mode & 077) != 0) {
    reason = path + " may be read or written by others (make it mode 0600)";
    return false;
  }
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) {
    reason = path + " holds no secret on its first line";
    return false;
  }
  secret = line;
  return true;
}

}  // namespace peers
