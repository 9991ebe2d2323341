// keystation: the intercom panel program.
#include <codecs/pcmFormats.h>

#include <cstdio>
#include <cstring>

static void PrintUsage()
{
  std::puts(
      "Usage: keystation [options]\n"
      "  -c --console        run without a window, log to the console\n"
      "     --mv1            matrix panel mode\n"
      "     --tovri          server panel mode\n"
      "     --xamb           IAX2 test mode\n"
      "     --ivt            interface test mode\n"
      "     --uitxt          text-mode user interface on standard input/output\n"
      "     --demo           demo mode\n"
      "  -d --device name    sound device\n"
      "     --list-device    list the sound devices and exit\n"
      "     --alsa           use ALSA devices\n"
      "     --oss            use OSS devices\n"
      "     --h323test       H.323 test mode\n"
      "  -h --help           this text");
}

int main(int argc, char** argv)
{
  // The codecs library registers its transcoders when it loads; using one
  // of its formats here keeps every linker from dropping it.
  GetOpalPCM16KHZ();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage();
      return 0;
    }
  }
  PrintUsage();
  return 0;
}
