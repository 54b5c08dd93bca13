/*
 * Exercises the append-only log file end to end: tests create a file in a temporary directory,
 * append records, then read them back through iterate() and compare the delivered entries and the
 * reported valid end. The fixture supplies one key registry that yields encrypted files and one
 * that yields plain ones, and several tests run the same steps for both. Damage is simulated by
 * truncating the file or by changing bytes directly in the mapping, so those tests depend on exact
 * record offsets. Further tests check the entry size and threshold helpers, the value pointer
 * encoding, and the stored fuzz seeds.
 */
#include "log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "log_record_testutil.h"
#include "meta.h"
#include "y/checksum.h"
#include "y/coding.h"
#include "y/key.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;

// 1 MiB, far more than these tests write, so the valid end that iterate() reports lies well before
// the end of the file unless a test truncates it.
constexpr int64_t kFileSize = 1 << 20;

// One entry as iterate() delivered it. Key and value are held as own strings, so a Got stays
// usable after the LogFile it was read from is closed or destroyed.
struct Got {
  std::string key, value;
  uint8_t meta, user_meta;
  uint64_t expires_at;
  ValuePointer vp;
};

// Gives each test a fresh directory and two registries. The registries are members and the log
// files are locals of the test bodies, so every registry outlives the files that point to it, as
// LogFile requires.
class LogFileTest : public ::testing::Test {
 protected:
  // Both registries live in memory only, so a test that reopens an encrypted file must use the
  // same registry object that created it. The one without an EncryptionKey makes files with data
  // key id 0, which are stored in the clear.
  void SetUp() override {
    dir_ = tmp_.path();
    KeyRegistryOptions o;
    o.InMemory = true;
    o.EncryptionKey = std::string(32, 'm');
    auto r = OpenKeyRegistry(o);
    ASSERT_TRUE(r.ok());
    registry_ = std::move(r).value();
    KeyRegistryOptions plain;
    plain.InMemory = true;
    plain_registry_ = std::move(OpenKeyRegistry(plain)).value();
  }
  // The path depends on fid alone, so a plain and an encrypted file in the same test need
  // different numbers.
  std::string Path(uint32_t fid) const { return dir_ + "/" + std::to_string(fid) + ".log"; }

  // A fresh log file, encrypted or not.
  std::unique_ptr<LogFile> Create(uint32_t fid, bool encrypted, int64_t size = kFileSize) {
    // O_EXCL makes a second Create with the same fid fail instead of silently reusing the earlier
    // file. open() must return true here, meaning that it wrote the file header.
    auto lf =
        std::make_unique<LogFile>(fid, encrypted ? registry_.get() : plain_registry_.get(), false);
    Result<bool> created = lf->open(Path(fid), O_RDWR | O_CREAT | O_EXCL, size);
    EXPECT_TRUE(created.ok() && *created) << created.status();
    return lf;
  }

  // Opens a file that Create made earlier. open() must return false, since the header is already
  // there; the size passed matters only for an empty or new file.
  std::unique_ptr<LogFile> Reopen(uint32_t fid, bool encrypted, int flags = O_RDWR) {
    auto lf =
        std::make_unique<LogFile>(fid, encrypted ? registry_.get() : plain_registry_.get(), false);
    Result<bool> created = lf->open(Path(fid), flags, kFileSize);
    EXPECT_TRUE(created.ok() && !*created) << created.status();
    return lf;
  }

  // Reads the whole file, as offset 0 stands for the first record at vlogHeaderSize. The callback
  // never fails, so an error in the result comes from iterate() itself. Entries are appended to
  // *out, so a caller that reuses the vector has to clear it first.
  static Result<uint32_t> Collect(const LogFile& lf, std::vector<Got>* out) {
    return lf.iterate(false, 0, [out](const Entry& e, const ValuePointer& vp) {
      out->push_back({e.Key, e.Value, e.meta, e.UserMeta, e.ExpiresAt, vp});
      return Status();
    });
  }

  // Returns void because the ASSERT macros need it. A failed write therefore leaves only this
  // helper, and the calling test runs on with the failure recorded.
  void Write(LogFile* lf, const Entry& e) {
    std::string buf;
    ASSERT_TRUE(lf->writeEntry(&buf, e).ok());
  }

  TempDir tmp_;
  std::string dir_;  // tmp_.path()
  std::unique_ptr<KeyRegistry> registry_;
  std::unique_ptr<KeyRegistry> plain_registry_;
};

