/*
 * Checks SuperFlag from the outside: option strings go in through the parser, and the getters,
 * String() and the error messages are compared with literal expectations. A small helper turns
 * text into a flag, and the tests build on it, going from syntax to merging with defaults, then to
 * typed values, durations and paths. The typed tests are table-driven, with an empty optional
 * standing for "must fail", so accepted and refused inputs sit side by side. Error texts are
 * compared whole, which makes their wording, final newline and key order part of what a change
 * must preserve.
 */
#include "z/flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

namespace vallow::z {
namespace {

using namespace std::chrono_literals;

// A parse failure is recorded without stopping the test, and an empty flag is returned so the
// caller still has an object to use. Later mismatches in the same test may then be mere
// consequences: getters on that empty flag read an absent key as zero.
SuperFlag Parse(std::string_view text) {
  auto f = SuperFlag::NewSuperFlag(text);
  EXPECT_TRUE(f.ok()) << f.status();
  return f.ok() ? *f : SuperFlag();
}

TEST(SuperFlagTest, Syntax) {
  // Blanks around items, keys and values; empty items; "_" as "-"; case.
  SuperFlag f = Parse("  A_B = 1 ; ;c=2;");
  EXPECT_EQ(f.String(), "a-b=1; c=2");
  EXPECT_TRUE(f.Has("A-b"));
  EXPECT_TRUE(f.Has("a_B"));
  EXPECT_FALSE(f.Has("b"));

  EXPECT_EQ(Parse("x=1; x=2").GetString("x"), "2");  // the later item wins
  EXPECT_EQ(Parse("x=a=b").GetString("x"), "a=b");   // split at the first "="
  EXPECT_EQ(Parse("").String(), "");

  // The message quotes both the offending item and the whole input, so with a single bad item the
  // two are the same text. The second input puts a good item first to tell them apart.
  auto bad = SuperFlag::NewSuperFlag("a");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status().IsInvalidArgument());
  EXPECT_EQ(bad.status().message(), "superflag: missing value for 'a' in flag: a");
  bad = SuperFlag::NewSuperFlag("x=1; flag");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "superflag: missing value for 'flag' in flag: x=1; flag");

  // An empty value reads as zero in every getter.
  SuperFlag e = Parse("a=");
  EXPECT_TRUE(e.Has("a"));
  EXPECT_EQ(*e.GetInt64("a"), 0);
  EXPECT_EQ(*e.GetUint32("a"), 0u);
  EXPECT_EQ(*e.GetBool("a"), false);
  EXPECT_EQ(*e.GetFloat64("a"), 0.0);
  EXPECT_EQ(*e.GetDuration("a"), 0ns);
  EXPECT_EQ(*e.GetPath("a"), "");
  // So does an absent key.
  EXPECT_EQ(*e.GetInt64("missing"), 0);
}

TEST(SuperFlagTest, MergeAndCheckDefault) {
  // "B=" is stored under "b" with an empty value. The merge must decide by presence of the key
  // rather than by emptiness, otherwise the default 2 would replace it.
  SuperFlag f = Parse("a=5; B=");
  ASSERT_TRUE(f.MergeAndCheckDefault("a=1; b=2; c=3").ok());
  EXPECT_EQ(f.String(), "a=5; b=; c=3");  // the flag's values win, even empty ones

  // Two unknown keys show that they are reported together, in normalised form: "y_z" comes back as
  // "y-z". The known key "a" stays out of the invalid list.
  SuperFlag bad = Parse("a=5; x=1; y_z=2");
  Status s = bad.MergeAndCheckDefault("a=1; b=2");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.IsInvalidArgument());
  EXPECT_EQ(s.message(), "superflag: found invalid options: x=1; y-z=2.\nvalid options: a=1; b=2");
  EXPECT_EQ(bad.String(), "a=5; x=1; y-z=2");  // unchanged

  // The defaults go through the same syntax rules, so a malformed defaults string fails the merge
  // even though the flag's own key is valid.
  SuperFlag g = Parse("a=1");
  EXPECT_FALSE(g.MergeAndCheckDefault("a=1; oops").ok());
}

