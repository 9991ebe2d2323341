// Links between the engine's parts that are not part of its interface.
#pragma once

#include <trunkhost/ivpProcessor.h>

/// Hands a received mini frame of the call to its media callback, decrypted
/// (prefix 2) when the call is encrypted; releases it otherwise.
void ivp_processor_deliver_media(ivp_processor* processor, ivp_frame* frame);

/// A full frame of the processor's call with the header written from the
/// given values (source, bytes 4-5 and incoming sequence from the call), its
/// control fields set as for a reliable frame (20 tries from 1000 ms).
ivp_frame* ivp_full_frame_for(const ivp_processor* processor, uint16_t destination, uint32_t timestamp,
                              uint8_t outSeqNo, uint8_t type, uint8_t subclass, int location);