// An entry that belongs to the transaction committed at ts. The timestamp goes into the key, and
// iterate() holds such an entry back until an end marker with the same timestamp follows.
Entry TxnEntry(std::string_view key, uint64_t ts, std::string_view value) {
  Entry e = NewEntry(y::KeyWithTs(key, ts), value);
  e.meta = bitTxn;
  return e;
}

// The end marker that closes the transaction at ts. It carries the timestamp both in its key and,
// as decimal text, in its value.
Entry FinEntry(uint64_t ts) {
  Entry e = NewEntry(y::KeyWithTs(txnKey, ts), std::to_string(ts));
  e.meta = bitFinTxn;
  return e;
}

// Pins the stored bytes, since files already on disk must stay readable. For "abc" and "hello" the
// header takes 5 bytes, key and value 8 and the CRC 4, which makes 17, with the CRC at offset 13.
TEST_F(LogFileTest, RecordLayout) {
  auto lf = Create(1, false);
  std::string buf;
  auto n = lf->encodeEntry(&buf, NewEntry("abc", "hello"), 20);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 17u);
  ASSERT_EQ(buf.size(), 17u);
  // The length is passed explicitly because the bytes contain zeros, at which a plain C string
  // would end.
  EXPECT_EQ(buf.substr(0, 5), std::string("\x00\x00\x03\x05\x00", 5));
  EXPECT_EQ(buf.substr(5, 8), "abchello");
  EXPECT_EQ(y::GetBigEndian32(buf.data() + 13), y::Crc32c(buf.substr(0, 13)));

  // Meta, user meta and a multi-byte expiry land in the header in order.
  buf.clear();
  Entry e = NewEntry("k", "v");
  e.meta = bitDelete;
  e.UserMeta = 7;
  e.ExpiresAt = 300;
  ASSERT_EQ(*lf->encodeEntry(&buf, e, 20), 2u + 1 + 1 + 2 + 1 + 1 + 4);
  // The expiry 300 needs two varint bytes: its low seven bits, 0x2c, with the continuation bit set
  // give 0xac, and 300 >> 7 gives 0x02.
  EXPECT_EQ(buf.substr(0, 6), std::string("\x01\x07\x01\x01\xac\x02", 6));
}

TEST_F(LogFileTest, NewFileHeader) {
  for (bool encrypted : {false, true}) {
    uint32_t fid = encrypted ? 2 : 1;
    std::string iv;
    {
      // The inner scope closes and destroys the first LogFile before the file is opened again, so
      // the later checks see what was stored and not the state of the old object.
      auto lf = Create(fid, encrypted);
      EXPECT_EQ(lf->size(), kFileSize);
      EXPECT_EQ(lf->writeAt(), vlogHeaderSize);
      EXPECT_EQ(lf->encryptionEnabled(), encrypted);
      uint64_t id = y::GetBigEndian64(lf->mmap().data());
      // The first data key a fresh registry hands out has id 1; 0 marks a file without encryption.
      EXPECT_EQ(id, encrypted ? 1u : 0u);
      EXPECT_EQ(lf->keyID(), id);
      iv = lf->baseIV();
      ASSERT_EQ(iv.size(), 12u);
      EXPECT_EQ(std::string(lf->mmap().data() + 8, 12), iv);
      EXPECT_NE(iv, std::string(12, '\0'));
      ASSERT_TRUE(lf->Close(-1).ok());
    }
    auto re = Reopen(fid, encrypted);
    EXPECT_EQ(re->baseIV(), iv);
    EXPECT_EQ(re->keyID(), encrypted ? 1u : 0u);
  }
}

// A file written under data key 1 is opened with a registry that does not hold that key. open()
// has to fail rather than deliver enciphered bytes as entries.
TEST_F(LogFileTest, UnknownDataKeyFailsOpen) {
  { ASSERT_TRUE(Create(3, true)->Close(-1).ok()); }
  auto lf = std::make_unique<LogFile>(3, plain_registry_.get(), false);
  Status s = lf->open(Path(3), O_RDWR, kFileSize).status();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(),
            "While opening vlog file 3 error: Error for the KEY ID 1 error: Invalid datakey id");
}

