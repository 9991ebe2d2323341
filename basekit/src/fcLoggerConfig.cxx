// Logger settings read from a PConfig.
#include <basekit/fcLogger.h>

#include <ptlib/config.h>

void FCLogger::LoadConfig(PConfig* config)
{
  if (config == nullptr)
    return;
  m_config = config;
  // The default name follows the output form at the moment of this call, so the form must be set
  // first for the XML name to be chosen. A filename entry in the config takes precedence over
  // either default.
  const char* defaultName = m_outputForm.load() == OutputXML ? "fclogThrow.xml" : "fclogThrow";
  std::string traceLevel(config->GetString("tracelevel", "0,1,2,3"));
  std::string filterShow(config->GetString("filtershow", "MODULE=General"));
  std::string filterHide(config->GetString("filterhide", ""));
  long fileSize = config->GetInteger("filesize", 1000000);
  long numberFiles = config->GetInteger("numberfiles", 2);
  std::string fileName(config->GetString("filename", defaultName));
  ApplyConfig(traceLevel, filterShow, filterHide, static_cast<int>(fileSize), static_cast<int>(numberFiles), fileName);
}
