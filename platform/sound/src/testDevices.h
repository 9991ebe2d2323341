// Registration of the drivers of this library (see soundDevices.h).
#pragma once

namespace PlatformSound {
void RegisterTestDrivers();
void RegisterPortAudioDriver();
}  // namespace PlatformSound
