/*
 * Checks the registry through its public calls against real files in a temporary directory,
 * comparing keys, error texts and raw file bytes. Every test but the seed replay shares one
 * fixture, whose options point the registries at the same directory and the same hand-driven
 * clock. Time moves only when a test moves it, so whether LatestDataKey() returns the old key or
 * makes a new one is decided by the test. The usual path is to open, make a key, note the file's
 * bytes or size, disturb the clock, file or master key, and open again. Offsets into the file
 * build on the 28-byte header, 16 bytes of IV and 12 of sanity text.
 */
#include "key_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fake_clock_testutil.h"
#include "base/temp_dir_testutil.h"
#include "options.h"
#include "y/checksum.h"
#include "y/coding.h"
#include "y/error.h"
#include "z/fault_injection_fs_testutil.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the raw bytes. A file that cannot be opened gives an empty string and no error, so a
// comparison with known non-empty contents is what exposes a missing file.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream is flushed and closed on return, so a registry opened next
// sees all the bytes.
void WriteFile(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

class KeyRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  // Options for a writable registry in dir_. The clock callback captures the fixture, so one
  // change of clock_ is seen by every registry open at that time, and such a registry must not
  // outlive the test.
  KeyRegistryOptions Opts(std::string key) {
    KeyRegistryOptions o;
    o.Dir = dir_;
    o.EncryptionKey = std::move(key);
    o.EncryptionKeyRotationDuration = 24h * 10;
    o.Now = [this] { return clock_.Seconds(); };
    return o;
  }
  std::string RegistryPath() const { return dir_ + "/KEYREGISTRY"; }

  TempDir tmp_;
  std::string dir_;
  FakeClock clock_{1700000000};
  // 32 bytes, the longest length accepted.
  const std::string master_ = std::string("0123456789abcdef0123456789abcdef");
};

TEST_F(KeyRegistryTest, MasterKeyLength) {
  // The lengths lie just beside the accepted ones or between them: 15 is one short of 16, 20 falls
  // between 16 and 24, and 31 and 33 enclose 32.
  for (size_t len : {1, 15, 20, 31, 33}) {
    auto r = OpenKeyRegistry(Opts(std::string(len, 'k')));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.status().Is(ErrInvalidEncryptionKey));
    EXPECT_EQ(r.status().message(),
              "During OpenKeyRegistry error: Encryption key's length should beeither 16, 24, or "
              "32 bytes");
  }
  // The key length has to be checked before the file is created; otherwise a refused open would
  // leave a registry behind.
  EXPECT_FALSE(fs::exists(RegistryPath()));
  for (size_t len : {0, 16, 24, 32}) {
    auto r = OpenKeyRegistry(Opts(std::string(len, 'k')));
    ASSERT_TRUE(r.ok()) << len << r.status();
    // Without the removal the next length would open a file written under the previous key and
    // fail as a mismatch.
    fs::remove(RegistryPath());
  }
}

TEST_F(KeyRegistryTest, KeysSurviveReopenEncipheredOnDisk) {
  std::string plain;
  {
    auto r = OpenKeyRegistry(Opts(master_));
    ASSERT_TRUE(r.ok()) << r.status();
    // Opening makes no data key: the file holds just the header until LatestDataKey() is called.
    EXPECT_EQ(fs::file_size(RegistryPath()), 28u);  // IV + sanity text
    auto dk = (*r)->LatestDataKey();
    ASSERT_TRUE(dk.ok()) << dk.status();
    ASSERT_NE(*dk, nullptr);
    EXPECT_EQ((*dk)->key_id(), 1u);
    // A data key is made as long as the master key, here 32 bytes.
    EXPECT_EQ((*dk)->data().size(), master_.size());
    EXPECT_EQ((*dk)->iv().size(), 16u);
    EXPECT_EQ((*dk)->created_at(), clock_.Seconds());
    plain = (*dk)->data();
    ASSERT_TRUE((*r)->Close().ok());
  }
  // The plain key bytes must occur nowhere in the file, which shows that the record was enciphered
  // before it was appended.
  EXPECT_EQ(ReadFile(RegistryPath()).find(plain), std::string::npos);

  auto r = OpenKeyRegistry(Opts(master_));
  ASSERT_TRUE(r.ok()) << r.status();
  auto dk = (*r)->DataKey(1);
  ASSERT_TRUE(dk.ok());
  EXPECT_EQ((*dk)->data(), plain);
  EXPECT_EQ((*r)->NextKeyID(), 1u);
  EXPECT_EQ((*r)->LastCreated(), clock_.Seconds());
}

