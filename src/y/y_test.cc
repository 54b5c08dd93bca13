/*
 * Checks the key, value, varint, checksum and error helpers, largely against literal bytes and
 * strings, so a changed key layout or message fails here even when writer and reader still agree
 * with each other. Round trips and a comparison of two checksum routines cover inputs that have no
 * literal. The tests share no state and need no order; the death tests run their statements in a
 * child process, because the tested calls end it.
 */
#include "y/y.h"

#include <gtest/gtest.h>

#include <string>

#include "y/checksum.h"
#include "y/coding.h"
#include "y/error.h"
#include "y/key.h"
#include "y/value.h"

namespace vallow::y {
namespace {

using namespace std::chrono_literals;

// The eight-byte suffix is the bitwise complement of the timestamp, high byte first: 0 gives eight
// ff bytes and 1 ends in fe. A larger timestamp therefore has smaller suffix bytes.
TEST(KeyTest, KeyWithTsLayout) {
  EXPECT_EQ(KeyWithTs("a", 0), std::string("a\xff\xff\xff\xff\xff\xff\xff\xff", 9));
  EXPECT_EQ(KeyWithTs("a", 1), std::string("a\xff\xff\xff\xff\xff\xff\xff\xfe", 9));
  EXPECT_EQ(ParseTs(KeyWithTs("a", 0)), 0u);
  EXPECT_EQ(ParseTs(KeyWithTs("abc", 12345)), 12345u);
  EXPECT_EQ(ParseTs(KeyWithTs("", 7)), 0u);  // 8 bytes or fewer: 0
  EXPECT_EQ(ParseTs("short"), 0u);
  EXPECT_EQ(ParseKey(KeyWithTs("abc", 9)), "abc");
  EXPECT_EQ(ParseKey(""), "");
}

TEST(KeyTest, CompareAndSameKey) {
  struct Case {
    std::string a, b;
    int sign;
  };
  // The second case rules out comparing the whole strings bytewise: the ff that starts the suffix
  // of "a" would then sort after the "b" of "ab".
  const Case cases[] = {
      {KeyWithTs("a", 5), KeyWithTs("a", 3), -1},   // newer first
      {KeyWithTs("a", 5), KeyWithTs("ab", 9), -1},  // user key decides first
      {KeyWithTs("b", 1), KeyWithTs("a", 9), 1},   {KeyWithTs("a", 4), KeyWithTs("a", 4), 0},
      {KeyWithTs("", 4), KeyWithTs("a", 4), -1},
  };
  for (const auto& c : cases) {
    int r = CompareKeys(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so its magnitude does not matter.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << ParseKey(c.a) << " vs " << ParseKey(c.b);
  }
  EXPECT_TRUE(SameKey(KeyWithTs("k", 1), KeyWithTs("k", 2)));
  EXPECT_FALSE(SameKey(KeyWithTs("k", 1), KeyWithTs("kk", 1)));
  EXPECT_FALSE(SameKey(KeyWithTs("k", 1), KeyWithTs("j", 1)));
}

TEST(ValueStructTest, EncodeDecode) {
  struct Case {
    uint64_t expires;
    std::string value;
    size_t size;
  };
  // The size is two meta bytes, the expiry as a varint and the value: 300 needs two varint bytes,
  // so 2 + 2 + 0 = 4, and ~0 needs ten, so 2 + 10 + 1 = 13.
  const Case cases[] = {{0, "", 3}, {300, "", 4}, {127, "xyz", 6}, {~0ull, "v", 13}};
  for (const auto& c : cases) {
    ValueStruct v{
        .Meta = 0x42, .UserMeta = 7, .ExpiresAt = c.expires, .Value = c.value, .Version = 0};
    EXPECT_EQ(v.EncodedSize(), c.size);
    std::string buf(v.EncodedSize(), '\0');
    EXPECT_EQ(v.Encode(buf.data(), buf.size()), c.size);
    std::string appended;
    v.EncodeTo(&appended);
    EXPECT_EQ(buf, appended);
    ValueStruct d;
    // The version is not part of the encoding; a stale 99 shows that Decode resets it to 0.
    d.Version = 99;
    d.Decode(buf);
    EXPECT_EQ(d.Meta, 0x42);
    EXPECT_EQ(d.UserMeta, 7);
    EXPECT_EQ(d.ExpiresAt, c.expires);
    EXPECT_EQ(d.Value, c.value);
    EXPECT_EQ(d.Version, 0u);
  }
  ValueStruct v;
  v.ExpiresAt = 300;
  std::string buf;
  v.EncodeTo(&buf);
  // 300 is 2 * 128 + 44: the low seven bits with the continuation bit give ac, then comes 02. The
  // explicit length keeps the leading zero bytes in the string.
  EXPECT_EQ(buf, std::string("\0\0\xac\x02", 4));
}

// The inputs end before both meta bytes are present or, with 80 as the last byte, in the middle of
// the expiry varint.
TEST(ValueStructTest, DecodeShortInputIsSafe) {
  for (std::string b : {std::string(), std::string("\x01"), std::string("\x01\x02\x80", 3)}) {
    ValueStruct d;
    d.Decode(b);
    EXPECT_TRUE(d.Value.empty());
    EXPECT_EQ(d.ExpiresAt, 0u);
  }
}

TEST(ErrorTest, WrapFormats) {
  Status base = Status::IOError("disk full");
  EXPECT_TRUE(Wrap(Status(), "ctx").ok());
  EXPECT_EQ(Wrap(base, "while writing").message(), "while writing err: disk full");
  EXPECT_EQ(Wrapf(base, "file {} at {}", "a.sst", 7).message(), "file a.sst at 7 error: disk full");
  EXPECT_TRUE(Wrapf(Status(), "x {}", 1).ok());
  EXPECT_TRUE(Wrap(ErrEOF, "reading").Is(ErrEOF));
  EXPECT_FALSE(Wrap(base, "reading").Is(ErrEOF));
  EXPECT_EQ(ErrChecksumMismatch.message(), "checksum mismatch");
  EXPECT_EQ(ErrEOF.message(), "ErrEOF: End of file");
  // The code survives any number of wraps: callers act on it, not on text.
  EXPECT_TRUE(Wrapf(Wrap(base, "a"), "b").IsIOError());
  EXPECT_TRUE(Wrap(ErrChecksumMismatch, "block").IsCorruption());
  EXPECT_EQ(WrapPath(base, "Unable to open.", "/d").message(),
            "Unable to open.. Path=/d. Error=disk full");
  EXPECT_TRUE(WrapPath(base, "x", "/d").IsIOError());
  // Unlike Wrap, WrapPath makes an error even from an ok cause, taking its code from the last
  // argument.
  Status no_cause = WrapPath(Status(), "Duplicate.", "/d", Code::kCorruption);
  EXPECT_EQ(no_cause.message(), "Duplicate.. Path=/d. Error=<nil>");
  EXPECT_TRUE(no_cause.IsCorruption());
}

TEST(ErrorTest, CombineErrors) {
  Status a = Status::Internal("a"), b = Status::Internal("b");
  EXPECT_TRUE(CombineErrors(Status(), Status()).ok());
  EXPECT_EQ(CombineErrors(a, Status()).message(), "a");
  EXPECT_EQ(CombineErrors(Status(), b).message(), "b");
  EXPECT_EQ(CombineErrors(a, b).message(), "a; b");
  // When both are errors, the first one decides the code.
  EXPECT_TRUE(CombineErrors(Status::IOError("x"), Status::Corruption("y")).IsIOError());
}

TEST(ErrorDeathTest, ChecksEndTheProcess) {
  // The last argument is a pattern searched for in the child's stderr, so it need not be the whole
  // output.
  EXPECT_EXIT(AssertTrue(false), testing::ExitedWithCode(1), "Assert failed");
  EXPECT_EXIT(Check(Status::Internal("boom")), testing::ExitedWithCode(1), " err: boom");
  EXPECT_EXIT(AssertTruef(false, "bad {}", 3), testing::ExitedWithCode(1), "bad 3");
}

TEST(FixedDurationTest, Formats) {
  EXPECT_EQ(FixedDuration(7s), "07s");
  EXPECT_EQ(FixedDuration(127s), "02m07s");
  EXPECT_EQ(FixedDuration(26h + 2min + 7s), "26h02m07s");
  EXPECT_EQ(FixedDuration(0s), "00s");
  EXPECT_EQ(FixedDuration(1h), "01h00m00s");
  EXPECT_EQ(FixedDuration(999ms), "00s");
}

TEST(SliceTest, ResizeReusesOrGrows) {
  Slice s;
  char* p = s.Resize(16);
  EXPECT_EQ(p[15], '\0');
  p[0] = 'x';
  EXPECT_EQ(s.Resize(8), p);  // fits: same storage
  EXPECT_EQ(s.Resize(8)[0], 'x');
  std::string dst = "long previous contents";
  EXPECT_EQ(SafeCopy(&dst, "ab"), "ab");
}

TEST(ChecksumTest, KnownVectorsAndPathsAgree) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(""), 0u);
  EXPECT_EQ(CastagnoliCrcTable()[1], 0xF26B8303u);
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 31 + 7));
  // The lengths include 0 and both sides of 8, where code that works in eight-byte words changes
  // between whole words and leftover bytes.
  for (size_t n : {0, 1, 7, 8, 9, 63, 64, 999, 1000}) {
    auto part = std::string_view(data).substr(0, n);
    EXPECT_EQ(Crc32cExtend(0, part.data(), n), Crc32cExtendPortable(0, part.data(), n)) << n;
    // Extending in two steps equals one step.
    uint32_t a = Crc32cExtend(0, part.data(), n / 3);
    // For n = 8 the split is 2 and 6 bytes, so the second step starts at an offset that is not a
    // multiple of eight.
    EXPECT_EQ(Crc32cExtend(a, part.data() + n / 3, n - n / 3), Crc32c(part));
  }
  EXPECT_EQ(XXHash64(""), 0xEF46DB3751D8E999ull);
}

TEST(CodingTest, VarintRoundTripAndBadInput) {
  // 127 is the last value that fits one byte, 128 the first that needs two.
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 1ull << 35, ~0ull}) {
    std::string b;
    AppendUvarint(&b, v);
    EXPECT_EQ(static_cast<int>(b.size()), VarintLength(v));
    uint64_t got = 0;
    EXPECT_EQ(GetUvarint(b, &got), static_cast<int>(b.size()));
    EXPECT_EQ(got, v);
    // Without its last byte the input ends on a set continuation bit, which must give 0 rather
    // than a partial value.
    if (b.size() > 1) {
      EXPECT_EQ(GetUvarint(b.substr(0, b.size() - 1), &got), 0);
    }
  }
  uint64_t got;
  // A 64-bit value takes at most ten bytes.
  EXPECT_EQ(GetUvarint(std::string(11, '\xff'), &got), 0);  // overflow
}

}  // namespace
}  // namespace vallow::y
