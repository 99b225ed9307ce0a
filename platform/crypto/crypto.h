// Symmetric encryption of the base library (the CRY_ calls), on OpenSSL.
//
// CRY_Encrypt2 picks the cipher by name; CRY_Decrypt2 reads the cipher from the text's own header,
// so a reader can be given texts of any cipher this layer knows. One cipher so far:
//   "AES256"  AES-256-GCM, a fresh random 12-byte nonce for every encryption, a 16-byte tag.
// Cipher text layout: "CRY2", a version byte (1), a cipher byte (1 = AES256), the nonce, the
// encrypted bytes, the tag. The associated data (not stored) must be the same at decryption:
// callers bind a text to its context (such as host and user) that way.
//
// Every buffer this layer hands out is a CRY_Buffer, whose bytes are overwritten when it is freed
// or refilled, so plain texts and keys do not linger in freed memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class CRY_Buffer {
 public:
  CRY_Buffer() = default;
  ~CRY_Buffer() { clear(); }
  CRY_Buffer(const CRY_Buffer&) = delete;
  CRY_Buffer& operator=(const CRY_Buffer&) = delete;

  // Overwrites and empties the buffer.
  void clear();
  // Overwrites the old bytes, then holds `size` zero bytes.
  void resize(size_t size);
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::vector<unsigned char> bytes_;
};

enum : int {
  CRY_OK = 0,
  CRY_UNKNOWN_ALGORITHM = 1,
  CRY_BAD_KEY = 2,       // the key's length does not suit the cipher
  CRY_FAILED = 3,        // OpenSSL failed (no memory, no random bytes)
  CRY_NOT_AUTHENTIC = 4, // damaged, truncated, foreign, or another key or associated data
};

// Encrypts `length` bytes into `cipher`. CRY_OK or an error above (cipher then empty).
int CRY_Encrypt2(const void* plain, size_t length, CRY_Buffer* cipher, const char* algorithm,
                 const unsigned char* key, size_t keyLength, std::string_view associatedData);
// Decrypts a text made by CRY_Encrypt2 into `plain`. CRY_OK or an error above (plain then empty).
int CRY_Decrypt2(const void* data, size_t length, CRY_Buffer* plain, const unsigned char* key,
                 size_t keyLength, std::string_view associatedData);

// Fills `buffer` with `length` bytes from the system's random source: CRY_OK or CRY_FAILED.
int CRY_RandomBytes(unsigned char* buffer, size_t length);

// Overwrites a text the caller owns (such as a typed password) before it is dropped.
void CRY_Cleanse(std::string& text);