TEST_F(LogFileTest, EncryptedRecordsDependOnOffset) {
  auto lf = Create(1, true);
  Entry e = NewEntry("key", "value");
  Write(lf.get(), e);
  EXPECT_EQ(lf->writeAt(), 20u + 17);
  Write(lf.get(), e);
  // The first record starts at 20 and is 17 bytes long, so the second starts at 37. Both slices
  // begin two bytes into their record, where the remaining header bytes are equal, so a difference
  // can only come from the enciphered bytes, whose IV includes the offset.
  std::string a(lf->mmap().data() + 20 + 2, 8), b(lf->mmap().data() + 37 + 2, 8);
  EXPECT_NE(a, b);
  EXPECT_NE(a, "keyvalue");
  std::vector<Got> got;
  auto end = Collect(*lf, &got);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 54u);
  ASSERT_EQ(got.size(), 2u);
  for (const Got& g : got) {
    EXPECT_EQ(g.key, "key");
    EXPECT_EQ(g.value, "value");
  }
  // File 1, length 17, offset 37: the pointer covers the whole record, header and CRC included,
  // not just the value.
  EXPECT_EQ(got[1].vp, (ValuePointer{1, 17, 37}));
  // A reopened file finds its key in the registry and reads the same.
  ASSERT_TRUE(lf->Close(-1).ok());
  std::vector<Got> again;
  EXPECT_EQ(*Collect(*Reopen(1, true), &again), 54u);
  EXPECT_EQ(again.size(), 2u);
}

TEST_F(LogFileTest, TornLastRecord) {
  for (bool encrypted : {false, true}) {
    uint32_t fid = encrypted ? 2 : 1;
    auto lf = Create(fid, encrypted);
    Write(lf.get(), NewEntry("a", "1"));
    // Each record here is 5 + 1 + 1 + 4 = 11 bytes, so the first ends at 31 and the second at 42.
    // Cutting to 41 must bring the valid end back to 31.
    uint32_t first_end = lf->writeAt();
    Write(lf.get(), NewEntry("b", "2"));
    ASSERT_TRUE(lf->Truncate(lf->writeAt() - 1).ok());  // lose the last checksum byte
    std::vector<Got> got;
    auto end = Collect(*lf, &got);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, first_end);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key, "a");
  }
}

// Each case writes its records to a file of its own and states which keys come out and after how
// many records the valid end lies. A transaction that is not closed properly delivers nothing and
// holds the valid end before its first record, even though its records are intact.
TEST_F(LogFileTest, Transactions) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::vector<std::string> want_keys;  // user keys delivered
    size_t valid_records;                // records up to the valid end
  };
  const std::vector<Case> cases = {
      {"committed",
       {TxnEntry("a", 5, "1"), TxnEntry("b", 5, "2"), TxnEntry("c", 5, "3"), FinEntry(5)},
       {"a", "b", "c"},
       4},
      {"missing marker",
       {NewEntry("p", "0"), TxnEntry("a", 5, "1"), TxnEntry("b", 5, "2"), TxnEntry("c", 5, "3")},
       {"p"},
       1},
      {"plain entry inside a transaction",
       {TxnEntry("a", 5, "1"), NewEntry("p", "0"), FinEntry(5)},
       {},
       0},
      {"mixed commit timestamps",
       {TxnEntry("a", 5, "1"), TxnEntry("b", 6, "2"), FinEntry(6)},
       {},
       0},
      {"marker for another timestamp", {TxnEntry("a", 5, "1"), FinEntry(6)}, {}, 0},
      {"two transactions then a plain one",
       {TxnEntry("a", 5, "1"), FinEntry(5), TxnEntry("b", 6, "2"), FinEntry(6), NewEntry("p", "")},
       {"a", "b", "p"},
       5},
  };
  uint32_t fid = 10;
  for (const Case& c : cases) {
    auto lf = Create(fid++, false);
    // ends[i] is the offset just after record i, so a case with n valid records expects ends[n -
    // 1], or the end of the file header when n is 0.
    std::vector<uint32_t> ends;
    for (const Entry& e : c.entries) {
      Write(lf.get(), e);
      ends.push_back(lf->writeAt());
    }
    std::vector<Got> got;
    auto end = Collect(*lf, &got);
    ASSERT_TRUE(end.ok()) << c.name;
    EXPECT_EQ(*end, c.valid_records == 0 ? vlogHeaderSize : ends[c.valid_records - 1]) << c.name;
    std::vector<std::string> keys;
    for (const Got& g : got) {
      // Only transaction entries were written with a timestamp in the key; parsing a plain key
      // such as "p" would treat its own bytes as one.
      keys.push_back(g.meta & bitTxn ? std::string(y::ParseKey(g.key)) : g.key);
      EXPECT_FALSE(g.meta & bitFinTxn) << c.name;
    }
    EXPECT_EQ(keys, c.want_keys) << c.name;
  }
}

