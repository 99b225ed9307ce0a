/*
 * Turns text into a prefixed, base64-coded AES-GCM value and back. The two forms share sealValue
 * and openValue and differ only in where the 32-byte key comes from: loadKey reads it from a file,
 * deriveScrambleKey computes it from the caller's key. Each public encrypt or decrypt call clears
 * its outputs, checks its arguments, fetches the key into a KeyBytes that wipes itself, and then
 * seals or opens. State that outlives a call is the key file, which only encryption may create,
 * and the last derived key, kept under a mutex. Results come from newBuffer and must go back
 * through CRY_Free.
 */
#include "platform/crypto/cry_values.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/crypto/gcm_seal.h"
#include "platform/fileaccess/checked_open.h"

namespace {

constexpr size_t kKeyLength = 32;
// Part of the scrambled form: values do not record the count, so changing it makes existing ones
// undecryptable.
constexpr int kDerivationRounds = 10000;
constexpr size_t kMaxScrambleKey = 256;
// A value of more than this many bytes is refused (the forms carry passwords, not documents).
constexpr size_t kMaxValue = 1 << 20;

// ---- strict base64 (standard alphabet, padded, no blanks) ----

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and cuts them into four digits. Absent bytes count as zero: the
// single byte 4D gives 4D0000, digits 19 and 16, hence "TQ==".
std::string toBase64(const unsigned char* data, size_t length) {
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    unsigned value = data[i] << 16;
    if (i + 1 < length) value |= data[i + 1] << 8;
    if (i + 2 < length) value |= data[i + 2];
    out += kAlphabet[(value >> 18) & 63];
    out += kAlphabet[(value >> 12) & 63];
    out += i + 1 < length ? kAlphabet[(value >> 6) & 63] : '=';
    out += i + 2 < length ? kAlphabet[value & 63] : '=';
  }
  return out;
}

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// False for anything but canonical padded base64.
bool fromBase64(std::string_view text, CRY_Buffer* out) {
  // Empty text passes and gives an empty result. Any other text that passes has at least four
  // characters, which keeps the look at size() - 2 below in range.
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  out->resize(text.size() / 4 * 3 - padding);
  size_t written = 0;
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int digits[4];
    for (int k = 0; k < 4; ++k) {
      // "=" counts as padding only at the end of the last group. Elsewhere it reaches base64Digit
      // and is refused, as in "A===", where padding is 2 but the second character is also "=".
      bool pad = last && k >= 4 - static_cast<int>(padding);
      digits[k] = pad ? (text[i + k] == '=' ? 0 : -1) : base64Digit(text[i + k]);
      if (digits[k] < 0) return false;
    }
    unsigned value = (digits[0] << 18) | (digits[1] << 12) | (digits[2] << 6) | digits[3];
    unsigned char bytes[3] = {static_cast<unsigned char>(value >> 16),
                              static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value)};
    size_t count = last ? 3 - padding : 3;
    // Bits that belong to no output byte must be zero, so that each byte string has one spelling.
    // "TR==" gives 4D1000, whose low 16 bits are not zero, and is refused although "TQ==" holds
    // the same byte.
    if (last && padding > 0 && (value & (padding == 1 ? 0xFF : 0xFFFF)) != 0) return false;
    std::memcpy(out->data() + written, bytes, count);
    written += count;
  }
  return true;
}

// ---- buffers handed out: a length word before the bytes, so CRY_Free can overwrite them ----

constexpr size_t kBufferHeader = 16;

// The caller gets a pointer 16 bytes into the block, just past the stored size, so it must never
// be passed to free directly. The size leaves out the terminating zero. On a failed allocation
// *outLength is not touched.
char* newBuffer(std::string_view bytes, size_t* outLength) {
  auto* block = static_cast<unsigned char*>(std::malloc(kBufferHeader + bytes.size() + 1));
  if (block == nullptr) return nullptr;
  size_t size = bytes.size();
  std::memcpy(block, &size, sizeof(size));
  char* data = reinterpret_cast<char*>(block + kBufferHeader);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  data[bytes.size()] = '\0';
  *outLength = bytes.size();
  return data;
}

