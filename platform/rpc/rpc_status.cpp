/*
 * Turns a status code into readable text by searching a constant table, and falls back to the
 * hexadecimal value for codes the table lacks. It keeps no changing state, so calls do not affect
 * one another.
 */
#include "platform/rpc/rpc_status.h"

#include <cstdio>
#include <cstring>

namespace {
struct StatusText {
  uint32_t code;
  const char* text;
};
constexpr StatusText kTexts[] = {
    {rpc_status::kOk, "status ok"},
    {rpc_status::kOperationOutOfRange, "operation out of range (rpc runtime)"},
    {rpc_status::kUnknownInterface, "unknown interface (rpc runtime)"},
    {rpc_status::kServerBusy, "server too busy (rpc runtime)"},
    {rpc_status::kFamilyNotUsable, "address family not usable (rpc runtime)"},
    {rpc_status::kWrongVersion, "wrong interface version (rpc runtime)"},
    {rpc_status::kConnectionRefused, "connection refused (rpc runtime)"},
    {rpc_status::kConnectionReset, "connection closed by peer (rpc runtime)"},
    {rpc_status::kConnectTimeout, "connect timed out (rpc runtime)"},
    {rpc_status::kCallTimeout, "call timed out (rpc runtime)"},
    {rpc_status::kProtocolError, "protocol error (rpc runtime)"},
    {rpc_status::kInvalidHandle, "invalid binding handle (rpc runtime)"},
    {rpc_status::kNoMemory, "out of memory (rpc runtime)"},
    {rpc_status::kAddressInUse, "address already in use (rpc runtime)"},
    {rpc_status::kInvalidName, "invalid socket name (rpc runtime)"},
    {rpc_status::kNameNotFound, "name not found (rpc runtime)"},
    {rpc_status::kNotRegistered, "interface not registered (rpc runtime)"},
    {rpc_status::kAlreadyListening, "already listening (rpc runtime)"},
    {rpc_status::kTooBig, "packet too big (rpc runtime)"},
    {rpc_status::kCommFailure, "communications failure (rpc runtime)"},
    {rpc_status::kUnreachable, "host or network unreachable (rpc runtime)"},
    {rpc_status::kStringTooLong, "string too long (rpc runtime)"},
    {rpc_status::kBufferTooSmall, "buffer too small (rpc runtime)"},
    {rpc_status::kInvalidArgument, "invalid argument (rpc runtime)"},
    {rpc_status::kNoListener, "no listener to serve (rpc runtime)"},
    {rpc_status::kBrokerFull, "location broker table full (rpc runtime)"},
    {rpc_status::kBrokerNotFound, "location broker entry not found (rpc runtime)"},
    {rpc_status::kInternal, "server stub failed (rpc runtime)"},
    {rpc_status::kInvalidBound, "invalid bound (rpc runtime)"},
    {rpc_status::kLbNoMoreEntries, "no more entries (location broker)"},
    {rpc_status::kLbBadLocationLength, "bad location length (location broker)"},
};
}  // namespace

void error__c_text(uint32_t code, char* buffer, uint32_t size, uint32_t* status) {
  // With no room even for a NUL, the buffer is not touched at all.
  if (size == 0) {
    if (status) *status = rpc_status::kBufferTooSmall;
    return;
  }
  // Stays null when no row matches, which selects the numeric form below.
  const char* text = nullptr;
  for (const auto& entry : kTexts) {
    if (entry.code == code) text = entry.text;
  }
  if (text) {
    // snprintf cuts a long text to fit and still ends it with a NUL. A cut text counts as success,
    // so the status does not reveal that characters were lost.
    std::snprintf(buffer, size, "%s", text);
  } else {
    // An unlisted 0x1C010099 reads "status 0x1c010099": eight digits, padded with zeros, in lower
    // case.
    std::snprintf(buffer, size, "status 0x%08x", code);
  }
  // The pointer defaults to null in the declaration, so it is tested before each write.
  if (status) *status = 0;
}
