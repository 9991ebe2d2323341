/*
 * Swaps ALSA's error handler and JACK's error and info callbacks for functions with empty bodies,
 * under one std::once_flag shared by the whole process.
 */
#include <platform/quietAudio.h>

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <mutex>

namespace {

void SilentAlsa(const char*, int, const char*, int, const char*, ...) {}
void SilentJack(const char*) {}

}  // namespace

namespace platform {

void QuietAudioLibraries()
{
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(&SilentAlsa);
    jack_set_error_function(&SilentJack);
    jack_set_info_function(&SilentJack);
  });
}

}  // namespace platform
