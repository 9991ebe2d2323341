// Links between the engine's parts that are not part of its interface.
#pragma once

#include <trunkhost/ivpProcessor.h>

/// Hands a received mini frame of the call to its media callback, decrypted
/// (prefix 2) when the call is encrypted; releases it otherwise.
void ivp_processor_deliver_media(ivp_processor* processor, ivp_frame* frame);