TEST_F(KeyRegistryTest, WrongMasterKeyIsAMismatch) {
  struct Case {
    std::string written_with, opened_with;
  };
  // In turn: another key of the same length, a key of another length, a plain file opened with a
  // key, and an enciphered file opened without one.
  const Case cases[] = {
      {master_, std::string(32, 'x')},
      {master_, std::string(16, 'x')},
      {"", master_},
      {master_, ""},
  };
  for (const Case& c : cases) {
    fs::remove(RegistryPath());
    {
      auto r = OpenKeyRegistry(Opts(c.written_with));
      ASSERT_TRUE(r.ok());
      ASSERT_TRUE((*r)->LatestDataKey().ok());
    }
    // The writable open comes first on purpose. Had it replaced the file with one under the wrong
    // key, the read-only open after it would succeed and fail the test.
    for (bool ro : {false, true}) {
      auto o = Opts(c.opened_with);
      o.ReadOnly = ro;
      auto r = OpenKeyRegistry(o);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.status().Is(ErrEncryptionKeyMismatch)) << r.status();
      EXPECT_EQ(r.status().message(), "Encryption key mismatch");
    }
  }
}

TEST_F(KeyRegistryTest, FromDatabaseOptions) {
  Options opt = DefaultOptions(dir_)
                    .WithEncryptionKey(master_)
                    .WithEncryptionKeyRotationDuration(std::chrono::hours(1))
                    .WithReadOnly(true);
  KeyRegistryOptions o = KeyRegistryOptionsFrom(opt);
  EXPECT_EQ(o.Dir, dir_);
  EXPECT_TRUE(o.ReadOnly);
  EXPECT_FALSE(o.InMemory);
  EXPECT_EQ(o.EncryptionKey, master_);
  EXPECT_EQ(o.EncryptionKeyRotationDuration, std::chrono::hours(1));
  // With no file present, a successful open that creates nothing shows that the read-only flag
  // took effect through this overload too.
  auto r = OpenKeyRegistry(opt);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_FALSE(fs::exists(RegistryPath()));
}

TEST_F(KeyRegistryTest, ReadOnlyWithoutFileCreatesNothing) {
  auto o = Opts(master_);
  o.ReadOnly = true;
  auto r = OpenKeyRegistry(o);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_TRUE((*r)->DataKeys().empty());
  EXPECT_FALSE(fs::exists(RegistryPath()));
  EXPECT_FALSE((*r)->LatestDataKey().ok());  // cannot persist a new key
  EXPECT_FALSE(fs::exists(RegistryPath()));
  EXPECT_TRUE((*r)->Close().ok());
}

