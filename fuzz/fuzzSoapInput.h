// The fuzz input as an in-memory connection for a SOAP context: the context
// reads the input as the bytes it receives and discards what it sends. And
// the size limit of the fuzzed servers and clients.
#pragma once

#include <soapenv/soapSupport.h>

#include <stdsoap2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct Input {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t at = 0;
};

Input g_input;

size_t Receive(struct soap*, char* buffer, size_t length)
{
  size_t count = std::min(length, g_input.size - g_input.at);
  std::memcpy(buffer, g_input.data + g_input.at, count);
  g_input.at += count;
  return count;
}

int Discard(struct soap*, const char*, size_t)
{
  return SOAP_OK;
}

// The size of a message a fuzzed server or client takes. An input of a few
// KiB passes it only by inflating, and the limit's code is the same at any
// size, while a body inflated to a real server's 1 MiB (a client's 64 MiB)
// and then judged or refused cost a hundred times what another input does.
constexpr uint64_t kFuzzMessageLimit = uint64_t(64) << 10;

[[maybe_unused]] SoapServerSettings FuzzSoapServerSettings(SoapServerSettings settings = SoapServerSettings())
{
  settings.recvMaxLength = kFuzzMessageLimit;
  return settings;
}

}  // namespace
