// The panel program's command line: the option string, the usage
// text and the panel mode the mode options choose.
#pragma once

#include <ptlib/args.h>

#include <cstdio>

class CPanelOptions {
 public:
  // The option string handed to PArgList.
  static const char* Spec();
  // Prints the usage text line by line.
  static void PrintUsage(std::FILE* out);
  // The panel mode of the parsed options: 3 unless a mode option is given;
  // tested in the order tovri, mv1, xamb, ivt, uitxt, each overwriting.
  static int PanelMode(const PArgList& args, int current = 3);
};
