#include "y/encrypt.h"

#include <gtest/gtest.h>

#include <string>

namespace vallow::y {
namespace {

std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The counter-mode vectors of NIST SP 800-38A (first block of F.5.1, F.5.3,
// F.5.5): the key length picks the AES variant.
TEST(EncryptTest, KnownVectors) {
  const std::string iv = Unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::string plain = Unhex("6bc1bee22e409f96e93d7e117393172a");
  struct Case {
    const char* key;
    const char* cipher;
  };
  const Case cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "874d6191b620e3261bef6864990db6ce"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "1abc932417521ca24f2b0459fe7e6e0b"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228"},
  };
  for (const Case& c : cases) {
    std::string key = Unhex(c.key);
    // A previous call under the same key that ends mid-block, with another
    // IV, must not leak its counter into the next call.
    ASSERT_TRUE(XORBlockAllocate("thirteen byte", key, std::string(16, '\x01')).ok());
    auto got = XORBlockAllocate(plain, key, iv);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, Unhex(c.cipher)) << key.size();
    auto back = XORBlockAllocate(*got, key, iv);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, plain);
  }
}

TEST(EncryptTest, InPlaceStreamAndAllocateAgree) {
  std::string key(32, 'k');
  auto iv = GenerateIV();
  ASSERT_TRUE(iv.ok());
  ASSERT_EQ(iv->size(), kIVSize);
  // Longer than one internal chunk, and not a multiple of the block size.
  std::string src((1 << 20) * 2 + 13, '\0');
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i * 31);

  auto whole = XORBlockAllocate(src, key, *iv);
  ASSERT_TRUE(whole.ok());
  std::string inplace = src;
  ASSERT_TRUE(XORBlock(inplace.data(), inplace, key, *iv).ok());
  EXPECT_EQ(inplace, *whole);
  std::string w = "prefix";
  ASSERT_TRUE(XORBlockStream(&w, src, key, *iv).ok());
  EXPECT_EQ(w, "prefix" + *whole);
  // A block from the middle deciphers alone once the counter is advanced:
  // block 65536 (byte 1 MiB) has counter iv + 65536.
  std::string iv2 = *iv;
  unsigned carry = 1;  // add 0x10000 to the big-endian counter
  for (int i = 13; i >= 0 && carry; --i) {
    unsigned v = static_cast<unsigned char>(iv2[i]) + carry;
    iv2[i] = static_cast<char>(v);
    carry = v >> 8;
  }
  auto mid = XORBlockAllocate(whole->substr(1 << 20, 16), key, iv2);
  ASSERT_TRUE(mid.ok());
  EXPECT_EQ(*mid, src.substr(1 << 20, 16));
}

TEST(EncryptTest, BadKeyOrIV) {
  std::string iv(16, '\0');
  for (size_t len : {0, 1, 15, 20, 33}) {
    std::string key(len, 'k');
    auto r = XORBlockAllocate("data", key, iv);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "crypto/aes: invalid key size " + std::to_string(len));
    std::string w = "keep";
    Status s = XORBlockStream(&w, "data", key, iv);
    EXPECT_EQ(s.message().rfind("XORBlockStream err: crypto/aes", 0), 0u) << s;
    EXPECT_EQ(w, "keep");
  }
  EXPECT_FALSE(XORBlockAllocate("data", std::string(16, 'k'), "short").ok());
  // Empty input is fine.
  auto e = XORBlockAllocate("", std::string(16, 'k'), iv);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->empty());
}

TEST(EncryptTest, RandomIVsDiffer) {
  auto a = GenerateIV();
  auto b = GenerateIV();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace vallow::y
