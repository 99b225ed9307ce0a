#include "platform/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace {

constexpr char kMagic[4] = {'C', 'R', 'Y', '2'};
constexpr unsigned char kVersion = 1;
constexpr size_t kHeader = sizeof(kMagic) + 2;

struct Cipher {
  const char* name;
  unsigned char id;
  size_t keyLength;
  int (*encrypt)(const Cipher&, const unsigned char*, size_t, CRY_Buffer*, const unsigned char*,
                 std::string_view);
  int (*decrypt)(const Cipher&, const unsigned char*, size_t, CRY_Buffer*, const unsigned char*,
                 std::string_view);
};

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The header is authenticated too, so a changed version or cipher byte is refused.
int gcmEncrypt(const Cipher& cipher, const unsigned char* plain, size_t length, CRY_Buffer* out,
               const unsigned char* key, std::string_view associated) {
  if (length > static_cast<size_t>(INT32_MAX) - 64) return CRY_FAILED;
  out->resize(kHeader + kNonce + length + kTag);
  unsigned char* p = out->data();
  std::memcpy(p, kMagic, sizeof(kMagic));
  p[4] = kVersion;
  p[5] = cipher.id;
  unsigned char* nonce = p + kHeader;
  if (RAND_bytes(nonce, kNonce) != 1) return CRY_FAILED;
  ContextPtr context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &n, p, kHeader) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &n,
                        reinterpret_cast<const unsigned char*>(associated.data()),
                        static_cast<int>(associated.size())) != 1)
    return CRY_FAILED;
  unsigned char* body = nonce + kNonce;
  if (length > 0 &&
      EVP_EncryptUpdate(context.get(), body, &n, plain, static_cast<int>(length)) != 1)
    return CRY_FAILED;
  int tail = 0;
  if (EVP_EncryptFinal_ex(context.get(), body + length, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTag, body + length) != 1)
    return CRY_FAILED;
  return CRY_OK;
}

int gcmDecrypt(const Cipher&, const unsigned char* data, size_t length, CRY_Buffer* out,
               const unsigned char* key, std::string_view associated) {
  if (length < kHeader + kNonce + kTag || length > static_cast<size_t>(INT32_MAX))
    return CRY_NOT_AUTHENTIC;
  const unsigned char* nonce = data + kHeader;
  const unsigned char* body = nonce + kNonce;
  size_t bodyLength = length - kHeader - kNonce - kTag;
  unsigned char tag[kTag];
  std::memcpy(tag, body + bodyLength, kTag);
  ContextPtr context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  out->resize(bodyLength);
  int n = 0;
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &n, data, kHeader) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &n,
                        reinterpret_cast<const unsigned char*>(associated.data()),
                        static_cast<int>(associated.size())) != 1)
    return CRY_FAILED;
  if (bodyLength > 0 &&
      EVP_DecryptUpdate(context.get(), out->data(), &n, body, static_cast<int>(bodyLength)) != 1)
    return CRY_NOT_AUTHENTIC;
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1 ||
      EVP_DecryptFinal_ex(context.get(), out->data() + bodyLength, &tail) != 1) {
    out->clear();
    return CRY_NOT_AUTHENTIC;
  }
  return CRY_OK;
}

// A new cipher is one more row: its name, its byte in the header and its two routines.
const Cipher kCiphers[] = {
    {"AES256", 1, 32, gcmEncrypt, gcmDecrypt},
};

}  // namespace

void CRY_Buffer::clear() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

void CRY_Buffer::resize(size_t size) {
  clear();
  bytes_.resize(size);
}

int CRY_Encrypt2(const void* plain, size_t length, CRY_Buffer* cipher, const char* algorithm,
                 const unsigned char* key, size_t keyLength, std::string_view associatedData) {
  cipher->clear();
  for (const Cipher& c : kCiphers) {
    if (algorithm == nullptr || std::strcmp(c.name, algorithm) != 0) continue;
    if (key == nullptr || keyLength != c.keyLength) return CRY_BAD_KEY;
    int result = c.encrypt(c, static_cast<const unsigned char*>(plain), length, cipher, key,
                           associatedData);
    if (result != CRY_OK) cipher->clear();
    return result;
  }
  return CRY_UNKNOWN_ALGORITHM;
}

int CRY_Decrypt2(const void* data, size_t length, CRY_Buffer* plain, const unsigned char* key,
                 size_t keyLength, std::string_view associatedData) {
  plain->clear();
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (bytes == nullptr || length < kHeader || std::memcmp(bytes, kMagic, sizeof(kMagic)) != 0 ||
      bytes[4] != kVersion)
    return CRY_NOT_AUTHENTIC;
  for (const Cipher& c : kCiphers) {
    if (c.id != bytes[5]) continue;
    if (key == nullptr || keyLength != c.keyLength) return CRY_BAD_KEY;
    int result = c.decrypt(c, bytes, length, plain, key, associatedData);
    if (result != CRY_OK) plain->clear();
    return result;
  }
  return CRY_UNKNOWN_ALGORITHM;
}

int CRY_RandomBytes(unsigned char* buffer, size_t length) {
  return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? CRY_OK : CRY_FAILED;
}

void CRY_Cleanse(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}
