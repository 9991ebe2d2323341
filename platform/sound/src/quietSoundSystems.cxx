/*
 * Sends the messages of ALSA and JACK to the trace at level 5, through handlers installed once per
 * process. It also sets JACK_NO_START_SERVER, but leaves a value that is already there.
 */
#include <platform/sound/quietSoundSystems.h>

#include <ptlib/trace.h>

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

void AlsaMessage(const char* file, int line, const char* function, int err, const char* fmt, ...)
{
  // Skips the formatting when nobody would see the text; longer messages are cut to the buffer.
  if (!PTrace::CanTrace(5))
    return;
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  PTRACE(5, "ALSA\t" << file << ':' << line << ' ' << function << ": " << text << " (" << err << ')');
}

void JackMessage(const char* text)
{
  PTRACE(5, "JACK\t" << text);
}

}  // namespace

void PlatformSound::QuietSoundSystems()
{
  static std::once_flag once;
  std::call_once(once, [] {
    // Only the first caller gets here, before any sound system runs.
    setenv("JACK_NO_START_SERVER", "1", 0);
    snd_lib_error_set_handler(&AlsaMessage);
    jack_set_error_function(&JackMessage);
    jack_set_info_function(&JackMessage);
  });
}
