#include <soapenv/soapText.h>

#include <soapenv/soapFiles.h>

#include <basekit/fcLogger.h>
#include <basekit/fcUtf8.h>

#include <string>

int SoapRefuseTextsNotCarried(struct soap* ctx, const char* service, const char* operation,
                              std::initializer_list<SoapRequestText> texts)
{
  if (const auto* user = static_cast<const SoapUserData*>(ctx->user);
      user != nullptr && !user->body.textRefused.Taken()) {
    const SoapXmlVerdict& verdict = user->body.textRefused;
    FCLOG(2,
          service << " request refused: " << verdict.what << " of "
                  << (operation != nullptr ? operation : "the request") << " " << verdict.why << ", nothing done");
    return soap_sender_fault(ctx, soap_strdup(ctx, verdict.Fault().c_str()), nullptr);
  }
  for (const SoapRequestText& text : texts) {
    if (text.value == nullptr)
      continue;
    const std::string refusal = FCUtf8Refusal(text.element, text.value);
    if (refusal.empty())
      continue;
    FCLOG(2,
          service << " request refused: " << FCUtf8Refusal(std::string(text.element) + " of " + operation, text.value)
                  << ", nothing done");
    return soap_sender_fault(ctx, soap_strdup(ctx, refusal.c_str()), nullptr);
  }
  return SOAP_OK;
}
