// ALSA and JACK print their complaints (no sound card, no JACK server) on
// standard error while PortAudio looks for devices. This routes them to the
// PTLib trace at level 5 instead, and keeps JACK from trying to start a
// server of its own. Call it before Pa_Initialize; calling it again does
// nothing.
#pragma once

namespace PlatformSound {
void QuietSoundSystems();
}  // namespace PlatformSound