// A key one byte over kMaxRecordKeySize ends the valid data although its checksum is right, and
// the sound record after it is not reached. A key of exactly 65536 bytes is still read.
TEST_F(LogFileTest, OversizedKeyEndsValidData) {
  auto lf = Create(1, false);
  Write(lf.get(), NewEntry("ok", "1"));
  uint32_t end1 = lf->writeAt();
  Write(lf.get(), NewEntry(std::string(65537, 'k'), "v"));  // whole, with a valid checksum
  Write(lf.get(), NewEntry("after", "2"));
  std::vector<Got> got;
  EXPECT_EQ(*Collect(*lf, &got), end1);
  EXPECT_EQ(got.size(), 1u);

  auto lf2 = Create(2, false);
  Write(lf2.get(), NewEntry(std::string(65536, 'k'), "v"));  // the limit itself is fine
  got.clear();
  EXPECT_EQ(*Collect(*lf2, &got), lf2->writeAt());
  EXPECT_EQ(got.size(), 1u);
}

// Flipping any single bit of any record never yields a wrong entry: the
// damaged record and everything after it are cut off.
TEST_F(LogFileTest, BitFlipsNeverDeliverWrongEntries) {
  // The first record takes 18 bytes, as its expiry of 1000 needs two, and ends at 38; the second
  // also takes 18 and ends at 56. The loops flip every bit from offset 20 to 55, one at a time.
  for (bool encrypted : {false, true}) {
    uint32_t fid = encrypted ? 2 : 1;
    auto lf = Create(fid, encrypted, 4096);
    Entry e1 = NewEntry("first", "one");
    e1.ExpiresAt = 1000;
    e1.UserMeta = 3;
    Write(lf.get(), e1);
    uint32_t end1 = lf->writeAt();
    Write(lf.get(), NewEntry("second", "two"));
    uint32_t end2 = lf->writeAt();
    for (uint32_t at = vlogHeaderSize; at < end2; ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        lf->mmap().data()[at] ^= static_cast<char>(1 << bit);
        std::vector<Got> got;
        auto end = Collect(*lf, &got);
        // Flipping the same bit again restores the byte. This comes before the checks, so each
        // round starts from an undamaged file.
        lf->mmap().data()[at] ^= static_cast<char>(1 << bit);
        // Damage is not an error of iterate(); it only moves the valid end back.
        ASSERT_TRUE(end.ok());
        if (at < end1) {
          EXPECT_EQ(*end, vlogHeaderSize) << at << ":" << bit;
          EXPECT_TRUE(got.empty());
        } else {
          EXPECT_EQ(*end, end1) << at << ":" << bit;
          ASSERT_EQ(got.size(), 1u);
          EXPECT_EQ(got[0].key, "first");
          EXPECT_EQ(got[0].value, "one");
          EXPECT_EQ(got[0].expires_at, 1000u);
          EXPECT_EQ(got[0].user_meta, 3);
        }
      }
    }
  }
}

