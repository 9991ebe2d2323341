/*
 * Forwards starting, stopping and waiting to the server object it holds, except that Wait returns
 * at once on the serving thread, which would otherwise wait for its own end.
 */
#include <trunkhost/control/server/nubraControlServer.h>

NUBRAControlServer::NUBRAControlServer(TrunkhostCommandIF& commandInterface, const SoapServerSettings& settings)
    : m_server(&commandInterface, settings)
{}

bool NUBRAControlServer::Start(const std::string& programFolder)
{
  return m_server.StartFromSettings(programFolder);
}

void NUBRAControlServer::Stop()
{
  m_server.Stop();
}

bool NUBRAControlServer::WaitForEnd(unsigned ms)
{
  return m_server.WaitForEnd(ms);
}

void NUBRAControlServer::Wait()
{
  if (!m_server.IsServingThread())
    m_server.Wait();
}

bool NUBRAControlServer::IsServerThread() const
{
  return m_server.IsServingThread();
}