TEST_F(KeyRegistryTest, RotationByAge) {
  auto r = OpenKeyRegistry(Opts(master_));
  ASSERT_TRUE(r.ok());
  auto k1 = (*r)->LatestDataKey();
  ASSERT_TRUE(k1.ok());
  uint64_t size1 = fs::file_size(RegistryPath());
  clock_.Advance(std::chrono::seconds(10 * 60));  // ten minutes later: the same key
  auto again = (*r)->LatestDataKey();
  ASSERT_TRUE(again.ok());
  // Compares pointers, not contents: a key that is still fresh is handed out as the same shared
  // object.
  EXPECT_EQ(again->get(), k1->get());
  EXPECT_EQ(fs::file_size(RegistryPath()), size1);

  // Lands exactly on the limit: 10 * 24 * 3600 = 864000 seconds after creation. An age equal to
  // the duration already counts as too old.
  clock_.SetSeconds(
      static_cast<double>((*k1)->created_at() + 10 * 24 * 3600));  // the full duration: a new key
  auto k2 = (*r)->LatestDataKey();
  ASSERT_TRUE(k2.ok());
  EXPECT_EQ((*k2)->key_id(), 2u);
  EXPECT_NE((*k2)->data(), (*k1)->data());
  uint64_t size2 = fs::file_size(RegistryPath());
  // size1 - 28 is the size of the first record and size2 - size1 that of the second. They agree
  // because ids 1 and 2 and the two creation times encode to the same lengths.
  EXPECT_EQ(size2 - size1, size1 - 28);  // exactly one more record of the same size
  ASSERT_TRUE((*r)->Close().ok());

  // The clock has not moved since key 2 was made, so the reopened registry must return key 2. It
  // would make a third key if the creation time were not restored from the file.
  auto re = OpenKeyRegistry(Opts(master_));
  ASSERT_TRUE(re.ok());
  EXPECT_EQ((*re)->DataKeys().size(), 2u);
  auto latest = (*re)->LatestDataKey();
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ((*latest)->key_id(), 2u);
  EXPECT_EQ((*latest)->data(), (*k2)->data());
}

TEST_F(KeyRegistryTest, NoMasterKeyMeansNoDataKey) {
  for (bool in_memory : {false, true}) {
    auto o = Opts("");
    o.InMemory = in_memory;
    auto r = OpenKeyRegistry(o);
    ASSERT_TRUE(r.ok());
    auto dk = (*r)->LatestDataKey();
    ASSERT_TRUE(dk.ok());
    EXPECT_EQ(*dk, nullptr);
  }
}

TEST_F(KeyRegistryTest, InMemoryKeepsNoFile) {
  auto o = Opts(master_);
  o.InMemory = true;
  auto r = OpenKeyRegistry(o);
  ASSERT_TRUE(r.ok());
  auto dk = (*r)->LatestDataKey();
  ASSERT_TRUE(dk.ok());
  EXPECT_EQ((*dk)->key_id(), 1u);
  EXPECT_FALSE(fs::exists(RegistryPath()));
  EXPECT_TRUE((*r)->Close().ok());
}

TEST_F(KeyRegistryTest, DataKeyLookup) {
  auto r = OpenKeyRegistry(Opts(master_));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->LatestDataKey().ok());
  auto none = (*r)->DataKey(0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  // Id 99 was never made. Unlike id 0, which means no encryption, it has to be an error, or a
  // caller would take an enciphered table for a plain one.
  auto bad = (*r)->DataKey(99);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.status().Is(ErrInvalidDataKeyID));
  EXPECT_EQ(bad.status().message(), "Error for the KEY ID 99 error: Invalid datakey id");
}

TEST_F(KeyRegistryTest, RewriteUnderNewMasterKey) {
  auto r = OpenKeyRegistry(Opts(master_));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->LatestDataKey().ok());
  // Eleven days exceed the ten-day duration, so the next call adds a second key and the rewrite
  // has more than one record to carry over.
  clock_.Advance(std::chrono::seconds(11 * 24 * 3600));
  ASSERT_TRUE((*r)->LatestDataKey().ok());
  std::vector<KeyRegistry::DataKeyPtr> before = (*r)->DataKeys();
  ASSERT_EQ(before.size(), 2u);

  const std::string next(16, 'n');
  // Only the options carry the new master key; the source registry keeps its own. From here on r
  // is used just for reading, since its open file is the one that was replaced.
  ASSERT_TRUE(WriteKeyRegistry(**r, Opts(next)).ok());
  EXPECT_FALSE(fs::exists(dir_ + "/REWRITE-KEYREGISTRY"));
  auto old = OpenKeyRegistry(Opts(master_));
  EXPECT_TRUE(old.status().Is(ErrEncryptionKeyMismatch));

  auto re = OpenKeyRegistry(Opts(next));
  ASSERT_TRUE(re.ok()) << re.status();
  std::vector<KeyRegistry::DataKeyPtr> after = (*re)->DataKeys();
  ASSERT_EQ(after.size(), before.size());
  // DataKeys() returns id order, so equal positions hold the same key.
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i]->key_id(), before[i]->key_id());
    EXPECT_EQ(after[i]->data(), before[i]->data());
    EXPECT_EQ(after[i]->created_at(), before[i]->created_at());
  }
  // The source registry's keys are untouched by the rewrite.
  EXPECT_EQ((*r)->DataKeys()[0]->data(), before[0]->data());
}