// The callback fails on the first entry, so the second must not be delivered, and the message
// names the file's path.
TEST_F(LogFileTest, CallbackErrorEndsIteration) {
  auto lf = Create(1, false);
  Write(lf.get(), NewEntry("a", "1"));
  Write(lf.get(), NewEntry("b", "2"));
  int calls = 0;
  auto r = lf->iterate(false, 0, [&](const Entry&, const ValuePointer&) {
    ++calls;
    return Status::Internal("stop here");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.status().message(), "Iteration function. Path=" + Path(1) + ". Error=stop here");
}

TEST_F(LogFileTest, ZeroTailAndDoneWriting) {
  auto lf = Create(1, false, 4096);
  std::memset(lf->mmap().data() + 20, 0x55, 200);  // leftovers of an earlier life
  Write(lf.get(), NewEntry("a", "1"));
  // The record fills offsets 20 to 30, and the 22 bytes from 31 on must be zero. Without them the
  // reader would take the 0x55 leftovers for the next record header.
  for (uint32_t i = 0; i < maxHeaderSize; ++i) EXPECT_EQ(lf->mmap().data()[lf->writeAt() + i], 0);
  std::vector<Got> got;
  EXPECT_EQ(*Collect(*lf, &got), lf->writeAt());
  EXPECT_EQ(got.size(), 1u);

  ASSERT_TRUE(lf->doneWriting(lf->writeAt()).ok());
  EXPECT_EQ(fs::file_size(Path(1)), lf->writeAt());
  EXPECT_EQ(lf->size(), lf->writeAt());
  ASSERT_TRUE(lf->Delete().ok());
  EXPECT_FALSE(fs::exists(Path(1)));
}

TEST_F(LogFileTest, ReadOnlyFileIterates) {
  {
    // The record is written and the file closed in a scope of its own, so that the read-only open
    // starts from a finished file.
    auto lf = Create(1, true);
    Write(lf.get(), NewEntry("a", "1"));
    ASSERT_TRUE(lf->Close(-1).ok());
  }
  auto ro = Reopen(1, true, O_RDONLY);
  std::vector<Got> got;
  // File header 20, CRC 4, record header 5, then one byte each of key and value: the record ends
  // at 31.
  EXPECT_EQ(*Collect(*ro, &got), 20u + 4 + 5 + 1 + 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, "1");
  EXPECT_TRUE(ro->Truncate(kFileSize).ok());  // same length: nothing to do
  Status s = ro->Truncate(kFileSize / 2);     // a change is refused, not fatal
  EXPECT_TRUE(s.IsFailedPrecondition()) << s;
  EXPECT_EQ(fs::file_size(Path(1)), static_cast<uintmax_t>(kFileSize));
}

// writeRecord builds the record in the mapping; its bytes must be exactly
// those encodeEntry gives for the same entry at the same offset (the IV of an
// encrypted record depends on it), and read back as the entry.
TEST_F(LogFileTest, RecordWrittenInPlaceMatchesEncodedEntry) {
  struct Case {
    std::string key, value;
    uint8_t meta, user_meta;
    uint64_t expires_at;
  };
  // The cases vary the header length: the 5000-byte value needs a two-byte vlen, and an expiry of
  // 2^40 a six-byte varint. None sets bitTxn, so each entry is delivered without an end marker.
  const std::vector<Case> cases = {
      {"abc", "hello", 0, 0, 0},
      {y::KeyWithTs("k", 9), "", bitDelete, 7, 300},
      {y::KeyWithTs("long", 1), std::string(5000, 'v'), bitValuePointer, 1, uint64_t{1} << 40},
      {y::KeyWithTs("d", 4), "1", bitDiscardEarlierVersions, 0, 0},
  };
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const uint32_t fid = encrypted ? 2 : 1;
    auto lf = Create(fid, encrypted);
    for (const Case& c : cases) {
      Entry e = NewEntry(c.key, c.value);
      e.meta = c.meta;
      e.UserMeta = c.user_meta;
      e.ExpiresAt = c.expires_at;
      // Taken before writeRecord advances writeAt; the expected bytes must be encoded for the
      // offset at which the record will really lie.
      const uint32_t at = lf->writeAt();
      std::string want;
      ASSERT_TRUE(lf->encodeEntry(&want, e, at).ok());
      ASSERT_TRUE(lf->writeRecord(c.key, c.value, c.expires_at, c.meta, c.user_meta).ok());
      EXPECT_EQ(lf->writeAt(), at + want.size());
      EXPECT_EQ(std::string(lf->mmap().data() + at, want.size()), want);
      // The next header's bytes are cleared: the log ends here.
      EXPECT_EQ(std::string(lf->mmap().data() + lf->writeAt(), maxHeaderSize),
                std::string(maxHeaderSize, '\0'));
    }
    std::vector<Got> got;
    ASSERT_TRUE(Collect(*lf, &got).ok());
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
      EXPECT_EQ(got[i].key, cases[i].key);
      EXPECT_EQ(got[i].value, cases[i].value);
      EXPECT_EQ(got[i].meta, cases[i].meta);
      EXPECT_EQ(got[i].user_meta, cases[i].user_meta);
      EXPECT_EQ(got[i].expires_at, cases[i].expires_at);
    }
  }
}

// An 8192-byte value cannot fit a 4096-byte mapping. Both ways of writing must refuse it and leave
// writeAt where it was, so that the next record follows the last good one without a gap.
TEST_F(LogFileTest, RecordPastTheMappingIsRefused) {
  auto lf = Create(1, false, 4096);
  Entry big = NewEntry("k", std::string(8192, 'v'));
  std::string buf;
  const uint32_t before = lf->writeAt();
  Status s = lf->writeEntry(&buf, big);
  EXPECT_TRUE(s.IsFailedPrecondition()) << s;
  EXPECT_EQ(lf->writeAt(), before);
  s = lf->writeRecord(big.Key, big.Value, 0, 0, 0);
  EXPECT_TRUE(s.IsFailedPrecondition()) << s;
  EXPECT_EQ(lf->writeAt(), before);
  Write(lf.get(), NewEntry("a", "1"));  // the file is still usable
  std::vector<Got> got;
  ASSERT_TRUE(Collect(*lf, &got).ok());
  EXPECT_EQ(got.size(), 1u);
}

