/*
 * Encrypts and decrypts byte strings with AES-256-GCM through OpenSSL's EVP calls. CRY_Encrypt2
 * picks a row of kCiphers by name, while CRY_Decrypt2 picks it by the id byte in the text's
 * header. The row's routine handles the six header bytes and passes them, with the caller's
 * associated data, to gcmSeal or gcmOpen, which deal with nonce, body and tag. The table is
 * constant and the calls share no other state here. Both entry points empty their output first and
 * again on failure.
 */
#include "platform/crypto/crypto.h"
#include "platform/crypto/gcm_seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace {

constexpr char kMagic[4] = {'C', 'R', 'Y', '2'};
constexpr unsigned char kVersion = 1;
constexpr size_t kHeader = sizeof(kMagic) + 2;

// The id is stored in every text the row encrypts, so changing it later would make existing texts
// unreadable.
struct Cipher {
  const char* name;
  unsigned char id;
  size_t keyLength;
  // The routines receive their own row, which lets gcmEncrypt write the right id without knowing
  // the cipher.
  int (*encrypt)(const Cipher&, const unsigned char*, size_t, CRY_Buffer*, const unsigned char*,
                 std::string_view);
  int (*decrypt)(const Cipher&, const unsigned char*, size_t, CRY_Buffer*, const unsigned char*,
                 std::string_view);
};

// The header is authenticated too, so a changed version or cipher byte is refused.
int gcmEncrypt(const Cipher& cipher, const unsigned char* plain, size_t length, CRY_Buffer* out,
               const unsigned char* key, std::string_view associated) {
  // EVP lengths are int. The 64 bytes of slack cover the 34 added here (6 header, 12 nonce, 16
  // tag), so the result also stays within the limit that gcmDecrypt checks.
  if (length > static_cast<size_t>(INT32_MAX) - 64) return CRY_FAILED;
  out->resize(kHeader + cry::kSealOverhead + length);
  unsigned char* p = out->data();
  std::memcpy(p, kMagic, sizeof(kMagic));
  p[4] = kVersion;
  p[5] = cipher.id;
  // This view points into out's own memory, so out must not be resized between here and the end of
  // gcmSeal.
  std::string_view header(reinterpret_cast<const char*>(p), kHeader);
  return cry::gcmSeal(key, {header, associated}, plain, length, p + kHeader);
}

int gcmDecrypt(const Cipher&, const unsigned char* data, size_t length, CRY_Buffer* out,
               const unsigned char* key, std::string_view associated) {
  // The smallest valid text is 34 bytes, an encrypted empty string.
  if (length < kHeader + cry::kSealOverhead || length > static_cast<size_t>(INT32_MAX))
    return CRY_NOT_AUTHENTIC;
  std::string_view header(reinterpret_cast<const char*>(data), kHeader);
  return cry::gcmOpen(key, {header, associated}, data + kHeader, length - kHeader, out);
}

// A new cipher is one more row: its name, its byte in the header and its two routines.
const Cipher kCiphers[] = {
    {"AES256", 1, 32, gcmEncrypt, gcmDecrypt},
};

using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A null output pointer tells EVP that the bytes are associated data. The pieces run together
// without separators; the binary header's fixed six bytes keep its boundary with the caller's data
// clear.
bool addAssociated(EVP_CIPHER_CTX* context, bool encrypt,
                   std::initializer_list<std::string_view> associated) {
  int n = 0;
  for (std::string_view piece : associated) {
    // An empty piece adds nothing to the tag, and its pointer may be null.
    if (piece.empty()) continue;
    const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
    int length = static_cast<int>(piece.size());
    if ((encrypt ? EVP_EncryptUpdate(context, nullptr, &n, bytes, length)
                 : EVP_DecryptUpdate(context, nullptr, &n, bytes, length)) != 1)
      return false;
  }
  return true;
}

}  // namespace

namespace cry {

int gcmSeal(const unsigned char* key, std::initializer_list<std::string_view> associated,
            const unsigned char* plain, size_t length, unsigned char* out) {
  if (length > static_cast<size_t>(INT32_MAX) - 64) return CRY_FAILED;
  unsigned char* nonce = out;
  if (RAND_bytes(nonce, kSealNonce) != 1) return CRY_FAILED;
  ContextPtr context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM's default nonce length in OpenSSL is 12 bytes, the same as kSealNonce, so no length is
  // set. Associated data has to go in before the body.
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
      !addAssociated(context.get(), true, associated))
    return CRY_FAILED;
  unsigned char* body = nonce + kSealNonce;
  int n = 0;
  if (length > 0 &&
      EVP_EncryptUpdate(context.get(), body, &n, plain, static_cast<int>(length)) != 1)
    return CRY_FAILED;
  int tail = 0;
  // The tag exists only after the final call. That call writes no bytes in GCM mode, so the tag
  // can go straight after the body.
  if (EVP_EncryptFinal_ex(context.get(), body + length, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kSealTag, body + length) != 1)
    return CRY_FAILED;
  return CRY_OK;
}

int gcmOpen(const unsigned char* key, std::initializer_list<std::string_view> associated,
            const unsigned char* sealed, size_t length, CRY_Buffer* out) {
  out->clear();
  // Below 28 bytes the subtraction for bodyLength would wrap round to a huge size.
  if (length < kSealOverhead || length > static_cast<size_t>(INT32_MAX)) return CRY_NOT_AUTHENTIC;
  const unsigned char* nonce = sealed;
  const unsigned char* body = nonce + kSealNonce;
  size_t bodyLength = length - kSealOverhead;
  unsigned char tag[kSealTag];
  std::memcpy(tag, body + bodyLength, kSealTag);
  ContextPtr context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  out->resize(bodyLength);
  int n = 0;
  // A failed setup says nothing about the text, hence CRY_FAILED and not CRY_NOT_AUTHENTIC.
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
      !addAssociated(context.get(), false, associated)) {
    out->clear();
    return CRY_FAILED;
  }
  int tail = 0;
  // The update call writes plain text before anything is verified; the final call compares the
  // tag. Until it succeeds the contents of out must not be used, so a failure wipes them.
  if ((bodyLength > 0 &&
       EVP_DecryptUpdate(context.get(), out->data(), &n, body, static_cast<int>(bodyLength)) != 1) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kSealTag, tag) != 1 ||
      EVP_DecryptFinal_ex(context.get(), out->data() + bodyLength, &tail) != 1) {
    out->clear();
    return CRY_NOT_AUTHENTIC;
  }
  return CRY_OK;
}

}  // namespace cry

void CRY_Buffer::clear() {
  // Unlike a plain memset, this overwrite is not optimised away when the memory is about to be
  // freed.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

void CRY_Buffer::resize(size_t size) {
  // Wiping comes first because a growing vector would release its old block with the bytes still
  // in it.
  clear();
  bytes_.resize(size);
}

int CRY_Encrypt2(const void* plain, size_t length, CRY_Buffer* cipher, const char* algorithm,
                 const unsigned char* key, size_t keyLength, std::string_view associatedData) {
  // The input must not lie inside the output buffer, since this wipes it before it is read. The
  // same holds for CRY_Decrypt2.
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
  // The length check comes first: it makes bytes 4 and 5 readable.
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

// The length is cast to int, so it must not exceed INT_MAX.
int CRY_RandomBytes(unsigned char* buffer, size_t length) {
  return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? CRY_OK : CRY_FAILED;
}

void CRY_Cleanse(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}
