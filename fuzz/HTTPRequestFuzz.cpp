// A peer's bytes on the HTTP side: the request line and headers read into a request, its
// body read as far as it is acceptable and decoded as a form, the host header's value and the
// whole input taken as a form body as well.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/Exception.h"
#include "web/HTTPRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    TextInput in(text);
    HTTPRequest request(in);
    if (request.isKnownMethod() && request.bodyAcceptable()) {
      std::string body = request.readBody(in);
      if (body.size() > static_cast<size_t>(HTTPRequest::kMaxBody)) std::abort();
      request.setForm(decodeForm(body));
    }
    if (request.acceptLanguage().count() > AcceptLanguage::kMaxEntries) std::abort();
    (void)request.acceptLanguage().locales();
  } catch (const Exception&) {
    // A malformed request is refused with its text; that is the expected outcome.
  }
  (void)HTTPRequest::hostOf(text);
  (void)decodeForm(text);
  return 0;
}
