// The program's own linear PCM media formats: 16-bit signed mono samples at
// 16000 Hz ("PCM16KHZ") and 32000 Hz ("PCM32KHZ"). Each is made on the first
// call of its accessor, which registers it with OPAL, and lives until exit.
//
// Their frame time counts OPAL's audio units of 1/8 ms (4 and 2: one 16-byte
// frame of 8 samples); nothing may derive samples per frame from it.
#pragma once

#include <opal/mediafmt.h>

const OpalAudioFormat& GetOpalPCM16KHZ();
const OpalAudioFormat& GetOpalPCM32KHZ();

// OPAL's 8 kHz "PCM-16" for 8000 Hz, "PCM32KHZ" for 32000 Hz, "PCM16KHZ"
// for any other rate: the linear format that goes with a codec's clock rate.
const OpalAudioFormat& GetOpalPCMForClockRate(unsigned clockRate);
