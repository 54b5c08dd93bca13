/*
 * Checks the ignore-bytes parser by table and the trie through its public calls. The trie tests
 * add patterns, compare the id sets returned by lookups, and delete again. Node counts show what
 * lookups cannot: whether a failed add left nodes behind and whether removal pruned its path. A
 * count of 1 means only the root remains.
 */
#include "trie/trie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vallow::trie {
namespace {

vallowpb4::Match MakeMatch(std::string prefix, std::string ignore) {
  vallowpb4::Match m;
  m.set_prefix(std::move(prefix));
  m.set_ignore_bytes(std::move(ignore));
  return m;
}

TEST(ParseIgnoreBytesTest, Cases) {
  struct Case {
    std::string text;
    size_t limit;
    std::vector<bool> want;
    std::string err;  // empty: success
  };
  // Rows that expect an error leave `want` empty, as it is not compared. In "1," the trailing
  // comma yields an empty last item, which fails as a number.
  const std::vector<Case> cases = {
      {"", 3, {false, false, false}, ""},
      {"   ", 2, {false, false}, ""},
      {"1,3-4", 6, {false, true, false, true, true, false}, ""},
      {" 1 , 3 - 4 ", 5, {false, true, false, true, true}, ""},
      {"0-1", 2, {true, true}, ""},
      {"4-2", 5, {false, false, false, false, false}, ""},  // end below start
      {"7", 3, {false, false, false}, ""},                  // past the prefix
      {"0-18446744073709551615", 2, {true, true}, ""},      // huge range, no huge memory
      {"1-2-3", 4, {}, "Invalid range: 1-2-3"},
      {"-1", 4, {}, "Invalid range: -1"},
      {"a", 4, {}, "parsing \"a\": invalid syntax"},
      {"1,x-2", 4, {}, "parsing \"x\": invalid syntax"},
      {"1,", 4, {}, "parsing \"\": invalid syntax"},
      {"99999999999999999999", 4, {}, "parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseIgnoreBytes(c.text, c.limit);
    if (c.err.empty()) {
      // Must be fatal: the next line dereferences the result, which holds a value only on success.
      ASSERT_TRUE(r.ok()) << r.status();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.err);
    }
  }
}

TEST(TrieTest, MatchesWithIgnoredPositions) {
  struct Case {
    std::string key;
    bool want_ab1;   // prefix "ab", ignore "1"
    bool want_ab01;  // prefix "ab", ignore "0-1"
  };
  // Both patterns spell "ab" but end at different nodes: the first needs an 'a' and then any byte,
  // the second any two bytes. Key "bb" therefore fails the first at byte 0 and still reaches the
  // second.
  Trie t;
  ASSERT_TRUE(t.AddMatch(MakeMatch("ab", "1"), 1).ok());
  ASSERT_TRUE(t.AddMatch(MakeMatch("ab", "0-1"), 2).ok());
  const std::vector<Case> cases = {
      {"ab", true, true},     {"ax", true, true},  {std::string("a\0", 2), true, true},
      {"abcdef", true, true}, {"bb", false, true}, {"zz", false, true},
      {"a", false, false},  // shorter than the pattern
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto ids = t.Get(c.key);
    EXPECT_EQ(ids.count(1) == 1, c.want_ab1);
    EXPECT_EQ(ids.count(2) == 1, c.want_ab01);
  }
}

TEST(TrieTest, PlainPrefixesAndEmptyPattern) {
  Trie t;
  t.Add("abc", 1);
  t.Add("ab", 2);
  t.Add("", 3);  // matches every key
  t.Add("b", 4);
  // One lookup gathers ids from three depths: 3 at the root, 2 after "ab" and 1 after "abc". Id 4
  // sits under 'b', which this key does not start with.
  EXPECT_EQ(t.Get("abcd"), (std::set<uint64_t>{1, 2, 3}));
  EXPECT_EQ(t.Get("ab"), (std::set<uint64_t>{2, 3}));
  EXPECT_EQ(t.Get("b"), (std::set<uint64_t>{3, 4}));
  EXPECT_EQ(t.Get("c"), (std::set<uint64_t>{3}));
  EXPECT_EQ(t.Get(""), (std::set<uint64_t>{3}));
}

TEST(TrieTest, BadIgnoreBytesAddNothing) {
  Trie t;
  Status s = t.AddMatch(MakeMatch("abc", "1-2-3"), 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "while parsing ignore bytes: 1-2-3 error: Invalid range: 1-2-3");
  // Even the valid leading bytes of the prefix left no nodes.
  EXPECT_EQ(t.NodeCount(), 1u);
  EXPECT_TRUE(t.Get("abc").empty());
  // Deletion parses the text too, so bad syntax is an error here although a missing path is not.
  EXPECT_FALSE(t.DeleteMatch(MakeMatch("abc", "q"), 1).ok());
}

TEST(TrieTest, DeleteRemovesEveryOccurrenceAndPrunes) {
  Trie t;
  t.Add("abc", 1);
  t.Add("abc", 1);  // same id twice
  t.Add("abc", 2);
  ASSERT_TRUE(t.AddMatch(MakeMatch("axc", "1"), 1).ok());
  // Six nodes: the root, a, b and c for "abc", then the wildcard under a and its own c. The three
  // adds of "abc" share one path.
  const size_t full = t.NodeCount();

  ASSERT_TRUE(t.Delete("abc", 1).ok());
  EXPECT_EQ(t.Get("abc"), (std::set<uint64_t>{1, 2}));  // 1 still through "a?c"
  EXPECT_EQ(t.NodeCount(), full);                       // "abc" still holds id 2

  ASSERT_TRUE(t.Delete("abc", 2).ok());
  EXPECT_EQ(t.Get("abc"), (std::set<uint64_t>{1}));
  // Nodes c and b of the plain path are gone, leaving four. Node a stays because its wildcard
  // child still leads to id 1.
  EXPECT_LT(t.NodeCount(), full);

  // Wrong ignore bytes walk another path: nothing removed.
  ASSERT_TRUE(t.DeleteMatch(MakeMatch("axc", ""), 1).ok());
  // Key "aqc" can match only through the wildcard, so this shows that the pattern survived the
  // mismatched delete.
  EXPECT_EQ(t.Get("aqc"), (std::set<uint64_t>{1}));
  ASSERT_TRUE(t.DeleteMatch(MakeMatch("axc", "1"), 1).ok());
  EXPECT_TRUE(t.Get("aqc").empty());
  EXPECT_EQ(t.NodeCount(), 1u);

  // Removing what is not there is no error.
  EXPECT_TRUE(t.Delete("nothing", 9).ok());
  EXPECT_EQ(t.NodeCount(), 1u);
}

TEST(TrieTest, PruneKeepsSharedPrefix) {
  Trie t;
  t.Add("ab", 1);
  t.Add("abcd", 2);
  ASSERT_TRUE(t.Delete("abcd", 2).ok());
  // Five nodes before the delete; c and d go, and b stops the pruning because it holds id 1.
  EXPECT_EQ(t.NodeCount(), 3u);  // root, a, b
  EXPECT_EQ(t.Get("abcd"), (std::set<uint64_t>{1}));
}

TEST(TrieTest, LongPatternNeedsNoDeepRecursion) {
  Trie t;
  std::string key(200000, 'k');
  t.Add(key, 7);
  EXPECT_EQ(t.Get(key + "tail"), (std::set<uint64_t>{7}));
  // One byte short of the pattern: the walk ends at the last node but one, which holds no id.
  EXPECT_TRUE(t.Get(key.substr(1)).empty());
  // Destruction of the long chain must not overflow the stack either.
}

}  // namespace
}  // namespace vallow::trie
