// AES-256-GCM sealing shared by the binary texts (crypto.h) and the value forms (cry_values.h).
// Private to platform/crypto.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "platform/crypto/crypto.h"

namespace cry {

constexpr size_t kSealNonce = 12;
constexpr size_t kSealTag = 16;
constexpr size_t kSealOverhead = kSealNonce + kSealTag;

// Writes a fresh random nonce, the encrypted `length` bytes and the tag to `out`, which has room
// for length + kSealOverhead bytes. The associated pieces are authenticated, in order, not stored.
// `key` is 32 bytes. CRY_OK or CRY_FAILED.
int gcmSeal(const unsigned char* key, std::initializer_list<std::string_view> associated,
            const unsigned char* plain, size_t length, unsigned char* out);

// Undoes gcmSeal into `out`: CRY_OK, or CRY_NOT_AUTHENTIC (another key, other associated data, a
// changed or cut text) or CRY_FAILED, with `out` empty.
int gcmOpen(const unsigned char* key, std::initializer_list<std::string_view> associated,
            const unsigned char* sealed, size_t length, CRY_Buffer* out);

}  // namespace cry
