#include "table/merge_iterator.h"

#include <gtest/gtest.h>

#include "table/concat_iterator.h"
#include "table/table_testutil.h"
#include "y/coding.h"
#include "y/error.h"
#include "y/key.h"

namespace vallow::table {
namespace {

using testing::Key;
using testing::VecIterator;
using KVs = std::vector<std::pair<std::string, std::string>>;

std::vector<std::pair<std::string, std::string>> Drain(y::Iterator* it) {
  KVs out;
  for (it->Rewind(); it->Valid(); it->Next()) {
    out.emplace_back(std::string(it->Key()), std::string(it->Value().Value));
  }
  return out;
}

TEST(MergeIteratorTest, PrecedenceAndDuplicates) {
  const std::string k = y::KeyWithTs("k", 5);
  const std::string k_old = y::KeyWithTs("k", 4);
  struct Case {
    std::string name;
    std::vector<KVs> inputs;
    bool reverse;
    KVs want;
  };
  std::vector<Case> cases = {
      {"same key and version: first wins", {{{k, "A"}}, {{k, "B"}}}, false, {{k, "A"}}},
      {"same key other version: both, newer first",
       {{{k_old, "A"}}, {{k, "B"}}},
       false,
       {{k, "B"}, {k_old, "A"}}},
      {"reverse yields older first", {{{k_old, "A"}}, {{k, "B"}}}, true, {{k_old, "A"}, {k, "B"}}},
      {"interleaved",
       {{{Key(1), "a"}, {Key(3), "a"}}, {{Key(2), "b"}, {Key(3), "b"}, {Key(4), "b"}}},
       false,
       {{Key(1), "a"}, {Key(2), "b"}, {Key(3), "a"}, {Key(4), "b"}}},
      {"interleaved reverse",
       {{{Key(1), "a"}, {Key(3), "a"}}, {{Key(2), "b"}, {Key(3), "b"}, {Key(4), "b"}}},
       true,
       {{Key(4), "b"}, {Key(3), "a"}, {Key(2), "b"}, {Key(1), "a"}}},
      {"one empty child", {{}, {{Key(1), "b"}}}, false, {{Key(1), "b"}}},
      // Five children: merge(merge(0,1), merge(2, merge(3,4))); the key in
      // 0 and 3 comes from 0, the one in 3 and 4 from 3.
      {"five children",
       {{{Key(1), "0"}},
        {{Key(2), "1"}},
        {{Key(3), "2"}},
        {{Key(1), "3"}, {Key(5), "3"}},
        {{Key(5), "4"}, {Key(6), "4"}}},
       false,
       {{Key(1), "0"}, {Key(2), "1"}, {Key(3), "2"}, {Key(5), "3"}, {Key(6), "4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<y::Iterator>> its;
    for (const auto& in : c.inputs) its.push_back(std::make_unique<VecIterator>(in, c.reverse));
    auto m = NewMergeIterator(std::move(its), c.reverse);
    EXPECT_EQ(Drain(m.get()), c.want);
    EXPECT_TRUE(m->Close().ok());
  }
  EXPECT_EQ(NewMergeIterator({}, false), nullptr);
}

TEST(MergeIteratorTest, SeekBothDirections) {
  std::vector<std::unique_ptr<y::Iterator>> its;
  its.push_back(std::make_unique<VecIterator>(KVs{{Key(1), "a"}, {Key(5), "a"}}, false));
  its.push_back(std::make_unique<VecIterator>(KVs{{Key(3), "b"}, {Key(7), "b"}}, false));
  auto m = NewMergeIterator(std::move(its), false);
  m->Seek(Key(4));
  ASSERT_TRUE(m->Valid());
  EXPECT_EQ(m->Key(), Key(5));
  m->Next();
  EXPECT_EQ(m->Key(), Key(7));
  m->Next();
  EXPECT_FALSE(m->Valid());

  std::vector<std::unique_ptr<y::Iterator>> rits;
  rits.push_back(std::make_unique<VecIterator>(KVs{{Key(1), "a"}, {Key(5), "a"}}, true));
  rits.push_back(std::make_unique<VecIterator>(KVs{{Key(3), "b"}, {Key(7), "b"}}, true));
  auto r = NewMergeIterator(std::move(rits), true);
  r->Seek(Key(4));
  ASSERT_TRUE(r->Valid());
  EXPECT_EQ(r->Key(), Key(3));
  r->Next();
  EXPECT_EQ(r->Key(), Key(1));
}

// A child that fails part-way stops the merge with the child's error, at
// whatever depth of the tree it sits: the merge yields nothing past the point
// where it learnt of the failure, instead of going on as if the child were
// exhausted and dropping its remaining keys.
TEST(MergeIteratorTest, FailedChildStopsTheMerge) {
  const Status kErr = Status::IOError("read failed");
  struct Child {
    std::vector<int> keys;
    size_t fail_at;  // SIZE_MAX: never fails
  };
  struct Case {
    std::string name;
    std::vector<Child> children;
    bool reverse;
    int seek;  // -1: Rewind
    std::vector<int> want;
  };
  const size_t kNever = SIZE_MAX;
  const std::vector<int> odd = {1, 3, 5, 7}, even = {2, 4, 6, 8};
  std::vector<Case> cases = {
      {"right fails after two", {{odd, kNever}, {even, 2}}, false, -1, {1, 2, 3, 4}},
      {"right fails after two, reverse", {{odd, kNever}, {even, 2}}, true, -1, {8, 7, 6}},
      {"left fails after one", {{odd, 1}, {even, kNever}}, false, -1, {1}},
      {"left fails after one, reverse", {{odd, 1}, {even, kNever}}, true, -1, {8, 7}},
      {"fails at once", {{odd, kNever}, {even, 0}}, false, -1, {}},
      // The right child's duplicate is skipped inside the merge step, where
      // it fails before anything is yielded.
      {"fails while skipping a duplicate", {{{1, 3}, kNever}, {{1, 2}, 1}}, false, -1, {}},
      {"seek into the failed part", {{odd, kNever}, {even, 2}}, false, 5, {}},
      {"seek before it", {{odd, kNever}, {even, 2}}, false, 3, {3, 4}},
      // merge(merge(0,1), merge(2, merge(3,4))): the failure is two levels
      // down.
      {"deep child",
       {{{1}, kNever}, {{2}, kNever}, {{3}, kNever}, {{4, 6, 8}, 1}, {{5, 7}, kNever}},
       false,
       -1,
       {1, 2, 3, 4}},
      {"deep child, reverse",
       {{{1}, kNever}, {{2}, kNever}, {{3}, kNever}, {{4, 6, 8}, 1}, {{5, 7}, kNever}},
       true,
       -1,
       {8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<y::Iterator>> its;
    for (const Child& ch : c.children) {
      KVs kv;
      for (int k : ch.keys) kv.emplace_back(Key(k), "v");
      auto v = std::make_unique<VecIterator>(kv, c.reverse);
      v->FailAt(ch.fail_at, kErr);
      its.push_back(std::move(v));
    }
    auto m = NewMergeIterator(std::move(its), c.reverse);
    auto position = [&] {
      if (c.seek < 0) {
        m->Rewind();
      } else {
        m->Seek(Key(c.seek));
      }
    };
    std::vector<std::string> got, want;
    for (position(); m->Valid(); m->Next()) got.emplace_back(m->Key());
    for (int k : c.want) want.push_back(Key(k));
    EXPECT_EQ(got, want);
    EXPECT_FALSE(m->Valid());
    EXPECT_EQ(m->status(), kErr) << m->status();
    // Starting again meets the same failure again.
    position();
    for (size_t i = 0; m->Valid() && i < got.size(); ++i) m->Next();
    EXPECT_FALSE(m->Valid());
    EXPECT_FALSE(m->status().ok());
    EXPECT_TRUE(m->Close().ok());
  }
}

class ConcatIteratorTest : public ::testing::Test {
 protected:
  // Tables of keys [0,100), [100,200), [200,300), even keys only.
  void SetUp() override {
    Options opts = testing::TestOptions();
    opts.BlockSize = 256;
    for (int t = 0; t < 3; ++t) {
      Builder b(opts);
      for (int i = t * 100; i < (t + 1) * 100; i += 2) {
        y::ValueStruct v;
        v.Value = "t";
        b.Add(Key(i), v, 0);
      }
      auto tbl = Table::OpenInMemory(*b.Finish(), t + 1, opts);
      ASSERT_TRUE(tbl.ok());
      tables_.push_back(*tbl);
    }
  }
  void TearDown() override {
    for (auto& t : tables_) EXPECT_TRUE(t->DecrRef().ok());
  }
  std::vector<std::shared_ptr<Table>> tables_;
};

TEST_F(ConcatIteratorTest, WalksAndSeeks) {
  for (IterOptions opt : {IterOptions{}, IterOptions{.reversed = true}}) {
    ConcatIterator it(tables_, opt);
    std::vector<std::string> got;
    for (it.Rewind(); it.Valid(); it.Next()) got.emplace_back(it.Key());
    ASSERT_EQ(got.size(), 150u);
    EXPECT_EQ(got.front(), opt.reversed ? Key(298) : Key(0));
    EXPECT_EQ(got.back(), opt.reversed ? Key(0) : Key(298));
    EXPECT_TRUE(it.Close().ok());
  }
  struct Case {
    bool reversed;
    int seek;
    int want;  // -1: invalid
  };
  for (const Case& c : std::vector<Case>{{false, 0, 0},
                                         {false, 99, 100},
                                         {false, 150, 150},
                                         {false, 299, -1},
                                         {true, 101, 100},
                                         {true, 99, 98},
                                         {true, 1000, 298}}) {
    SCOPED_TRACE(fmt::format("reversed={} seek={}", c.reversed, c.seek));
    ConcatIterator it(tables_, {.reversed = c.reversed});
    it.Seek(Key(c.seek));
    ASSERT_EQ(it.Valid(), c.want >= 0);
    if (c.want >= 0) {
      EXPECT_EQ(it.Key(), Key(c.want));
    }
    EXPECT_TRUE(it.Close().ok());
  }
  ConcatIterator rev(tables_, {.reversed = true});
  rev.Seek(y::KeyWithTs("a", 1));  // before every table
  EXPECT_FALSE(rev.Valid());
  EXPECT_TRUE(rev.Close().ok());
}

TEST_F(ConcatIteratorTest, EmptyAndInsideMerge) {
  ConcatIterator empty({}, IterOptions{});
  empty.Rewind();
  EXPECT_FALSE(empty.Valid());
  EXPECT_TRUE(empty.Close().ok());

  // Odd keys from a vector merged with the even keys of the tables.
  KVs odd;
  for (int i = 1; i < 300; i += 2) odd.emplace_back(Key(i), "odd");
  std::vector<std::unique_ptr<y::Iterator>> its;
  its.push_back(std::make_unique<ConcatIterator>(tables_, IterOptions{}));
  its.push_back(std::make_unique<VecIterator>(odd, false));
  auto m = NewMergeIterator(std::move(its), false);
  int i = 0;
  for (m->Rewind(); m->Valid(); m->Next(), ++i) ASSERT_EQ(m->Key(), Key(i));
  EXPECT_EQ(i, 300);
  EXPECT_TRUE(m->Close().ok());
}

// A block that fails its checksum in the middle table stops the walk
// there, both ways: the concat iterator does not step over the damaged
// table into the next one, and a merge above it stops with the same error.
TEST(ConcatIteratorFailureTest, DamagedBlockStopsTheWalk) {
  Options opts = testing::TestOptions();
  opts.BlockSize = 256;
  opts.ChkMode = options::VerifyBlock;
  std::vector<std::shared_ptr<Table>> tables;
  for (int t = 0; t < 3; ++t) {
    Builder b(opts);
    for (int i = t * 100; i < (t + 1) * 100; i += 2) {
      y::ValueStruct v;
      v.Value = "t";
      b.Add(Key(i), v, 0);
    }
    std::string img = *b.Finish();
    if (t == 1) {
      // Flip a byte halfway through the blocks, before the index.
      uint32_t c = y::GetBigEndian32(img.data() + img.size() - 4);
      uint32_t ilen = y::GetBigEndian32(img.data() + img.size() - 8 - c);
      img[(img.size() - 8 - c - ilen) / 2] ^= 0x10;
    }
    auto tbl = Table::OpenInMemory(std::move(img), t + 1, opts);
    ASSERT_TRUE(tbl.ok()) << tbl.status();
    tables.push_back(*tbl);
  }

  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    const IterOptions opt{.reversed = reverse};
    // What comes out is the start of the full order, all of the first table
    // walked and none of the one beyond the damage.
    // `step` 2: even keys only; 1: all keys. `lo`..`hi`: how many may come
    // out (at least the whole first table, less than up to the third).
    auto check = [&](y::Iterator* it, int step, int lo, int hi) {
      int n = 0;
      int k = reverse ? 300 - step : 0;
      for (it->Rewind(); it->Valid(); it->Next(), k += reverse ? -step : step, ++n) {
        ASSERT_EQ(it->Key(), Key(k));
      }
      EXPECT_GE(n, lo);
      EXPECT_LT(n, hi);
      EXPECT_FALSE(it->status().ok());
      EXPECT_TRUE(it->status().Is(y::ErrChecksumMismatch)) << it->status();
    };
    auto concat = std::make_unique<ConcatIterator>(tables, opt);
    check(concat.get(), 2, 50, 100);
    EXPECT_FALSE(concat->Close().ok());

    KVs odd;
    for (int i = 1; i < 300; i += 2) odd.emplace_back(Key(i), "odd");
    std::vector<std::unique_ptr<y::Iterator>> its;
    its.push_back(std::make_unique<ConcatIterator>(tables, opt));
    its.push_back(std::make_unique<VecIterator>(odd, reverse));
    auto m = NewMergeIterator(std::move(its), reverse);
    check(m.get(), 1, 100, 200);
    EXPECT_FALSE(m->Close().ok());
  }
  for (auto& t : tables) EXPECT_TRUE(t->DecrRef().ok());
}

}  // namespace
}  // namespace vallow::table
