// Any bytes as a decrypted token's plain text and as a login reply: the split never crashes, a
// token it accepts formats back to the same text (an empty password field aside) and splits again
// to the same fields; the alternate port found in a reply is empty or a short number.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/telvic_login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  SecurityToken token;
  if (splitSecurityToken(text, &token)) {
    std::string again = formatSecurityToken(token);
    SecurityToken second;
    if (!splitSecurityToken(again, &second)) std::abort();
    if (second.end != token.end || second.password != token.password ||
        second.userid != token.userid || second.hasPassword != token.hasPassword)
      std::abort();
    if (again != text && again + "\x07" != text) std::abort();
  }
  std::string port = getPortFromVHX(text);
  if (port.size() > 7) std::abort();
  for (char c : port) {
    if (c < '0' || c > '9') std::abort();
  }
  return 0;
}
