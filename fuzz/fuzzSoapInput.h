// The fuzz input as an in-memory connection for a SOAP context: the context
// reads the input as the bytes it receives and discards what it sends.
#pragma once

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

}  // namespace
