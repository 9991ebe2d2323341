// The command line's option string, usage text and panel mode.
#include <keystation/panel/panelOptions.h>

#include <keystation/panel/softPanel.h>

// Gives the program its option string and help text, and turns parsed options into a panel mode.
// Arguments have to be parsed with the string from Spec before PanelMode looks the options up by
// their long names.
const char* CPanelOptions::Spec()
{
  return "c-console.1-mv1.2-tovri.3-xamb.4-ivt.t-uitxt.-demo.d-device:l-list-device.a-alsa.o-oss.-h323test:h-help.";
}

void CPanelOptions::PrintUsage(std::FILE* out)
{
  static const char* const lines[] = {
      "Usage : drovet [Options] \n\n",
      "Options:\n",
      "-c --console       : Show Logger console\n",
      "-2 --tovri         : Start tovri P2P client \n",
      "-1 --mv1           : Start the Marvenor Interface \n",
      "-3 --xamb          : Start the Xamb Interface \n",
      "-4 --ivt           : Start the IV TESTER Interface \n",
      "--uitxt            : Use Text interface\n",
      "--demo             : Run in Demo Mode: no Network connection\n",
      "-d --device device : Select sound input/output device\n",
      "-a --alsa          : use Alsa sound driver (Linux only)\n",
      "-o --oss           : use OSS sound driver (Linux only)\n",
      "--h323test         : make a h323 call for test \n",
      "-h --help          : This help message\n\n",
  };
  // fputs adds no newline, so each entry carries its own.
  for (const char* line : lines)
    std::fputs(line, out);
  std::fflush(out);
}

int CPanelOptions::PanelMode(const PArgList& args, int current)
{
  static const struct {
    const char* option;
    int mode;
  } order[] = {{"tovri", PANEL_MODE_TOVRI},
               {"mv1", PANEL_MODE_MV1},
               {"xamb", PANEL_MODE_XAMB},
               {"ivt", PANEL_MODE_IVT},
               {"uitxt", PANEL_MODE_UITXT}};
  int mode = current;
  // The loop does not stop at a match, so a later row overrides an earlier one: --tovri with
  // --uitxt gives PANEL_MODE_UITXT. With none of the five given, current comes back unchanged.
  for (const auto& row : order)
    if (args.HasOption(row.option))
      mode = row.mode;
  return mode;
}
