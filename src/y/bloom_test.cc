/*
 * Checks the hash, sizing and probing of the Bloom filter, and also the checksum and zstd helpers.
 * The filter cases pin exact lengths and probe counts, because filters are stored in table files,
 * and require that a key put in is always found. The inputs are fixed strings, so even the
 * false-positive count is the same on each run. The checksum and zstd cases pair a round trip with
 * a damaged input that must be refused.
 */
#include "y/bloom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y/checksum_verify.h"
#include "y/error.h"
#include "y/zstd.h"

namespace vallow::y {
namespace {

TEST(BloomTest, HashKnownValues) {
  // No word and no tail is mixed in, and a length of 0 leaves the seed unchanged.
  EXPECT_EQ(Hash(""), 0xBC9F1D34u);
  // Every tail length goes through its own branch; different inputs differ.
  std::vector<uint32_t> seen;
  for (std::string s : {"a", "ab", "abc", "abcd", "abcde", "abcdefgh"}) {
    uint32_t h = Hash(s);
    for (uint32_t o : seen) EXPECT_NE(o, h) << s;
    seen.push_back(h);
  }
  // Hand-computed from the definition for "a": h = seed ^ m; h += 'a';
  // h *= m; h ^= h >> 24.
  uint32_t h = 0xBC9F1D34u ^ 0xC6A4A793u;
  h += 'a';
  h *= 0xC6A4A793u;
  h ^= h >> 24;
  EXPECT_EQ(Hash("a"), h);
}

TEST(BloomTest, BitsPerKey) {
  struct Case {
    double fp;
    int want;
  };
  // The wanted values are log2(1 / fp) rounded up: 6.64, 9.97, 4.32 and 3.32.
  for (const Case& c : std::vector<Case>{{0.01, 7}, {0.001, 10}, {0.05, 5}, {0.1, 4}}) {
    EXPECT_EQ(BloomBitsPerKey(1000, c.fp), c.want) << c.fp;
  }
}

TEST(BloomTest, FilterSizingAndProbes) {
  struct Case {
    size_t keys;
    int bits_per_key;
    size_t want_len;
    int want_k;
  };
  // Three keys fall under the 64-bit minimum, giving 8 bytes plus the probe count. 100 keys at 10
  // bits make 1000 bits, so 125 + 1 bytes, with 6.9 cut to 6 probes. At 100 bits per key, 69
  // probes are capped to 30.
  for (const Case& c : std::vector<Case>{{3, 7, 9, 4},
                                         {3, 0, 9, 1},
                                         {3, 1, 9, 1},
                                         {3, -5, 9, 1},
                                         {100, 10, 126, 6},
                                         {10, 100, 126, 30}}) {
    std::vector<uint32_t> hashes;
    for (size_t i = 0; i < c.keys; ++i) hashes.push_back(Hash("key" + std::to_string(i)));
    std::string f = NewFilter(hashes, c.bits_per_key);
    EXPECT_EQ(f.size(), c.want_len) << c.keys << "/" << c.bits_per_key;
    EXPECT_EQ(static_cast<int>(static_cast<unsigned char>(f.back())), c.want_k);
    for (uint32_t h : hashes) EXPECT_TRUE(MayContain(f, h));
  }
}

TEST(BloomTest, FalsePositiveRateAndReservedEncodings) {
  std::vector<uint32_t> hashes;
  for (int i = 0; i < 10000; ++i) hashes.push_back(Hash("present" + std::to_string(i)));
  std::string f = NewFilter(hashes, BloomBitsPerKey(10000, 0.01));
  for (uint32_t h : hashes) ASSERT_TRUE(MayContain(f, h));
  int fp = 0;
  for (int i = 0; i < 10000; ++i) fp += MayContain(f, Hash("absent" + std::to_string(i)));
  // 7 bits per key with 4 probes: about 3.6% in theory.
  EXPECT_LT(fp, 500);

  EXPECT_FALSE(MayContain("", 1));
  // A single byte would be a probe count without a bit array.
  EXPECT_FALSE(MayContain(std::string(1, '\x01'), 1));
  std::string reserved(9, '\0');
  // The bit array is all zero, so a normal probe would fail; the match can come only from the
  // reserved count.
  reserved.back() = 31;
  EXPECT_TRUE(MayContain(reserved, 12345));
}

TEST(ChecksumVerifyTest, AlgorithmsAndMismatch) {
  std::string data = "some block bytes";
  for (int algo : {kChecksumCrc32c, kChecksumXXHash64}) {
    uint64_t sum = CalculateChecksum(data, algo);
    EXPECT_TRUE(VerifyChecksum(data, algo, sum).ok());
    Status s = VerifyChecksum(data, algo, sum + 1);
    EXPECT_TRUE(s.Is(ErrChecksumMismatch));
    EXPECT_EQ(s.message(),
              fmt::format("actual: {}, expected: {} error: checksum mismatch", sum, sum + 1));
  }
  // An unknown algorithm is reported as a mismatch even with an expected sum of 0.
  EXPECT_TRUE(VerifyChecksum(data, 7, 0).Is(ErrChecksumMismatch));
}

TEST(ZstdTest, RoundTripAndDamage) {
  std::string src;
  for (int i = 0; i < 5000; ++i) src += "entry" + std::to_string(i % 97);
  std::string buf(ZSTDCompressBound(src.size()), '\0');
  auto n = ZSTDCompress(buf.data(), buf.size(), src, 1);
  ASSERT_TRUE(n.ok());
  // Cut to the compressed length, since the calls below take the whole string as their input.
  buf.resize(*n);
  EXPECT_EQ(ZSTDContentSize(buf), static_cast<long long>(src.size()));
  std::string out(src.size(), '\0');
  auto m = ZSTDDecompress(out.data(), out.size(), buf);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(out.substr(0, *m), src);
  EXPECT_FALSE(ZSTDDecompress(out.data(), 10, buf).ok());  // does not fit
  std::string bad = buf;
  bad[bad.size() / 2] ^= 0x55;
  // Dropping the last 3 bytes leaves the frame incomplete, on top of the altered byte in the
  // middle.
  bad.resize(bad.size() - 3);
  EXPECT_FALSE(ZSTDDecompress(out.data(), out.size(), bad).ok());
  EXPECT_EQ(ZSTDCompressBound(0), 64u);
  // The margin at this size is a 256th of the input: 1048576 / 256 = 4096.
  EXPECT_EQ(ZSTDCompressBound(1 << 20), (1u << 20) + (1u << 12));
}

}  // namespace
}  // namespace vallow::y