// Injected failures of the registry's file calls come back as errors and
// leave KEYREGISTRY as it was: a new data key that could not be stored is
// not handed out, and a rewrite that could not finish keeps the old file.
TEST_F(KeyRegistryTest, InjectedFileFailuresKeepTheRegistry) {
  using z::FileOp;
  struct Case {
    std::string name;
    FileOp op;
    std::string file;
    bool rewrite;       // fails WriteKeyRegistry; else a new data key
    bool torn = false;  // the failing write stores half of its bytes
  };
  // The leading slash in "/KEYREGISTRY" tells the live file from the rewrite file, whose name also
  // ends in KEYREGISTRY but has "REWRITE-" before it.
  const std::vector<Case> cases = {
      {"append of a new key", FileOp::kWrite, "/KEYREGISTRY", false},
      {"torn append of a new key", FileOp::kWrite, "/KEYREGISTRY", false, true},
      {"write of the rewrite", FileOp::kWrite, "REWRITE-KEYREGISTRY", true},
      {"rename of the rewrite", FileOp::kRename, "REWRITE-KEYREGISTRY", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so its first key has id 1 and the counts below
    // hold whatever the previous case stored.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Declared before the registries, and so destroyed after them, because they use it without
    // owning it.
    z::FaultInjectionFileSystem ffs;
    KeyRegistryOptions opt = Opts(master_);
    opt.FS = &ffs;
    auto r = OpenKeyRegistry(opt);
    ASSERT_TRUE(r.ok()) << r.status();
    ASSERT_TRUE((*r)->LatestDataKey().ok());
    const std::string before = ReadFile(RegistryPath());
    clock_.Advance(std::chrono::seconds(11 * 24 * 3600));  // the next LatestDataKey makes a new key

    // Armed only now, after the file and its first key are written, so that the fault hits the
    // operation under test and not the setup.
    if (c.torn) {
      ffs.TearWrites(c.file);
    } else {
      ffs.FailOn(c.op, c.file);
    }
    Status s = c.rewrite ? WriteKeyRegistry(**r, opt) : (*r)->LatestDataKey().status();
    EXPECT_TRUE(s.IsIOError()) << s;
    EXPECT_EQ(ffs.InjectedFaults(), 1);
    // For the torn append this means that the half record already stored was taken away again.
    // Left in place, it would make later opens fail, as the torn cases in DamagedFiles show.
    EXPECT_EQ(ReadFile(RegistryPath()), before);
    // The key that could not be stored must not stay in memory either, or tables could be
    // enciphered under a key that is lost on restart.
    EXPECT_EQ((*r)->DataKeys().size(), 1u);
    ASSERT_TRUE((*r)->Close().ok());

    // The file still opens under the same master key, with the one key; a
    // new key made now is stored synchronously.
    ffs.ResetCounts();
    auto re = OpenKeyRegistry(opt);
    ASSERT_TRUE(re.ok()) << re.status();
    EXPECT_EQ((*re)->DataKeys().size(), 1u);
    auto dk = (*re)->LatestDataKey();
    ASSERT_TRUE(dk.ok()) << dk.status();
    // Id 2 also shows that a failed append used up no id.
    EXPECT_EQ((*dk)->key_id(), 2u);
    std::vector<std::string> syncs;
    for (const auto& p : ffs.SyncPoints()) syncs.push_back(p.ToString());
    // Opening an existing file adds no sync point, and the new key adds exactly one, the write of
    // its record.
    EXPECT_EQ(syncs, std::vector<std::string>{"write " + RegistryPath()});
    ASSERT_TRUE((*re)->Close().ok());
  }
}

// Damaged registry files fail the open with a clear error (or, for a record
// header without payload, end the key list); none yields a wrong key.
TEST_F(KeyRegistryTest, DamagedFiles) {
  std::string good;
  std::string k1;
  {
    auto r = OpenKeyRegistry(Opts(master_));
    ASSERT_TRUE(r.ok());
    k1 = (*(*r)->LatestDataKey())->data();
    clock_.Advance(std::chrono::seconds(11 * 24 * 3600));
    ASSERT_TRUE((*r)->LatestDataKey().ok());
    good = ReadFile(RegistryPath());
  }
  // The first record starts at offset 28 and the second at 28 + rec. Within a record, bytes 0 to 3
  // are the length, 4 to 7 the checksum, and the payload starts at 8.
  const size_t rec = (good.size() - 28) / 2;  // both records have the same size
  // Returns a copy of the good file with one bit changed in the byte at the given offset.
  auto flip = [&](size_t at) {
    std::string b = good;
    b[at] ^= 0x10;
    return b;
  };
  struct Case {
    std::string name, contents, want_prefix;
    size_t keys;  // when the open succeeds
  };
  // Offset 3 lies in the IV and 20 in the sanity text (16 to 27). Offset 30 is the third length
  // byte, where the flipped bit adds 4096 to a small big-endian length, so the payload would run
  // past the end of the file. Offset 33 is in the checksum and 40 in the payload. The cuts at 28 +
  // rec + 3 and + 8 leave part of the second header, or all of it without payload.
  const std::vector<Case> cases = {
      {"empty", "", "Error while reading IV for key registry. error: ErrEOF: End of file", 0},
      {"short IV", good.substr(0, 10), "Error while reading IV for key registry.", 0},
      {"short sanity", good.substr(0, 20), "Error while reading sanity text.", 0},
      {"flipped IV", flip(3), "Encryption key mismatch", 0},
      {"flipped sanity", flip(20), "Encryption key mismatch", 0},
      {"flipped length", flip(28 + 2), "While reading protobuf", 0},
      {"flipped crc", flip(28 + 5),
       "Error while checking checksum for data key. error: checksum mismatch", 0},
      {"flipped payload", flip(28 + 12), "Error while checking checksum", 0},
      {"torn header", good.substr(0, 28 + rec + 3), "While reading crc in keyRegistryIterator.next",
       0},
      {"header only", good.substr(0, 28 + rec + 8), "", 1},
      {"torn payload", good.substr(0, good.size() - 1),
       "While reading protobuf in keyRegistryIterator.next", 0},
      {"whole", good, "", 2},
  };
  for (const Case& c : cases) {
    WriteFile(RegistryPath(), c.contents);
    for (bool ro : {true, false}) {
      auto o = Opts(master_);
      o.ReadOnly = ro;
      auto r = OpenKeyRegistry(o);
      // An empty prefix marks a case that must open; key 1 then has to decipher to its original
      // bytes.
      if (c.want_prefix.empty()) {
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.status();
        EXPECT_EQ((*r)->DataKeys().size(), c.keys) << c.name;
        EXPECT_EQ((*(*r)->DataKey(1))->data(), k1) << c.name;
      } else {
        ASSERT_FALSE(r.ok()) << c.name;
        // rfind with start position 0 can match only at the beginning, so this is a starts-with
        // test.
        EXPECT_EQ(r.status().message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << r.status();
      }
    }
  }
}

TEST_F(KeyRegistryTest, CrcValidRecordWithBadIVFailsCleanly) {
  // A well-formed record whose iv is not 16 bytes cannot be deciphered.
  auto r = OpenKeyRegistry(Opts(master_));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->Close().ok());
  vallowpb4::DataKey dk;
  dk.set_key_id(1);
  dk.set_data(std::string(32, 'd'));
  dk.set_iv("short");
  std::string payload = dk.SerializeAsString();
  // Length and checksum are correct, so the reader gets past both checks and fails only when it
  // deciphers with the 5-byte iv.
  std::string rec(8, '\0');
  y::PutBigEndian32(rec.data(), static_cast<uint32_t>(payload.size()));
  y::PutBigEndian32(rec.data() + 4, y::Crc32c(payload));
  // The argument is read completely before WriteFile truncates the same path, so the valid header
  // is kept and the record follows it.
  WriteFile(RegistryPath(), ReadFile(RegistryPath()) + rec + payload);
  auto re = OpenKeyRegistry(Opts(master_));
  ASSERT_FALSE(re.ok());
  EXPECT_EQ(re.status().message().rfind("While decrypting datakey in keyRegistryIterator.next", 0),
            0u)
      << re.status();
}

// Adds nothing to the fixture; it gives the threaded test a suite name of its own, which a test
// filter can select.
class KeyRegistryConcurrentTest : public KeyRegistryTest {};

TEST_F(KeyRegistryConcurrentTest, RotationMakesOneKey) {
  auto r = OpenKeyRegistry(Opts(master_));
  ASSERT_TRUE(r.ok());
  KeyRegistry* reg = r->get();
  // In each round 8 threads make 50 calls each, 400 in all, while one new key is due. Threads that
  // find the key stale at the same moment must end up sharing the one that is made.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto dk = reg->LatestDataKey();
          if (!dk.ok() || *dk == nullptr) {
            failures++;
            continue;
          }
          // A returned key must already be found by its id, since another thread may look it up at
          // once.
          auto same = reg->DataKey((*dk)->key_id());
          if (!same.ok() || (*same)->data() != (*dk)->data()) failures++;
        }
      });
    }
    // All threads finish before the clock moves, so the time is constant within a round and only
    // one rotation can fall due.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(reg->NextKeyID(), static_cast<uint64_t>(round + 1));
    // Exactly the rotation duration, which makes the key stale for the next round. No call follows
    // the last advance, so three rounds leave three keys.
    clock_.Advance(std::chrono::seconds(10 * 24 * 3600));
  }
  EXPECT_EQ(reg->DataKeys().size(), 3u);
}

}  // namespace
}  // namespace vallow

namespace vallow {
namespace {

// The fuzz seeds (src/testdata/fuzz/key_registry) read cleanly: byte 0
// selects the master key (32 bytes of 0x2a), as in the fuzzer.
TEST(KeyRegistrySeedsTest, FuzzSeedsReplay) {
  int seeds = 0;
  for (const auto& ent :
       fs::directory_iterator(std::string(VALLOW_SOURCE_DIR) + "/src/testdata/fuzz/key_registry")) {
    std::string input = ReadFile(ent.path());
    // Guards the use of input[0] and substr(1) below.
    ASSERT_FALSE(input.empty());
    KeyRegistryOptions o;
    o.InMemory = true;
    if (input[0] & 1) o.EncryptionKey = std::string(32, '\x2a');
    KeyRegistry reg(o);
    Status s = reg.readKeyRegistry(input.substr(1));
    EXPECT_TRUE(s.ok()) << ent.path() << ": " << s;
    // Data keys are as long as the master key: 32 bytes when the low bit of byte 0 is set,
    // otherwise empty.
    for (const auto& dk : reg.DataKeys()) EXPECT_EQ(dk->data().size(), o.EncryptionKey.size());
    ++seeds;
  }
  // Without this an empty seed directory would pass with nothing checked.
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace vallow
