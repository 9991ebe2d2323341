// OpenSSL as a FIPS-mode system runs it, for tests of digest failures: while
// the object lives the process's default algorithm properties ask for FIPS
// implementations, and with no FIPS provider loaded every algorithm fetch
// fails, MD5 among them. Process-wide: a test keeps the window short, starts
// nothing else that needs a cipher inside it, and the object restores the
// properties when it goes.
#pragma once

#include <openssl/evp.h>

namespace testsupport {

class RefusedDigests {
 public:
  RefusedDigests() : m_set(EVP_set_default_properties(nullptr, "fips=yes") == 1) {}
  ~RefusedDigests() { EVP_set_default_properties(nullptr, ""); }
  RefusedDigests(const RefusedDigests&) = delete;
  RefusedDigests& operator=(const RefusedDigests&) = delete;

  bool Active() const { return m_set; }

 private:
  const bool m_set;
};

}  // namespace testsupport
