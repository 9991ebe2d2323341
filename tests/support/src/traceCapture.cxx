/*
 * Raises the levels of both trace systems while the capture lives, so that Found can search what
 * was logged for secrets; the destructor puts back the levels read at construction.
 */
#include <testsupport/traceCapture.h>

#include <basekit/fcThrowable.h>
#include <ptlib/trace.h>

#include <algorithm>
#include <cctype>

namespace testsupport {

namespace {
std::string Upper(std::string text)
{
  // Without the cast, bytes above 127 could reach toupper as negative values, which it does not
  // define.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}
}  // namespace

HighestTraceCapture::HighestTraceCapture()
    : m_previousTrace(FCTrace::Instance().GetLevel()), m_previousPTrace(PTrace::GetLevel())
{
  // After the log capture: it sets the error framework's trace level to 1.
  FCTrace::Instance().SetLevel(0xFFFFu);
  PTrace::SetLevel(9999);
}

HighestTraceCapture::~HighestTraceCapture()
{
  PTrace::SetLevel(m_previousPTrace);
  FCTrace::Instance().SetLevel(m_previousTrace);
}

std::vector<std::string> HighestTraceCapture::Found(const std::vector<std::string>& secrets) const
{
  const std::string text = Text();
  std::vector<std::string> found;
  // An empty secret is skipped because find would match it at position 0. Upper catches text
  // written in capitals: "ab12" also finds "AB12".
  for (const std::string& secret : secrets)
    if (!secret.empty() && (text.find(secret) != std::string::npos || text.find(Upper(secret)) != std::string::npos))
      found.push_back(secret);
  return found;
}

}  // namespace testsupport
