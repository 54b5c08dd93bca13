#include "skl/skiplist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "skl/iterator.h"
#include "y/key.h"

namespace vallow::skl {
namespace {

using y::KeyWithTs;

constexpr int64_t kArenaSize = 1 << 20;

// Owns the list's creation reference for a test.
struct ListRef {
  explicit ListRef(int64_t size = kArenaSize) : list(NewSkiplist(size)) {}
  ~ListRef() {
    if (list != nullptr) list->DecrRef();
  }
  Skiplist* operator->() const { return list; }
  Skiplist* list;
};

y::ValueStruct Val(std::string_view v, uint8_t meta = 0) {
  return y::ValueStruct{.Meta = meta, .UserMeta = 0, .ExpiresAt = 0, .Value = v, .Version = 0};
}

std::vector<std::string> Keys(y::Iterator& it) {
  std::vector<std::string> out;
  for (it.Rewind(); it.Valid(); it.Next()) out.emplace_back(it.Key());
  return out;
}

TEST(SkiplistTest, NewListIsEmpty) {
  ListRef l;
  EXPECT_TRUE(l->Empty());
  EXPECT_EQ(l->MemSize(), 107);
  EXPECT_EQ(l->ArenaSize(), kArenaSize);
  y::ValueStruct v = l->Get(KeyWithTs("a", 1));
  EXPECT_EQ(v.Meta, 0);
  EXPECT_TRUE(v.Value.empty());
  EXPECT_EQ(v.Version, 0u);

  auto it = l->NewIterator();
  it->SeekToFirst();
  EXPECT_FALSE(it->Valid());
  it->SeekToLast();
  EXPECT_FALSE(it->Valid());
  it->Seek(KeyWithTs("a", 1));
  EXPECT_FALSE(it->Valid());
  it->SeekForPrev(KeyWithTs("a", 1));
  EXPECT_FALSE(it->Valid());
  for (bool reversed : {false, true}) {
    auto uit = l->NewUniIterator(reversed);
    uit->Rewind();
    EXPECT_FALSE(uit->Valid());
    EXPECT_TRUE(uit->Close().ok());
  }
}

TEST(SkiplistTest, PutStoresValueFieldsAndOverwrites) {
  ListRef l;
  y::ValueStruct first{
      .Meta = 0x42, .UserMeta = 7, .ExpiresAt = 300, .Value = "one", .Version = 99};
  l->Put(KeyWithTs("k", 5), first);
  EXPECT_FALSE(l->Empty());
  y::ValueStruct got = l->Get(KeyWithTs("k", 5));
  EXPECT_EQ(got.Meta, 0x42);
  EXPECT_EQ(got.UserMeta, 7);
  EXPECT_EQ(got.ExpiresAt, 300u);
  EXPECT_EQ(got.Value, "one");
  EXPECT_EQ(got.Version, 5u);  // from the key, not from the stored struct

  // A second Put of the same internal key keeps the node and takes only the
  // new value's arena space.
  int64_t before = l->MemSize();
  y::ValueStruct second = Val("second", 0x01);
  l->Put(KeyWithTs("k", 5), second);
  EXPECT_EQ(l->MemSize(), before + second.EncodedSize());
  got = l->Get(KeyWithTs("k", 5));
  EXPECT_EQ(got.Meta, 0x01);
  EXPECT_EQ(got.ExpiresAt, 0u);
  EXPECT_EQ(got.Value, "second");

  auto it = l->NewUniIterator(false);
  EXPECT_EQ(Keys(*it), std::vector<std::string>{KeyWithTs("k", 5)});
  EXPECT_EQ(it->Close(), Status());
}

TEST(SkiplistTest, GetFindsNewestVersionAtOrBelow) {
  ListRef l;
  l->Put(KeyWithTs("a", 5), Val("a5"));
  l->Put(KeyWithTs("a", 3), Val("a3"));
  l->Put(KeyWithTs("aa", 1), Val("aa1"));
  l->Put(KeyWithTs("c", 7), Val("c7"));
  struct Case {
    std::string user;
    uint64_t ts;
    std::string value;  // empty: miss
    uint64_t version;
  };
  const Case cases[] = {
      {"a", 9, "a5", 5},
      {"a", 5, "a5", 5},
      {"a", 4, "a3", 3},
      {"a", 3, "a3", 3},
      {"a", 2, "", 0},  // below every version of "a": the next node is "aa"
      {"aa", 9, "aa1", 1},
      {"aa", 0, "", 0},
      {"aaa", 9, "", 0},  // longer user key never matches a
                          // shorter stored key
      {"b", 9, "", 0},
      {"c", 7, "c7", 7},
      {"c", 6, "", 0},
      {"d", 9, "", 0},
      {"", 9, "", 0},
  };
  for (const Case& c : cases) {
    y::ValueStruct v = l->Get(KeyWithTs(c.user, c.ts));
    EXPECT_EQ(v.Value, c.value) << c.user << "@" << c.ts;
    EXPECT_EQ(v.Version, c.version) << c.user << "@" << c.ts;
  }
}

TEST(SkiplistTest, IteratesInInternalKeyOrder) {
  // Random insertion order; forward order is user key ascending and, per
  // user key, newest version first; reversed is exactly the opposite.
  std::vector<std::string> want;
  for (int k = 0; k < 200; k++) {
    for (uint64_t ts : {9, 4, 1}) want.push_back(KeyWithTs("key" + std::to_string(k), ts));
  }
  std::sort(want.begin(), want.end(),
            [](const std::string& a, const std::string& b) { return y::CompareKeys(a, b) < 0; });
  std::vector<std::string> order = want;
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  ListRef l;
  for (const std::string& k : order) l->Put(k, Val(k));

  auto fwd = l->NewUniIterator(false);
  EXPECT_EQ(Keys(*fwd), want);
  for (fwd->Rewind(); fwd->Valid(); fwd->Next()) EXPECT_EQ(fwd->Value().Value, fwd->Key());
  auto rev = l->NewUniIterator(true);
  std::vector<std::string> reversed(want.rbegin(), want.rend());
  EXPECT_EQ(Keys(*rev), reversed);
  EXPECT_EQ(y::ParseTs(reversed.front()), 1u);  // oldest version of the last key first

  // The two-way iterator agrees in both directions.
  auto it = l->NewIterator();
  std::vector<std::string> back;
  for (it->SeekToLast(); it->Valid(); it->Prev()) back.emplace_back(it->Key());
  EXPECT_EQ(back, reversed);
}

TEST(SkiplistTest, SeekAtEdges) {
  ListRef l;
  for (const char* k : {"b", "d", "f"}) l->Put(KeyWithTs(k, 5), Val(k));
  struct Case {
    std::string target;
    std::string seek;           // user key found by Seek, "" for invalid
    std::string seek_for_prev;  // user key found by SeekForPrev
  };
  const Case cases[] = {
      {KeyWithTs("a", 5), "b", ""},   // before the first
      {KeyWithTs("b", 9), "b", ""},   // same user key, newer: sorts before b@5
      {KeyWithTs("b", 5), "b", "b"},  // exact
      {KeyWithTs("b", 1), "d", "b"},  // older than b@5: sorts after it
      {KeyWithTs("c", 5), "d", "b"},  // between
      {KeyWithTs("f", 5), "f", "f"},  // exact last
      {KeyWithTs("g", 5), "", "f"},   // after the last
  };
  auto it = l->NewIterator();
  auto fwd = l->NewUniIterator(false);
  auto rev = l->NewUniIterator(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(y::ParseKey(c.target));
    it->Seek(c.target);
    EXPECT_EQ(it->Valid() ? std::string(y::ParseKey(it->Key())) : "", c.seek);
    fwd->Seek(c.target);
    EXPECT_EQ(fwd->Valid() ? std::string(y::ParseKey(fwd->Key())) : "", c.seek);
    it->SeekForPrev(c.target);
    EXPECT_EQ(it->Valid() ? std::string(y::ParseKey(it->Key())) : "", c.seek_for_prev);
    rev->Seek(c.target);
    EXPECT_EQ(rev->Valid() ? std::string(y::ParseKey(rev->Key())) : "", c.seek_for_prev);
  }

  // Stepping off either end leaves the iterator invalid.
  it->SeekToFirst();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(y::ParseKey(it->Key()), "b");
  it->Prev();
  EXPECT_FALSE(it->Valid());
  it->SeekToLast();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(y::ParseKey(it->Key()), "f");
  EXPECT_EQ(it->ValueUint64() >> 32, Val("f").EncodedSize());
  it->Next();
  EXPECT_FALSE(it->Valid());
  rev->Rewind();
  EXPECT_EQ(y::ParseKey(rev->Key()), "f");
  rev->Next();
  rev->Next();
  EXPECT_EQ(y::ParseKey(rev->Key()), "b");
  rev->Next();
  EXPECT_FALSE(rev->Valid());
}

TEST(SkiplistTest, ReferenceCounting) {
  int closed = 0;
  Skiplist* l = NewSkiplist(kArenaSize);
  l->SetOnClose([&closed] { closed++; });
  l->Put(KeyWithTs("k", 1), Val("v"));
  auto uit = l->NewUniIterator(false);
  auto it = l->NewIterator();
  {
    Iterator scoped(l);  // released by its destructor without Close
  }
  l->DecrRef();  // the creator's reference; the iterators keep the list alive
  EXPECT_EQ(closed, 0);
  uit->Rewind();
  ASSERT_TRUE(uit->Valid());
  EXPECT_EQ(uit->Value().Value, "v");
  EXPECT_TRUE(uit->Close().ok());
  EXPECT_TRUE(uit->Close().ok());  // a second Close releases nothing
  EXPECT_EQ(closed, 0);
  l->IncrRef();
  l->DecrRef();
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(it->Close().ok());  // the last reference: OnClose, then freed
  EXPECT_EQ(closed, 1);
  it.reset();
  uit.reset();
  EXPECT_EQ(closed, 1);
}

using SkiplistDeathTest = ::testing::Test;

TEST(SkiplistDeathTest, ArenaFullEndsProcess) {
  // Room for the head and a few small entries only.
  EXPECT_EXIT(
      {
        Skiplist* l = NewSkiplist(256);
        for (int i = 0; i < 100; i++) l->Put(KeyWithTs("key" + std::to_string(i), 1), Val("v"));
      },
      ::testing::ExitedWithCode(1), "Arena too small, toWrite:[0-9]+ newTotal:[0-9]+ limit:256");
  // Too small even for the head.
  EXPECT_EXIT(NewSkiplist(100), ::testing::ExitedWithCode(1),
              "Arena too small, toWrite:103 newTotal:104 limit:100");
}

TEST(SkiplistDeathTest, MisuseEndsProcess) {
  EXPECT_EXIT(
      {
        Skiplist* l = NewSkiplist(kArenaSize);
        l->Put("short", Val("v"));
      },
      ::testing::ExitedWithCode(1), "not an internal key");
  EXPECT_EXIT(
      {
        Skiplist* l = NewSkiplist(kArenaSize);
        l->Put(std::string(Skiplist::kMaxKeySize + 1, 'k'), Val("v"));
      },
      ::testing::ExitedWithCode(1), "not an internal key");
}

TEST(SkiplistTest, MaxArenaUseBoundsEveryPut) {
  // Admitting a Put only while MaxArenaUse fits never runs out of arena, and
  // fills it to within one entry.
  ListRef l(64 << 10);
  int puts = 0;
  for (int i = 0;; i++) {
    std::string key = KeyWithTs("key" + std::to_string(i), 1);
    std::string value(i % 40, 'v');
    y::ValueStruct v{.Meta = 0, .UserMeta = 0, .ExpiresAt = ~0ull, .Value = value, .Version = 0};
    if (l->MemSize() + Skiplist::MaxArenaUse(key, v) > l->ArenaSize()) break;
    int64_t before = l->MemSize();
    l->Put(key, v);
    EXPECT_LE(l->MemSize() - before, Skiplist::MaxArenaUse(key, v));
    puts++;
  }
  EXPECT_GT(puts, 500);
  EXPECT_GT(l->MemSize(), l->ArenaSize() - 200);
}

// Puts through a kept Splice and through PutBatch must give the list a
// plain Put of each key in turn would: every mix of key order (ascending,
// descending, shuffled), keys already present, keys repeated within one batch
// (the later value wins) and batch sizes around the interleaving group.
TEST(SkiplistTest, SplicedAndBatchedPutsMatchPlainPuts) {
  struct Case {
    const char* name;
    size_t batch;  // 0: one spliced Put per key
    bool sorted;   // sort each batch (as the write path does)
  };
  const std::vector<Case> cases = {
      {"spliced", 0, false}, {"spliced-sorted", 0, true}, {"batch1", 1, true},
      {"batch2", 2, true},   {"batch7", 7, false},        {"batch8", 8, true},
      {"batch9", 9, true},   {"batch300", 300, true},     {"batch300-unsorted", 300, false},
  };
  std::mt19937 rng(7);
  // Keys: 600 user keys at two versions; a third of the puts repeat a key
  // already put (in an earlier batch or the same one) with a new value.
  std::vector<std::string> keys;
  for (int i = 0; i < 600; i++) {
    std::string user = "k" + std::to_string(rng() % 100000);
    keys.push_back(KeyWithTs(user, 1 + i % 2));
    if (i % 3 == 0) keys.push_back(keys[rng() % keys.size()]);
  }
  std::vector<std::string> values;
  for (size_t i = 0; i < keys.size(); i++) values.push_back("v" + std::to_string(i));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListRef want(4 << 20), got(4 << 20);
    // Descending first, then the rest in random order: a kept splice meets
    // keys before it as well as after.
    std::vector<size_t> order(keys.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::sort(order.begin(), order.begin() + 100,
              [&](size_t a, size_t b) { return y::CompareKeys(keys[a], keys[b]) > 0; });
    Skiplist::Splice splice;
    const size_t step = c.batch == 0 ? 1 : c.batch;
    for (size_t b = 0; b < order.size(); b += step) {
      const size_t end = std::min(order.size(), b + step);
      if (c.sorted) {
        std::stable_sort(order.begin() + b, order.begin() + end,
                         [&](size_t x, size_t z) { return y::CompareKeys(keys[x], keys[z]) < 0; });
      }
      std::vector<Skiplist::KeyValue> batch;
      for (size_t i = b; i < end; i++) {
        want->Put(keys[order[i]], Val(values[order[i]]));
        batch.push_back({keys[order[i]], Val(values[order[i]])});
      }
      if (c.batch == 0) {
        got->Put(batch[0].key, batch[0].value, &splice);
      } else {
        got->PutBatch(batch.data(), batch.size(), &splice);
      }
    }
    auto wi = want->NewUniIterator(false);
    auto gi = got->NewUniIterator(false);
    std::vector<std::pair<std::string, std::string>> w, g;
    for (wi->Rewind(); wi->Valid(); wi->Next()) w.emplace_back(wi->Key(), wi->Value().Value);
    for (gi->Rewind(); gi->Valid(); gi->Next()) g.emplace_back(gi->Key(), gi->Value().Value);
    EXPECT_TRUE(wi->Close().ok());
    EXPECT_TRUE(gi->Close().ok());
    ASSERT_EQ(g.size(), w.size());
    EXPECT_TRUE(g == w);
    for (const auto& [key, value] : w) EXPECT_EQ(got->Get(key).Value, value);
  }
}

}  // namespace
}  // namespace vallow::skl
