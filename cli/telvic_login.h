// Login state of the administration client: the built-in subcommands login and logout, and the
// encrypted per-user token file that carries a login from one run to the next.
//
// Files, in the directory named by USERPROFILE (else HOME):
//   .telvic_<user>.sec   the token: AES256 cipher text of the eight 0x07-separated fields
//   .telvic_<user>.key   32 random bytes made at the first login; 0600, owned by the user
// The token is bound to this host and user (associated data) and written through a temporary
// file renamed over it, so it is never seen half-written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/soapclient/soapclient.h"

// The plain text of the token file.
struct SecurityToken {
  std::string protocol;  // "http://" or "https://"
  std::string host;
  std::string port;
  std::string userid;
  std::string start;     // decimal seconds since 1970
  std::string end;
  std::string timeout;   // decimal minutes
  std::string password;
  bool hasPassword = false;
};

constexpr size_t kTokenMaxPlain = 2048;

// The eight fields joined by 0x07 (no password field text when there is none).
std::string formatSecurityToken(const SecurityToken& token);
// Splits a plain text into the fields: 7 fields (no password) or 8. False when there are fewer
// or more, or when the end or time-out field is empty or not all decimal digits.
bool splitSecurityToken(std::string_view plain, SecurityToken* token);

// The alternate port named in a reply: after a "Service Point:", the first "<" that follows
// "vhx", and the text after the second ":" behind it up to the next "/" (at most 7 digits).
// Empty when none is found or the entry is malformed.
std::string getPortFromVHX(std::string_view reply);

// Request time-out in seconds: TELVIC_TIMEOUT minutes (1 to 1440) × 60, else 300.
long getTelvicTimeoutVal();

// The built-in subcommands (exit codes as in the README).
int Login(int argc, char** argv);
int Logout();

// Reads and refreshes the token. 0: valid login, the outputs filled (hasPassword tells whether a
// password is held); 2: no valid login; 8: error. Sets the command library's authorisation flag.
int IsAuthorized(SecurityToken* token);
// Rewrites the token with a new start and end: 0 or 8.
int updateSecurityFile(const SecurityToken& token);

// Writes a token as it is (start and end included): 0, 2 (encryption failed) or 8. For the
// login and for tests that need a token of a given age.
int writeSecurityToken(const SecurityToken& token);

// Endpoint record and outcome of the login request.
int authenticateUser(std::string* protocol, const std::string& host, std::string* port,
                     const std::string& userid, const std::string& password);