TEST(EntryTest, ThresholdsAndSetters) {
  Entry e = NewEntry("key", std::string(100, 'v'));
  EXPECT_FALSE(e.isZero());
  // The 100-byte value is below the threshold of 101 and counts in full, giving 105.
  EXPECT_EQ(e.estimateSizeAndSetThreshold(101), 3 + 100 + 2);
  EXPECT_EQ(e.valThreshold, 101);
  // The first call stored 101 in the entry, so the 50 passed now has no effect; had it been used,
  // the result would be 17.
  EXPECT_EQ(e.estimateSizeAndSetThreshold(50), 3 + 100 + 2);  // fixed once
  Entry f = NewEntry("key", std::string(100, 'v'));
  // A value as long as the threshold is no longer kept inline; it counts as 12 bytes, the length
  // of an encoded ValuePointer.
  EXPECT_EQ(f.estimateSizeAndSetThreshold(100), 3 + 12 + 2);
  EXPECT_FALSE(f.skipVlogAndSetThreshold(1));
  Entry g = NewEntry("k", "v");
  EXPECT_TRUE(g.skipVlogAndSetThreshold(2));

  g.meta = bitDelete | bitTxn;
  g.WithDiscard().WithMeta(9);
  // WithDiscard replaces the earlier meta bits instead of adding to them, and WithMeta sets only
  // the user meta.
  EXPECT_EQ(g.meta, bitDiscardEarlierVersions);
  EXPECT_EQ(g.UserMeta, 9);
  // The clock is read before and after WithTTL because the second may change in between; the
  // expiry must lie between both readings plus one hour.
  uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  g.WithTTL(std::chrono::hours(1));
  uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_GE(g.ExpiresAt, before + 3600);
  EXPECT_LE(g.ExpiresAt, after + 3600);
  EXPECT_TRUE(Entry().isZero());
}

TEST(ValuePointerTest, Encoding) {
  ValuePointer vp{1, 300, 20};
  // The fields are stored as 32-bit little-endian numbers in the order file, length, offset; the
  // length 300 is 0x012c and so appears as 2c 01.
  EXPECT_EQ(vp.Encode(), std::string("\x01\0\0\0\x2c\x01\0\0\x14\0\0\0", 12));
  ValuePointer back;
  back.Decode(vp.Encode());
  EXPECT_EQ(back, vp);
  EXPECT_TRUE(ValuePointer{}.IsZero());
  // Order goes by file, then offset, then length: offset 5 sorts before 6 although its length, 9,
  // is the larger one. The next check has equal offsets, so the length decides.
  EXPECT_TRUE((ValuePointer{1, 9, 5}.Less(ValuePointer{1, 1, 6})));
  EXPECT_TRUE((ValuePointer{1, 1, 5}.Less(ValuePointer{1, 2, 5})));
}

}  // namespace
}  // namespace vallow

namespace vallow {
namespace {

// The fuzz seeds (src/testdata/fuzz/log_record) keep the reading property
// of the fuzz target (log_record_testutil.h): among them a record whose key
// length is stored with a redundant continuation byte, valid as stored but
// not the canonical encoding.
TEST_F(LogFileTest, FuzzSeedsReplay) {
  auto reg = logtest::FixedRegistry(dir_);
  ASSERT_NE(reg, nullptr);
  int seeds = 0;
  for (const auto& ent :
       fs::directory_iterator(std::string(VALLOW_SOURCE_DIR) + "/src/testdata/fuzz/log_record")) {
    std::ifstream in(ent.path(), std::ios::binary);
    std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(input.empty());
    int delivered = 0;
    // An empty string means that the property held; otherwise the returned text shows up in the
    // test's failure output.
    EXPECT_EQ(logtest::CheckLogRecords(reg.get(), logtest::FileOfInput(input), Path(98), Path(99),
                                       &delivered),
              "")
        << ent.path();
    // A seed that delivers no record would pass the check without testing anything, so each must
    // yield at least one.
    EXPECT_GT(delivered, 0) << ent.path();
    ++seeds;
  }
  // Guards against an empty seed directory, with which the loop would not run and the test would
  // pass.
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace vallow