// Runs before the argument checks, so either pointer may still be null here and every later
// failure leaves the outputs cleared.
void clearOutput(char** out, size_t* outLength) {
  if (out != nullptr) *out = nullptr;
  if (outLength != nullptr) *outLength = 0;
}

// ---- seal and open a value form ----

int sealValue(std::string_view prefix, const unsigned char* key, const char* text, size_t length,
              char** out, size_t* outLength) {
  CRY_Buffer sealed;
  sealed.resize(length + cry::kSealOverhead);
  int result = cry::gcmSeal(key, {prefix}, reinterpret_cast<const unsigned char*>(text), length,
                            sealed.data());
  if (result != CRY_OK) return result;
  std::string value(prefix);
  value += toBase64(sealed.data(), sealed.size());
  *out = newBuffer(value, outLength);
  return *out != nullptr ? CRY_OK : CRY_FAILED;
}

// `value` must already have passed hasPrefix: substr throws when the value is shorter than the
// prefix.
int openValue(std::string_view prefix, const unsigned char* key, std::string_view value,
              char** out, size_t* outLength) {
  CRY_Buffer sealed, plain;
  if (!fromBase64(value.substr(prefix.size()), &sealed)) return CRY_NOT_AUTHENTIC;
  int result = cry::gcmOpen(key, {prefix}, sealed.data(), sealed.size(), &plain);
  if (result != CRY_OK) return result;
  *out = newBuffer(plain.view(), outLength);
  return *out != nullptr ? CRY_OK : CRY_FAILED;
}

bool hasPrefix(const char* text, size_t length, std::string_view prefix) {
  return text != nullptr && length >= prefix.size() &&
         std::memcmp(text, prefix.data(), prefix.size()) == 0;
}

// ---- the key file ----