TEST(SuperFlagTest, TypedGetters) {
  // One input is read by three getters, each with its own expected outcome, because the same text
  // can fit one type and not another.
  struct Case {
    std::string value;
    std::optional<int64_t> i64;  // nullopt: an error
    std::optional<uint64_t> u64;
    std::optional<uint32_t> u32;
  };
  // The large values sit on both sides of a limit: 4294967295 is the last to fit 32 bits,
  // 4294967296 the first that does not. The unsigned getters refuse a sign outright, so "+7" fails
  // there although 7 would fit. "08" fails because its leading zero selects base 8, which has no
  // digit 8. An underscore may follow a prefix, as in "0x_ff", but may not lead, trail or be
  // doubled.
  const std::vector<Case> cases = {
      {"0", 0, 0, 0},
      {"42", 42, 42, 42},
      {"0x10", 16, 16, 16},
      {"0X1f", 31, 31, 31},
      {"0o17", 15, 15, 15},
      {"017", 15, 15, 15},
      {"0b101", 5, 5, 5},
      {"1_000_000", 1000000, 1000000, 1000000},
      {"0x_ff", 255, 255, 255},
      {"-7", -7, std::nullopt, std::nullopt},
      {"+7", 7, std::nullopt, std::nullopt},
      {"4294967295", 4294967295, 4294967295u, 4294967295u},
      {"4294967296", 4294967296, 4294967296u, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, std::nullopt},
      {"08", std::nullopt, std::nullopt, std::nullopt},
      {"0x", std::nullopt, std::nullopt, std::nullopt},
      {"1__0", std::nullopt, std::nullopt, std::nullopt},
      {"_1", std::nullopt, std::nullopt, std::nullopt},
      {"1_", std::nullopt, std::nullopt, std::nullopt},
      {"12ab", std::nullopt, std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is pasted into the option string, so a table entry must not contain ";" or rely on
    // outer blanks, which the parser would consume.
    SuperFlag f = Parse("n=" + c.value);
    auto i = f.GetInt64("n");
    auto u = f.GetUint64("n");
    auto w = f.GetUint32("n");
    // Success is asserted before any result is dereferenced. A failed ASSERT leaves the whole test
    // function, so the remaining rows and the checks after the loop do not run; the trace above
    // names the value at fault.
    ASSERT_EQ(i.ok(), c.i64.has_value()) << i.status();
    ASSERT_EQ(u.ok(), c.u64.has_value()) << u.status();
    ASSERT_EQ(w.ok(), c.u32.has_value()) << w.status();
    if (c.i64) {
      EXPECT_EQ(*i, *c.i64);
    }
    if (c.u64) {
      EXPECT_EQ(*u, *c.u64);
    }
    if (c.u32) {
      EXPECT_EQ(*w, *c.u32);
    }
  }
  // "n" is written first but the expected text lists "m" first, since the options are printed in
  // key order rather than input order.
  auto err = Parse("n=1e3; m=x").GetInt64("n");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.status().IsInvalidArgument());
  EXPECT_EQ(err.status().message(),
            "Unable to parse 1e3 as int64 for key: n. Options: m=x; n=1e3\n");
  EXPECT_EQ(Parse("n=-1").GetUint32("n").status().message(),
            "Unable to parse -1 as uint32 for key: n. Options: n=-1\n");

  struct BoolCase {
    std::string value;
    std::optional<bool> want;
  };
  for (const auto& c : std::vector<BoolCase>{{"1", true},
                                             {"t", true},
                                             {"T", true},
                                             {"TRUE", true},
                                             {"true", true},
                                             {"True", true},
                                             {"0", false},
                                             {"f", false},
                                             {"F", false},
                                             {"FALSE", false},
                                             {"false", false},
                                             {"False", false},
                                             {"yes", std::nullopt},
                                             {"tRUE", std::nullopt},
                                             {"2", std::nullopt}}) {
    SCOPED_TRACE(c.value);
    auto b = Parse("b=" + c.value).GetBool("b");
    ASSERT_EQ(b.ok(), c.want.has_value());
    // This asks whether a value is expected, not whether it is true, so the rows that want false
    // are compared as well.
    if (c.want) {
      EXPECT_EQ(*b, *c.want);
    }
  }
  EXPECT_EQ(Parse("b=yes").GetBool("b").status().message(),
            "Unable to parse yes as bool for key: b. Options: b=yes\n");

  struct FloatCase {
    std::string value;
    std::optional<double> want;
  };
  // "1e400" is well formed but beyond the range of a double (about 1.8e308), so it covers
  // overflow, while "1.5x" covers trailing text after a valid number.
  for (const auto& c : std::vector<FloatCase>{{"0.01", 0.01},
                                              {"1e3", 1000.0},
                                              {"-2.5E-1", -0.25},
                                              {".5", 0.5},
                                              {"1e400", std::nullopt},
                                              {"1.5x", std::nullopt},
                                              {"abc", std::nullopt}}) {
    SCOPED_TRACE(c.value);
    auto v = Parse("v=" + c.value).GetFloat64("v");
    ASSERT_EQ(v.ok(), c.want.has_value()) << v.status();
    if (c.want) {
      EXPECT_DOUBLE_EQ(*v, *c.want);
    }
  }
  EXPECT_EQ(Parse("v=abc").GetFloat64("v").status().message(),
            "Unable to parse abc as float64 for key: v. Options: v=abc\n");
}

