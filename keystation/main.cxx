// keystation: the intercom panel program.
#include <keystation/panel/pelmarinProcess.h>

#include <codecs/pcmFormats.h>

int main(int argc, char** argv)
{
  // The codecs library registers its transcoders when it loads; using one
  // of its formats here keeps every linker from dropping it.
  GetOpalPCM16KHZ();
  PelmarinProcess::Run(argc, argv);
}