// Makes every missing directory of `path` with mode 0700.
bool makeDirectories(const std::string& path) {
  // The search starts at 1 to step over a leading "/". For "/a/b" it makes "/a", then "/a/b".
  // EEXIST also covers a plain file in the way, which loadKey's directory open then catches.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

int readKey(int file, unsigned char* key) {
  struct stat info {};
  // The checks use the open descriptor, so they hold for the very file that is read, even if the
  // name is changed meanwhile.
  if (::fstat(file, &info) != 0) return CRY_FAILED;
  // 077 covers all group and other bits: mode 0640 leaves 040 and is refused, while 0400 passes.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0 ||
      info.st_size != static_cast<off_t>(kKeyLength))
    return CRY_KEY_REFUSED;
  size_t got = 0;
  while (got < kKeyLength) {
    ssize_t n = ::read(file, key + got, kKeyLength - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return CRY_KEY_REFUSED;
    got += static_cast<size_t>(n);
  }
  return CRY_OK;
}

fileaccess::OpenOptions noLinks(int directory = AT_FDCWD) {
  fileaccess::OpenOptions options;
  options.followLinks = false;
  options.directory = directory;
  return options;
}

// Reads the key file of `directory`; *missing tells that there is none. A link, FIFO or anything
// but a private regular file in its place is refused, and never waited on.
int openAndReadKey(int directory, unsigned char* key, bool* missing = nullptr) {
  fileaccess::FileDescriptor file;
  int error = fileaccess::openChecked(kCryKeyFileName, fileaccess::Kind::kRegularFile, &file,
                                      noLinks(directory));
  // Only ENOENT counts as missing, so an unreadable or refused key file never leads loadKey to
  // make a new one.
  if (missing != nullptr) *missing = error == ENOENT;
  if (error == 0) return readKey(file.get(), key);
  return error == ELOOP || error == EINVAL || error == EISDIR ? CRY_KEY_REFUSED : CRY_NO_KEY;
}

// A new key file, made whole under a temporary name and linked into place, so no reader ever
// sees a part of it; when another process made one first, that one is used.
int createKey(int directory, unsigned char* key) {
  unsigned char suffix[8];
  if (RAND_bytes(suffix, sizeof(suffix)) != 1) return CRY_FAILED;
  // Six bytes encode to eight characters without "=". A "/" can still occur and would point into a
  // subdirectory, so it is replaced.
  std::string temporary = std::string(kCryKeyFileName) + ".new." + toBase64(suffix, 6);
  for (char& c : temporary)
    if (c == '/') c = '_';
  fileaccess::FileDescriptor file(::openat(directory, temporary.c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                           0600));
  if (file.get() < 0) return CRY_NO_KEY;
  // The umask may have cut the mode given to openat; fchmod sets it exactly. The sync comes before
  // the link so that the final name never stands for unsaved bytes.
  bool written = ::fchmod(file.get(), 0600) == 0 && RAND_bytes(key, kKeyLength) == 1 &&
                 ::write(file.get(), key, kKeyLength) == static_cast<ssize_t>(kKeyLength) &&
                 ::fsync(file.get()) == 0;
  // linkat fails with EEXIST where a rename would replace the file. Replacing another process's
  // key would make values already sealed with it undecryptable.
  int linked = written ? ::linkat(directory, temporary.c_str(), directory, kCryKeyFileName, 0) : -1;
  // Saved here because unlinkat may change errno.
  int linkError = errno;
  ::unlinkat(directory, temporary.c_str(), 0);
  if (!written) return CRY_NO_KEY;
  if (linked != 0) {
    if (linkError != EEXIST) return CRY_NO_KEY;
    // `key` holds this process's unused random bytes at this point; reading the winner's file
    // overwrites them.
    return openAndReadKey(directory, key);
  }
  ::fsync(directory);
  return CRY_OK;
}

int loadKey(bool create, unsigned char* key) {
  const char* setting = std::getenv("KEYFILE_DIR");
  if (setting == nullptr || *setting == '\0') return CRY_NO_KEY;
  // A path ending in "/" makes the system follow a link in its last component, so "/keys/" is cut
  // to "/keys" before the open that refuses links. A lone "/" stays.
  std::string path(setting);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (create && !makeDirectories(path)) return CRY_NO_KEY;
  fileaccess::FileDescriptor directory;
  int error = fileaccess::openChecked(path, fileaccess::Kind::kDirectory, &directory, noLinks());
  if (error != 0) return error == ELOOP || error == ENOTDIR ? CRY_KEY_REFUSED : CRY_NO_KEY;
  bool missing = false;
  int result = openAndReadKey(directory.get(), key, &missing);
  if (!missing || !create) return result;
  return createKey(directory.get(), key);
}

bool isDefaultName(const char* name) {
  return name == nullptr || *name == '\0' || std::strcmp(name, "default") == 0;
}

// The scramble key's derived key; the last one is kept, since a run uses one scramble key.
int deriveScrambleKey(const char* key, size_t keyLength, unsigned char* derived) {
  static std::mutex mutex;
  static std::string lastKey;
  static unsigned char lastDerived[kKeyLength];
  // Held during the derivation too, so threads that want the same key wait and then find it kept.
  std::lock_guard<std::mutex> lock(mutex);
  std::string_view wanted(key, keyLength);
  // An empty lastKey means that nothing is kept yet; scrambleKeyUsable has ruled out empty keys.
  if (!lastKey.empty() && lastKey == wanted) {
    std::memcpy(derived, lastDerived, kKeyLength);
    return CRY_OK;
  }
  // The salt is fixed and not stored in the value, so decryption can derive the same key from the
  // scramble key alone.
  std::string_view salt(kCryScrambledPrefix);
  if (PKCS5_PBKDF2_HMAC(key, static_cast<int>(keyLength),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), kDerivationRounds, EVP_sha256(),
                        kKeyLength, derived) != 1)
    return CRY_FAILED;
  // Wiped before assign, which may move to a larger block and release the old one as it is. The
  // kept pair changes only after a successful derivation.
  if (!lastKey.empty()) OPENSSL_cleanse(lastKey.data(), lastKey.size());
  lastKey.assign(wanted);
  std::memcpy(lastDerived, derived, kKeyLength);
  return CRY_OK;
}

