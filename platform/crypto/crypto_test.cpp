/*
 * Tests the binary encryption calls with one fixed key: round trips, texts that must be refused,
 * and bad arguments. The refusal tests also check that the output buffer ends up empty.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(Crypto, RoundTripWithFreshNonceEachTime) {
  // The literal is split before 3661 because a hex escape takes in every hex digit that follows
  // it.
  std::string plain = "https://\x07host\x07" "3661\x07user\x07pass<word>";
  CRY_Buffer first, second, back;
  ASSERT_EQ(CRY_Encrypt2(plain.data(), plain.size(), &first, "AES256", kKey, 32, "h/u"), CRY_OK);
  ASSERT_EQ(CRY_Encrypt2(plain.data(), plain.size(), &second, "AES256", kKey, 32, "h/u"), CRY_OK);
  EXPECT_NE(first.view(), second.view());
  EXPECT_EQ(first.view().find("user"), std::string::npos);
  ASSERT_EQ(CRY_Decrypt2(first.data(), first.size(), &back, kKey, 32, "h/u"), CRY_OK);
  EXPECT_EQ(back.view(), plain);
  CRY_Buffer empty;
  // An empty text still yields header, nonce and tag, 34 bytes, so its decryption is authenticated
  // too.
  ASSERT_EQ(CRY_Encrypt2("", 0, &first, "AES256", kKey, 32, ""), CRY_OK);
  ASSERT_EQ(CRY_Decrypt2(first.data(), first.size(), &empty, kKey, 32, ""), CRY_OK);
  EXPECT_EQ(empty.size(), 0u);
}

TEST(Crypto, RefusesWhatWasNotMadeWithThisKeyAndContext) {
  std::string plain = "secret text";
  CRY_Buffer cipher, back;
  ASSERT_EQ(CRY_Encrypt2(plain.data(), plain.size(), &cipher, "AES256", kKey, 32, "host/user"),
            CRY_OK);
  std::string good(cipher.view());
  unsigned char otherKey[32] = {};
  struct Case {
    const char* what;
    std::string data;
    const unsigned char* key;
    const char* associated;
  } cases[] = {
      {"another key", good, otherKey, "host/user"},
      {"another user", good, kKey, "host/other"},
      {"flipped body bit", good, kKey, "host/user"},
      {"flipped cipher byte", good, kKey, "host/user"},
      {"truncated", good.substr(0, good.size() - 1), kKey, "host/user"},
      {"header only", good.substr(0, 6), kKey, "host/user"},
      {"empty", "", kKey, "host/user"},
      {"foreign", std::string(64, 'x'), kKey, "host/user"},
  };
  // Bytes 0 to 5 are the header and 6 to 17 the nonce, so byte 20 is the third encrypted byte.
  cases[2].data[20] ^= 1;
  // No cipher has id 2, so this case ends in CRY_UNKNOWN_ALGORITHM. That is why the loop expects
  // only "not CRY_OK" instead of one code.
  cases[3].data[5] = 2;
  for (const Case& c : cases) {
    EXPECT_NE(CRY_Decrypt2(c.data.data(), c.data.size(), &back, c.key, 32, c.associated), CRY_OK)
        << c.what;
    EXPECT_EQ(back.size(), 0u) << c.what;
  }
}

TEST(Crypto, RefusesUnknownCipherAndShortKey) {
  CRY_Buffer cipher;
  EXPECT_EQ(CRY_Encrypt2("a", 1, &cipher, "DES", kKey, 32, ""), CRY_UNKNOWN_ALGORITHM);
  // The name matches here, so the 16-byte key is what fails: AES256 needs exactly 32.
  EXPECT_EQ(CRY_Encrypt2("a", 1, &cipher, "AES256", kKey, 16, ""), CRY_BAD_KEY);
  EXPECT_EQ(cipher.size(), 0u);
}

}  // namespace
