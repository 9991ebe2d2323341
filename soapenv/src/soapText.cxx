#include <soapenv/soapText.h>

#include <basekit/fcLogger.h>
#include <basekit/fcUtf8.h>

#include <string>

int SoapRefuseNonUtf8(struct soap* ctx, const char* service, const char* operation,
                      std::initializer_list<SoapRequestText> texts)
{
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