class KeyBytes {
 public:
  // Runs on every return path, so callers need no cleanup of their own when loading or sealing
  // fails.
  ~KeyBytes() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
  unsigned char bytes[kKeyLength] = {};
};

bool scrambleKeyUsable(const char* key, size_t keyLength) {
  return key != nullptr && keyLength > 0 && keyLength <= kMaxScrambleKey;
}

}  // namespace

int CRY_Encrypt(const char* text, size_t length, char** out, size_t* outLength,
                const char* keyName, const char* keyFile) {
  clearOutput(out, outLength);
  if (out == nullptr || outLength == nullptr || (text == nullptr && length > 0) ||
      length > kMaxValue)
    return CRY_FAILED;
  if (!isDefaultName(keyName) || !isDefaultName(keyFile)) return CRY_UNKNOWN_KEY;
  KeyBytes key;
  int result = loadKey(true, key.bytes);
  if (result != CRY_OK) return result;
  return sealValue(kCryKeyFilePrefix, key.bytes, text, length, out, outLength);
}

int CRY_Decrypt(const char* text, size_t length, char** out, size_t* outLength) {
  clearOutput(out, outLength);
  if (out == nullptr || outLength == nullptr) return CRY_FAILED;
  if (!hasPrefix(text, length, kCryKeyFilePrefix)) return CRY_BAD_FORM;
  // Base64 grows data by a third, so the largest accepted text, 1048576 bytes, becomes about 1.4
  // million characters, well below this limit of 2097152.
  if (length > kMaxValue * 2) return CRY_NOT_AUTHENTIC;
  KeyBytes key;
  int result = loadKey(false, key.bytes);
  if (result != CRY_OK) return result;
  return openValue(kCryKeyFilePrefix, key.bytes, {text, length}, out, outLength);
}

int CRY_Encrypt2(const char* text, size_t length, char** out, size_t* outLength,
                 const char* algorithm, const char* key, size_t keyLength) {
  clearOutput(out, outLength);
  if (out == nullptr || outLength == nullptr || (text == nullptr && length > 0) ||
      length > kMaxValue)
    return CRY_FAILED;
  if (algorithm == nullptr || std::strcmp(algorithm, "DES") != 0) return CRY_UNKNOWN_ALGORITHM;
  if (!scrambleKeyUsable(key, keyLength)) return CRY_BAD_KEY;
  KeyBytes derived;
  int result = deriveScrambleKey(key, keyLength, derived.bytes);
  if (result != CRY_OK) return result;
  return sealValue(kCryScrambledPrefix, derived.bytes, text, length, out, outLength);
}

int CRY_Decrypt2(const char* text, size_t length, char** out, size_t* outLength, const char* key,
                 size_t keyLength) {
  clearOutput(out, outLength);
  if (out == nullptr || outLength == nullptr) return CRY_FAILED;
  if (!hasPrefix(text, length, kCryScrambledPrefix)) return CRY_BAD_FORM;
  if (!scrambleKeyUsable(key, keyLength)) return CRY_BAD_KEY;
  if (length > kMaxValue * 2) return CRY_NOT_AUTHENTIC;
  KeyBytes derived;
  int result = deriveScrambleKey(key, keyLength, derived.bytes);
  if (result != CRY_OK) return result;
  return openValue(kCryScrambledPrefix, derived.bytes, {text, length}, out, outLength);
}

void CRY_Free(char* buffer) {
  if (buffer == nullptr) return;
  unsigned char* block = reinterpret_cast<unsigned char*>(buffer) - kBufferHeader;
  size_t size = 0;
  std::memcpy(&size, block, sizeof(size));
  // Uses the stored size and not strlen, so text with zero bytes inside is overwritten to its end.
  OPENSSL_cleanse(block, kBufferHeader + size + 1);
  std::free(block);
}

bool CRY_IsProtectedValue(const char* text, size_t length) {
  return hasPrefix(text, length, kCryKeyFilePrefix) ||
         hasPrefix(text, length, kCryScrambledPrefix);
}
