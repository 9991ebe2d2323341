// fuzz-link: th_xamb
// The trunk host's server-protocol receive path: the input is one frame as
// the data connection delivers it (two addresses and one panel message), in
// a buffer of exactly its size, checked and dispatched by the trunk host's
// connection to recording callbacks that read every text they are given.
#include "../trunkhost/xamb/tests/recordingXamb.h"

#include <trunkhost/xamb/xambDataConnection.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static auto* endpoint = new xambtest::RecordingEndpoint;
  static auto* connection = new xambtest::RecordingConnection(endpoint);
  // A buffer of exactly the input's size, so an over-read shows.
  const std::vector<uint8_t> frame(data, data + size);
  connection->OnReceive(frame.empty() ? nullptr : frame.data(), int(frame.size()));
  endpoint->Clear();
  connection->frames.clear();
  return 0;
}
