// The matrix controller's network configuration of a call, as handed to the
// data endpoint: the record's numbers in host order.
#pragma once

#include <cstdint>

struct QntNetworkConfigurationData {
  uint16_t channel = 0;
  uint16_t min_jb = 0;  // lower bound of the jitter buffer
  uint16_t max_jb = 0;  // upper bound of the jitter buffer
  uint8_t codec = 0;
  uint8_t fec_level = 0;
  uint8_t silencesuppr = 0;
  uint8_t noisefilter = 0;
  uint8_t echocancel = 0;
  uint8_t reserved = 0;  // not read from the record; always 0
};
