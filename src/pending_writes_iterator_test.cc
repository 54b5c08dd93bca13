/*
 * Builds iterators over a small unsorted set of entries and checks the order, seek positions and
 * entry fields they expose, in both directions. Walk drains an iterator from wherever Rewind or
 * Seek left it.
 */
#include "pending_writes_iterator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meta.h"
#include "y/key.h"

namespace vallow {
namespace {

// The expected version is fixed at 7, so callers must construct the iterator with that read
// timestamp.
std::vector<std::string> Walk(PendingWritesIterator* it) {
  std::vector<std::string> keys;
  for (; it->Valid(); it->Next()) {
    EXPECT_EQ(y::ParseTs(it->Key()), 7u);
    EXPECT_EQ(it->Value().Version, 7u);
    // Copies the key, because the view points into a buffer that the next Key() call rebuilds.
    keys.emplace_back(y::ParseKey(it->Key()));
  }
  return keys;
}

// Pending writes come out sorted in the iterator's direction, as versions at
// the read timestamp, and Seek ignores the version of its target.
TEST(PendingWritesIteratorTest, OrderAndSeek) {
  std::vector<Entry> store = {NewEntry("b", "vb"), NewEntry("d", "vd"), NewEntry("a", "va"),
                              NewEntry("c", "")};
  store[3].meta = bitDelete;
  store[3].UserMeta = 9;
  store[3].ExpiresAt = 100;
  std::vector<const Entry*> ptrs;
  // The pointers refer into store, which must not grow or be destroyed while they are used.
  for (const Entry& e : store) ptrs.push_back(&e);

  struct Case {
    bool reversed;
    std::string seek;  // empty: Rewind
    std::vector<std::string> want;
  };
  // "bb" lies between b and c, so a forward seek lands on c and a reversed one on b.
  const std::vector<Case> cases = {
      {false, "", {"a", "b", "c", "d"}},
      {true, "", {"d", "c", "b", "a"}},
      {false, "bb", {"c", "d"}},
      {true, "bb", {"b", "a"}},
      {false, "c", {"c", "d"}},
      {true, "c", {"c", "b", "a"}},
      {false, "e", {}},
      {true, "0", {}},
  };
  for (const Case& c : cases) {
    PendingWritesIterator it(ptrs, 7, c.reversed);
    if (c.seek.empty()) {
      it.Rewind();
    } else {
      it.Seek(y::KeyWithTs(c.seek, 1000));  // any version
    }
    EXPECT_EQ(Walk(&it), c.want) << c.reversed << " " << c.seek;
  }

  PendingWritesIterator it(ptrs, 7, false);
  it.Seek(y::KeyWithTs("c", 0));
  ASSERT_TRUE(it.Valid());
  y::ValueStruct v = it.Value();
  EXPECT_EQ(v.Meta, bitDelete);
  EXPECT_EQ(v.UserMeta, 9);
  EXPECT_EQ(v.ExpiresAt, 100u);
  // Seeking backwards from c works because Seek searches the whole list, not just what follows the
  // current position.
  it.Seek(y::KeyWithTs("a", 0));
  EXPECT_EQ(it.Value().Value, "va");
  EXPECT_TRUE(it.Close().ok());
}

}  // namespace
}  // namespace vallow
