#include "table/merge_iterator.h"

#include <gtest/gtest.h>

#include "table/concat_iterator.h"
#include "table/table_testutil.h"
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
  for (int opt : {0, REVERSED}) {
    ConcatIterator it(tables_, opt);
    std::vector<std::string> got;
    for (it.Rewind(); it.Valid(); it.Next()) got.emplace_back(it.Key());
    ASSERT_EQ(got.size(), 150u);
    EXPECT_EQ(got.front(), opt ? Key(298) : Key(0));
    EXPECT_EQ(got.back(), opt ? Key(0) : Key(298));
    EXPECT_TRUE(it.Close().ok());
  }
  struct Case {
    int opt;
    int seek;
    int want;  // -1: invalid
  };
  for (const Case& c : std::vector<Case>{{0, 0, 0},
                                         {0, 99, 100},
                                         {0, 150, 150},
                                         {0, 299, -1},
                                         {REVERSED, 101, 100},
                                         {REVERSED, 99, 98},
                                         {REVERSED, 1000, 298}}) {
    SCOPED_TRACE(fmt::format("opt={} seek={}", c.opt, c.seek));
    ConcatIterator it(tables_, c.opt);
    it.Seek(Key(c.seek));
    ASSERT_EQ(it.Valid(), c.want >= 0);
    if (c.want >= 0) {
      EXPECT_EQ(it.Key(), Key(c.want));
    }
    EXPECT_TRUE(it.Close().ok());
  }
  ConcatIterator rev(tables_, REVERSED);
  rev.Seek(y::KeyWithTs("a", 1));  // before every table
  EXPECT_FALSE(rev.Valid());
  EXPECT_TRUE(rev.Close().ok());
}

TEST_F(ConcatIteratorTest, EmptyAndInsideMerge) {
  ConcatIterator empty({}, 0);
  empty.Rewind();
  EXPECT_FALSE(empty.Valid());
  EXPECT_TRUE(empty.Close().ok());

  // Odd keys from a vector merged with the even keys of the tables.
  KVs odd;
  for (int i = 1; i < 300; i += 2) odd.emplace_back(Key(i), "odd");
  std::vector<std::unique_ptr<y::Iterator>> its;
  its.push_back(std::make_unique<ConcatIterator>(tables_, 0));
  its.push_back(std::make_unique<VecIterator>(odd, false));
  auto m = NewMergeIterator(std::move(its), false);
  int i = 0;
  for (m->Rewind(); m->Valid(); m->Next(), ++i) ASSERT_EQ(m->Key(), Key(i));
  EXPECT_EQ(i, 300);
  EXPECT_TRUE(m->Close().ok());
}

}  // namespace
}  // namespace vallow::table
