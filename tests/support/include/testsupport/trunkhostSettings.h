// Settings for a trunk host under test: free interface-control and IVP
// ports and the file audio back end, so no sound hardware is needed and
// several trunk hosts can run at once.
#pragma once

#include <testsupport/childProcess.h>

#include <sys/socket.h>

#include <string>

namespace testsupport {

struct TrunkhostTestPorts {
  int nubra = FreePort(SOCK_STREAM);
  int ivp = FreePort(SOCK_DGRAM);
};

/// The text of a "trunkhost.ini" with the ports, the file back end and the
/// extra lines (whole sections) appended.
inline std::string TrunkhostTestIni(const TrunkhostTestPorts& ports, const std::string& extra = "")
{
  return "[Control]\nnubraListenPort=" + std::to_string(ports.nubra) +
      "\n[Connection]\nivpBaseListenPort=" + std::to_string(ports.ivp) + "\n[Audio]\naudioManagerType=1\n" + extra;
}

}  // namespace testsupport