TEST(SuperFlagTest, Durations) {
  struct Case {
    std::string value;
    std::optional<std::chrono::nanoseconds> want;
  };
  // A "d" in the value selects the day form: "2d" leaves 2, giving 48h, and "xd" leaves "x", which
  // is no integer. Nanoseconds in 64 bits reach about 2562047.8 hours, so 2562047h is the largest
  // whole number of hours that fits; the two long values overflow, one through each form. The
  // bytes C2 B5 are the micro sign in UTF-8.
  const std::vector<Case> cases = {
      {"2d", 48h},
      {"0d", 0ns},
      {"90s", 90s},
      {"1h30m", 90min},
      {"300ms", 300ms},
      {"1.5s", 1500ms},
      {"2us", 2us},
      {"2\xC2\xB5s", 2us},
      {"-1m", -1min},
      {"0", 0ns},
      {"2562047h", 2562047h},
      {"abc", std::nullopt},
      {"5", std::nullopt},  // a number without a unit
      {"1x", std::nullopt},
      {"xd", std::nullopt},
      {"99999999999d", std::nullopt},
      {"9999999999h", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto d = Parse("d=" + c.value).GetDuration("d");
    ASSERT_EQ(d.ok(), c.want.has_value()) << d.status();
    if (c.want) {
      EXPECT_EQ(*d, *c.want);
    }
  }
  EXPECT_EQ(Parse("t=abc").GetDuration("t").status().message(),
            "Unable to parse abc as duration for key: t. Options: t=abc\n");
}

TEST(SuperFlagTest, Paths) {
  // The expectations are built from HOME, so the test needs it set and stops here when it is not.
  const char* home = ::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // Relative values are resolved against the working directory, so the expected paths are built
  // from it at run time.
  const std::string cwd = std::filesystem::current_path().string();
  SuperFlag f = Parse("a=~; b=~/data/x/; c=/abs/./y/../z; d=rel/p; e=~user");
  EXPECT_EQ(*f.GetPath("a"), std::filesystem::path(home).lexically_normal().string());
  // The trailing slash of "~/data/x/" must be gone after cleaning.
  EXPECT_EQ(*f.GetPath("b"), (std::filesystem::path(home) / "data/x").lexically_normal().string());
  // "." is dropped and "y/.." cancels out, which leaves /abs/z.
  EXPECT_EQ(*f.GetPath("c"), "/abs/z");
  EXPECT_EQ(*f.GetPath("d"), cwd + "/rel/p");
  EXPECT_EQ(*f.GetPath("e"), cwd + "/~user");  // only "~" and "~/" are the home directory
}

}  // namespace
}  // namespace vallow::z
