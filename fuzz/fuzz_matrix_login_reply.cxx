// The matrix controller's log-in reply: any bytes give a result, and an
// accepted reply's addresses are dotted text with a port.
// fuzz-link: ks_core
#include <keystation/panel/qclientLogin.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  qclientLogin::Reply reply;
  const size_t used = size < qclientLogin::kMessageSize ? size : qclientLogin::kMessageSize;
  const int result = qclientLogin::JudgeReply(data, used, reply);
  if (result == qclientLogin::kPassed && (reply.address1.size() > 21 || reply.address2.size() > 21))
    std::abort();
  if (result != qclientLogin::kPassed && result != qclientLogin::kDenied && result != qclientLogin::kNoReply)
    std::abort();
  return 0;
}
