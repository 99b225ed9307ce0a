// The value ciphers of the configuration tool (CRY_Encrypt, CRY_Decrypt and the text forms of
// CRY_Encrypt2 and CRY_Decrypt2): whole values in, whole values out, the form's prefix included.
//
//   "{AES256:keyfile:a}" + base64(nonce, cipher text, tag)   the key-file form (the stored form):
//        AES-256-GCM under a random 32-byte key kept in the file "default.key" of the directory
//        named by KEYFILE_DIR. The key file is made on the first encryption (0600, in a directory
//        made 0700); a key file that is a link, not ours, or open to group or others is refused.
//   "{DES:none:a}" + base64(nonce, cipher text, tag)          the scrambled form (the stream form):
//        AES-256-GCM under a key derived with PBKDF2-HMAC-SHA256 from the caller's scramble key.
//        "DES" is only the name callers pass; no DES is involved.
// The prefix is authenticated with the text, so a value cannot be moved from one form to the
// other. Anything after a prefix either decrypts or fails: bad base64, a cut or changed byte and a
// wrong key all give CRY_NOT_AUTHENTIC (or CRY_BAD_FORM without the prefix).
//
// Every output is a new buffer of `*outLength` bytes plus a terminating zero byte, released (and
// overwritten) with CRY_Free. On failure *out is null and *outLength 0. The calls may be made from
// several threads at once.
#pragma once

#include <cstddef>

#include "platform/crypto/crypto.h"

enum : int {
  CRY_BAD_FORM = 5,      // the text lacks the prefix of the form the call undoes
  CRY_NO_KEY = 6,        // KEYFILE_DIR unset, or the key file missing (decryption) or unmade
  CRY_KEY_REFUSED = 7,   // the key file or its directory is a link, not ours, open to others,
                         // or not a key of 32 bytes
  CRY_UNKNOWN_KEY = 8,   // a key or key-file name other than "default"
};

inline constexpr char kCryKeyFilePrefix[] = "{AES256:keyfile:a}";
inline constexpr char kCryScrambledPrefix[] = "{DES:none:a}";
// The key file's name in KEYFILE_DIR.
inline constexpr char kCryKeyFileName[] = "default.key";

// Key-file form. `keyName` and `keyFile` select the key; only "default" (or null) is known.
int CRY_Encrypt(const char* text, size_t length, char** out, size_t* outLength,
                const char* keyName, const char* keyFile);
int CRY_Decrypt(const char* text, size_t length, char** out, size_t* outLength);

// Scrambled form. `algorithm` must be "DES"; `key` is the scramble key (1 to 256 bytes; the tool
// passes 8 characters).
int CRY_Encrypt2(const char* text, size_t length, char** out, size_t* outLength,
                 const char* algorithm, const char* key, size_t keyLength);
int CRY_Decrypt2(const char* text, size_t length, char** out, size_t* outLength, const char* key,
                 size_t keyLength);

// Overwrites and releases a buffer handed out above; null is allowed.
void CRY_Free(char* buffer);

// True when `text` begins with either prefix: a value that is a password in one of the forms.
bool CRY_IsProtectedValue(const char* text, size_t length);
