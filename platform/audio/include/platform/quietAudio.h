// ALSA and JACK print their own diagnostics to standard error whenever
// PortAudio probes devices (on a machine without sound cards two
// initialise/terminate pairs print over a hundred lines). The program logs
// PortAudio's results itself, so these are silenced once, before the first
// Pa_Initialize.
#pragma once

namespace platform {

/// Routes ALSA's error messages and JACK's error and info messages to
/// nowhere. Safe to call more than once, from any thread.
void QuietAudioLibraries();

}  // namespace platform
