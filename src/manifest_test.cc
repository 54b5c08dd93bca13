#include "manifest.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "options.h"
#include "y/checksum.h"
#include "y/coding.h"
#include "y/file.h"
#include "z/fault_injection_fs_testutil.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;
using vallowpb4::ManifestChange;

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string Header(uint16_t ext, uint16_t version) {
  std::string h = "Vlow";
  char b[4];
  y::PutBigEndian16(b, ext);
  y::PutBigEndian16(b + 2, version);
  return h + std::string(b, 4);
}

std::string Record(const std::string& payload) {
  char b[8];
  y::PutBigEndian32(b, static_cast<uint32_t>(payload.size()));
  y::PutBigEndian32(b + 4, y::Crc32c(payload));
  return std::string(b, 8) + payload;
}

std::string ChangeSet(const std::vector<ManifestChange>& changes) {
  vallowpb4::ManifestChangeSet cs;
  for (const auto& c : changes) *cs.add_changes() = c;
  return cs.SerializeAsString();
}

ManifestChange Create(uint64_t id, int level = 0) {
  return newCreateChange(id, level, 0, options::CompressionNone);
}

// Live tables with their levels, for comparing manifests.
std::map<uint64_t, int> Levels(const Manifest& m) {
  std::map<uint64_t, int> out;
  for (const auto& [id, tm] : m.Tables) out[id] = tm.Level;
  return out;
}

// Every table is at exactly the level its record names.
void ExpectConsistent(const Manifest& m) {
  size_t inLevels = 0;
  for (size_t l = 0; l < m.Levels.size(); l++) {
    for (uint64_t id : m.Levels[l].Tables) {
      ASSERT_EQ(m.Tables.count(id), 1u) << id;
      EXPECT_EQ(m.Tables.at(id).Level, l) << id;
      inLevels++;
    }
  }
  EXPECT_EQ(inLevels, m.Tables.size());
}

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vallow_manifest_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path() const { return dir_ + "/MANIFEST"; }
  Result<OpenedManifest> Open(bool readOnly = false, uint16_t ext = 0,
                              int64_t threshold = manifestDeletionsRewriteThreshold,
                              z::FileSystem* fs = nullptr) {
    return helpOpenOrCreateManifestFile(dir_, readOnly, ext, threshold, fs);
  }

  std::string dir_;
};

TEST_F(ManifestTest, NewDirectoryGetsHeaderAndEmptyRecord) {
  auto o = Open(false, 0x1234);
  ASSERT_TRUE(o.ok()) << o.status();
  EXPECT_TRUE(o->manifest.Tables.empty());
  ASSERT_TRUE(o->file->close().ok());
  // "Vlow", external magic, version 8, then length 0 and CRC 0.
  EXPECT_EQ(ReadFile(Path()), std::string("Vlow\x12\x34\x00\x08", 8) + std::string(8, '\0'));
  EXPECT_FALSE(fs::exists(dir_ + "/MANIFEST-REWRITE"));
}

TEST_F(ManifestTest, ChangesSurviveReopen) {
  {
    auto o = Open();
    ASSERT_TRUE(o.ok()) << o.status();
    ASSERT_TRUE(o->file
                    ->addChanges({newCreateChange(1, 0, 7, options::CompressionZstd),
                                  newCreateChange(2, 3, 0, options::CompressionSnappy)})
                    .ok());
    ASSERT_TRUE(o->file->addChanges({newDeleteChange(1), Create(5, 1)}).ok());
    ASSERT_TRUE(o->file->close().ok());
  }
  auto o = Open();
  ASSERT_TRUE(o.ok()) << o.status();
  const Manifest& m = o->manifest;
  EXPECT_EQ(Levels(m), (std::map<uint64_t, int>{{2, 3}, {5, 1}}));
  EXPECT_EQ(m.Tables.at(2).Compression, options::CompressionSnappy);
  EXPECT_EQ(m.Creations, 3);
  EXPECT_EQ(m.Deletions, 1);
  ExpectConsistent(m);
  // The file's own copy restarts the counts, as after a rewrite.
  Manifest own = o->file->manifest();
  EXPECT_EQ(Levels(own), Levels(m));
  EXPECT_EQ(own.Creations, 2);
  EXPECT_EQ(own.Deletions, 0);

  // The key id and compression are kept per table across a reopen.
  ASSERT_TRUE(o->file->addChanges({newCreateChange(9, 2, 42, options::CompressionZstd)}).ok());
  ASSERT_TRUE(o->file->close().ok());
  auto again = Open();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->manifest.Tables.at(9).KeyID, 42u);
  EXPECT_EQ(again->manifest.Tables.at(9).Compression, options::CompressionZstd);
}

// A record cut short at the end of the file (a crash during an append) is
// dropped: the file opens with the state before it, and a writable open
// cuts the file back to the last whole record; a read-only open leaves it.
TEST_F(ManifestTest, TornTailIsCutOff) {
  const std::string good = Header(0, 8) + Record(ChangeSet({Create(1), Create(2)}));
  const std::string last = Record(ChangeSet({newDeleteChange(1), Create(3, 2)}));
  for (size_t cut = 0; cut < last.size(); cut++) {
    SCOPED_TRACE(cut);
    WriteFile(Path(), good + last.substr(0, cut));

    auto ro = Open(/*readOnly=*/true);
    ASSERT_TRUE(ro.ok()) << ro.status();
    EXPECT_EQ(Levels(ro->manifest), (std::map<uint64_t, int>{{1, 0}, {2, 0}}));
    EXPECT_FALSE(ro->file->addChanges({Create(4)}).ok());
    ASSERT_TRUE(ro->file->close().ok());
    EXPECT_EQ(fs::file_size(Path()), good.size() + cut);

    auto o = Open();
    ASSERT_TRUE(o.ok()) << o.status();
    EXPECT_EQ(Levels(o->manifest), (std::map<uint64_t, int>{{1, 0}, {2, 0}}));
    EXPECT_EQ(fs::file_size(Path()), good.size());
    // New records go right after the last whole one.
    ASSERT_TRUE(o->file->addChanges({Create(4)}).ok());
    ASSERT_TRUE(o->file->close().ok());
    auto again = Open();
    ASSERT_TRUE(again.ok()) << again.status();
    EXPECT_EQ(Levels(again->manifest), (std::map<uint64_t, int>{{1, 0}, {2, 0}, {4, 0}}));
  }
  // The replay of the full file reports its end as the valid offset; the
  // info command compares it with the size.
  WriteFile(Path(), good + last.substr(0, 5));
  auto f = y::OpenExistingFile(nullptr, Path(), y::kReadOnly);
  ASSERT_TRUE(f.ok());
  auto r = ReplayManifestFile(f->get(), 0);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->truncOffset, static_cast<int64_t>(good.size()));
}

// Damage that is not a torn tail stops the open with an error naming the
// file, and the file is left exactly as it was.
TEST_F(ManifestTest, DamagedManifestFailsOpenAndIsKept) {
  const std::string one = Record(ChangeSet({Create(1), Create(2, 1)}));
  std::string badCrc = one;
  badCrc[4] ^= 0x01;
  std::string bigLen = one;
  y::PutBigEndian32(bigLen.data(), 1 << 20);
  ManifestChange badOp = Create(8);
  badOp.set_op(static_cast<ManifestChange::Operation>(5));
  struct Case {
    const char* name;
    std::string contents;
    uint16_t ext;  // the external magic the open expects
    Code code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty file", "", 0, Code::kCorruption, "manifest has bad magic"},
      {"short header", "Vlow\0", 0, Code::kCorruption, "manifest has bad magic"},
      {"wrong magic", "Blow" + Header(0, 8).substr(4) + one, 0, Code::kCorruption,
       "manifest has bad magic"},
      {"version 7", Header(0, 7) + one, 0, Code::kNotSupported,
       "manifest has unsupported version: 7 (we support 8)."},
      {"external magic", Header(3, 8) + one, 4, Code::kInvalidArgument,
       "Cannot open DB because the external magic number doesn't match. Expected: 4, version "
       "present in manifest: 3\n"},
      {"checksum", Header(0, 8) + badCrc + one, 0, Code::kCorruption,
       "manifest has checksum mismatch"},
      {"checksum of the last record", Header(0, 8) + one + badCrc, 0, Code::kCorruption,
       "manifest has checksum mismatch"},
      {"length past the file", Header(0, 8) + bigLen, 0, Code::kCorruption,
       "Buffer length: 1048576 greater than file size:"},
      {"not a change set", Header(0, 8) + Record("\xff\xff\xff"), 0, Code::kCorruption,
       "does not parse as a change set"},
      {"created twice", Header(0, 8) + one + Record(ChangeSet({Create(2, 3)})), 0,
       Code::kCorruption, "MANIFEST invalid, table 2 exists"},
      {"deleted, never created", Header(0, 8) + one + Record(ChangeSet({newDeleteChange(9)})), 0,
       Code::kCorruption, "MANIFEST removes non-existing table 9"},
      {"id too large for the cache key", Header(0, 8) + Record(ChangeSet({Create(0xFFFFFFFFull)})),
       0, Code::kCorruption, "MANIFEST invalid, table id 4294967295 does not fit in 32 bits"},
      {"level out of range", Header(0, 8) + Record(ChangeSet({Create(3, 256)})), 0,
       Code::kCorruption, "MANIFEST invalid, table 3 at level 256: levels go up to 255"},
      {"unknown op", Header(0, 8) + Record(ChangeSet({badOp})), 0, Code::kCorruption,
       "MANIFEST file has invalid manifestChange op"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path(), c.contents);
    // A table file that the manifest names stays where it is.
    WriteFile(dir_ + "/000001.sst", "table");
    for (bool readOnly : {true, false}) {
      auto o = Open(readOnly, c.ext);
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.status().code(), c.code) << o.status();
      EXPECT_NE(o.status().message().find(c.text), std::string::npos) << o.status();
      EXPECT_NE(o.status().message().find(Path()), std::string::npos) << o.status();
    }
    EXPECT_EQ(ReadFile(Path()), c.contents);
    EXPECT_TRUE(fs::exists(dir_ + "/000001.sst"));
  }
  // The sentinels are recognisable under the file name.
  WriteFile(Path(), Header(0, 8) + badCrc);
  EXPECT_TRUE(Open().status().Is(errBadChecksum));
  WriteFile(Path(), "nope");
  EXPECT_TRUE(Open().status().Is(errBadMagic));
}

// Table files without a manifest: the manifest was lost, and an empty one
// would disown the tables. Other files do not count.
TEST_F(ManifestTest, NoNewManifestOverTableFiles) {
  WriteFile(dir_ + "/KEYREGISTRY", "k");
  WriteFile(dir_ + "/000001.vlog", "v");
  WriteFile(dir_ + "/x.sst", "not a table name");
  WriteFile(dir_ + "/000007.sst", "table");
  auto o = Open();
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.status().code(), Code::kFailedPrecondition);
  EXPECT_NE(o.status().message().find("holds table files such as 000007.sst"), std::string::npos)
      << o.status();
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_EQ(ReadFile(dir_ + "/000007.sst"), "table");

  fs::remove(dir_ + "/000007.sst");
  auto fresh = Open();
  ASSERT_TRUE(fresh.ok()) << fresh.status();
}

TEST_F(ManifestTest, ReadOnlyWithoutManifest) {
  auto o = Open(/*readOnly=*/true);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.status().message(), "no manifest found, required for read-only db");
  EXPECT_FALSE(fs::exists(Path()));
}

// A change set that does not apply is refused whole: neither the recorded
// state nor the file takes any part of it, and later change sets still work.
TEST_F(ManifestTest, RefusedChangeSetLeavesNoTrace) {
  auto o = Open();
  ASSERT_TRUE(o.ok());
  ASSERT_TRUE(o->file->addChanges({Create(1), Create(2, 1)}).ok());
  const std::string before = ReadFile(Path());
  struct Case {
    const char* name;
    std::vector<ManifestChange> changes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"create of a live id", {Create(5, 4), Create(1)}, "MANIFEST invalid, table 1 exists"},
      {"delete of an unknown id",
       {newDeleteChange(1), newDeleteChange(2), newDeleteChange(3)},
       "MANIFEST removes non-existing table 3"},
      {"id too large", {Create(6, 6), Create(1ull << 40)}, "does not fit in 32 bits"},
      {"created and deleted, then deleted again",
       {Create(7, 2), newDeleteChange(7), newDeleteChange(7)},
       "MANIFEST removes non-existing table 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = o->file->addChanges(c.changes);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(c.text), std::string::npos) << s;
    EXPECT_NE(s.message().find(Path()), std::string::npos) << s;
    Manifest m = o->file->manifest();
    EXPECT_EQ(Levels(m), (std::map<uint64_t, int>{{1, 0}, {2, 1}}));
    EXPECT_EQ(m.Creations, 2);
    EXPECT_EQ(m.Deletions, 0);
    EXPECT_EQ(m.Levels.size(), 2u);
    EXPECT_EQ(ReadFile(Path()), before);
  }
  ASSERT_TRUE(o->file->addChanges({newDeleteChange(1), Create(3, 2)}).ok());
  ASSERT_TRUE(o->file->close().ok());
  EXPECT_FALSE(o->file->addChanges({Create(4)}).ok());
  auto again = Open();
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(Levels(again->manifest), (std::map<uint64_t, int>{{2, 1}, {3, 2}}));
}

// The file is rewritten only when deletions pass the threshold and also
// outnumber the live tables ten times over.
TEST_F(ManifestTest, RewriteWhenDeletionsDominate) {
  struct Case {
    int64_t created;
    int64_t deleted;
    bool rewritten;
  };
  // 10001 deletions: rewritten with 1000 live tables, appended with 1001
  // (10001 is not more than 10 x 1001); 10000 deletions are not past the
  // threshold.
  const std::vector<Case> cases = {
      {11001, 10001, true}, {11002, 10001, false}, {10500, 10000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created);
    fs::remove(Path());
    auto o = Open();
    ASSERT_TRUE(o.ok());
    std::vector<ManifestChange> creates, deletes;
    for (int64_t i = 1; i <= c.created; i++) creates.push_back(Create(i, i % 3));
    for (int64_t i = 1; i <= c.deleted; i++) deletes.push_back(newDeleteChange(i));
    ASSERT_TRUE(o->file->addChanges(creates).ok());
    const auto sizeBefore = fs::file_size(Path());
    ASSERT_TRUE(o->file->addChanges(deletes).ok());
    Manifest m = o->file->manifest();
    const int64_t live = c.created - c.deleted;
    EXPECT_EQ(static_cast<int64_t>(m.Tables.size()), live);
    EXPECT_EQ(m.Creations, c.rewritten ? live : c.created);
    EXPECT_EQ(m.Deletions, c.rewritten ? 0 : c.deleted);
    if (c.rewritten) {
      // Exactly the header and one record creating every live table.
      EXPECT_EQ(ReadFile(Path()), Header(0, 8) + Record(ChangeSet(m.asChanges())));
      EXPECT_FALSE(fs::exists(dir_ + "/MANIFEST-REWRITE"));
    } else {
      EXPECT_GT(fs::file_size(Path()), sizeBefore);
    }
    // Appends after a rewrite land in the new file.
    ASSERT_TRUE(o->file->addChanges({Create(100000, 5)}).ok());
    ASSERT_TRUE(o->file->close().ok());
    auto again = Open();
    ASSERT_TRUE(again.ok()) << again.status();
    Manifest want = m;
    ASSERT_TRUE(applyManifestChange(&want, Create(100000, 5)).ok());
    EXPECT_EQ(Levels(again->manifest), Levels(want));
    EXPECT_EQ(again->manifest.Deletions, c.rewritten ? 0 : c.deleted);
    ExpectConsistent(again->manifest);
    ASSERT_TRUE(again->file->close().ok());
  }
}

// Crash points of a rewrite. Before the rename, "MANIFEST" is the old file
// and whatever "MANIFEST-REWRITE" holds is ignored (and replaced by the next
// rewrite); after it, "MANIFEST" is the complete new file. Either opens to a
// state that the caller was told about.
TEST_F(ManifestTest, CrashDuringRewriteLeavesOldOrNewManifest) {
  std::vector<ManifestChange> creates, deletes;
  for (uint64_t i = 1; i <= 30; i++) creates.push_back(Create(i, i % 4));
  for (uint64_t i = 1; i <= 28; i++) deletes.push_back(newDeleteChange(i));
  std::string oldFile, newFile;
  Manifest oldState, newState;
  {
    auto o = Open(false, 0, /*threshold=*/20);
    ASSERT_TRUE(o.ok());
    ASSERT_TRUE(o->file->addChanges(creates).ok());
    oldFile = ReadFile(Path());
    oldState = o->file->manifest();
    ASSERT_TRUE(o->file->addChanges(deletes).ok());  // 28 > 20 and 28 > 10 * 2: rewrite
    newFile = ReadFile(Path());
    newState = o->file->manifest();
    ASSERT_TRUE(o->file->close().ok());
  }
  ASSERT_EQ(newState.Deletions, 0);
  ASSERT_EQ(newFile, Header(0, 8) + Record(ChangeSet(newState.asChanges())));

  // Crashed while writing MANIFEST-REWRITE, at every length of it.
  for (size_t cut = 0; cut <= newFile.size(); cut++) {
    SCOPED_TRACE(cut);
    WriteFile(Path(), oldFile);
    WriteFile(dir_ + "/MANIFEST-REWRITE", newFile.substr(0, cut));
    auto o = Open(false, 0, 20);
    ASSERT_TRUE(o.ok()) << o.status();
    EXPECT_EQ(Levels(o->manifest), Levels(oldState));
    ASSERT_TRUE(o->file->close().ok());
  }
  // The next rewrite truncates the stray file before writing it.
  {
    WriteFile(dir_ + "/MANIFEST-REWRITE", std::string(10000, 'x'));
    auto o = Open(false, 0, 20);
    ASSERT_TRUE(o.ok());
    ASSERT_TRUE(o->file->addChanges(deletes).ok());
    EXPECT_EQ(ReadFile(Path()), newFile);
    EXPECT_FALSE(fs::exists(dir_ + "/MANIFEST-REWRITE"));
    ASSERT_TRUE(o->file->close().ok());
  }
  // Crashed after the rename: only the new file.
  {
    WriteFile(Path(), newFile);
    auto o = Open(false, 0, 20);
    ASSERT_TRUE(o.ok()) << o.status();
    EXPECT_EQ(Levels(o->manifest), Levels(newState));
    EXPECT_EQ(o->manifest.Deletions, 0);
    ASSERT_TRUE(o->file->close().ok());
  }
}

// A rewrite that fails before its rename (here "MANIFEST-REWRITE" cannot be
// created) is reported, keeps the old file in use and leaves the state as it
// was; the change set that asked for it is not recorded.
TEST_F(ManifestTest, FailedRewriteKeepsOldFile) {
  std::vector<ManifestChange> creates, deletes;
  for (uint64_t i = 1; i <= 30; i++) creates.push_back(Create(i));
  for (uint64_t i = 1; i <= 28; i++) deletes.push_back(newDeleteChange(i));
  auto o = Open(false, 0, 20);
  ASSERT_TRUE(o.ok());
  ASSERT_TRUE(o->file->addChanges(creates).ok());
  const std::string before = ReadFile(Path());
  fs::create_directory(dir_ + "/MANIFEST-REWRITE");

  Status s = o->file->addChanges(deletes);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("MANIFEST-REWRITE"), std::string::npos) << s;
  EXPECT_EQ(ReadFile(Path()), before);
  EXPECT_EQ(o->file->manifest().Tables.size(), 30u);
  EXPECT_EQ(o->file->manifest().Deletions, 0);

  // The old file still takes appends.
  ASSERT_TRUE(o->file->addChanges({newDeleteChange(30)}).ok());
  fs::remove(dir_ + "/MANIFEST-REWRITE");
  ASSERT_TRUE(o->file->addChanges(deletes).ok());
  ASSERT_TRUE(o->file->close().ok());
  auto again = Open(false, 0, 20);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(Levels(again->manifest), (std::map<uint64_t, int>{{29, 0}}));
  EXPECT_EQ(again->manifest.Deletions, 0);  // the last change set was a rewrite
}

// An append that the file system cuts short (here: the file-size limit) is
// cut off again, so that the next record follows the last whole one and the
// file still replays; the failed change set is not recorded.
TEST_F(ManifestTest, FailedAppendIsCutOff) {
  auto o = Open();
  ASSERT_TRUE(o.ok());
  ASSERT_TRUE(o->file->addChanges({Create(1)}).ok());
  const std::string before = ReadFile(Path());

  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit lim = old;
  lim.rlim_cur = before.size() + 5;  // room for part of the record header
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  Status s = o->file->addChanges({Create(2), Create(3)});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find(Path()), std::string::npos) << s;
  EXPECT_EQ(ReadFile(Path()), before);
  EXPECT_EQ(Levels(o->file->manifest()), (std::map<uint64_t, int>{{1, 0}}));

  ASSERT_TRUE(o->file->addChanges({Create(4)}).ok());
  ASSERT_TRUE(o->file->close().ok());
  auto again = Open();
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(Levels(again->manifest), (std::map<uint64_t, int>{{1, 0}, {4, 0}}));
}

// Change sets for the rewrite tests: 30 tables, then 28 deletions, which
// pass a threshold of 20 and outnumber the 2 live tables ten times.
std::vector<ManifestChange> ThirtyCreates() {
  std::vector<ManifestChange> v;
  for (uint64_t i = 1; i <= 30; i++) v.push_back(Create(i, i % 4));
  return v;
}
std::vector<ManifestChange> TwentyEightDeletes() {
  std::vector<ManifestChange> v;
  for (uint64_t i = 1; i <= 28; i++) v.push_back(newDeleteChange(i));
  return v;
}

// A change set that addChanges() acknowledged survives a power loss right
// after it, whether it was the file's creation, an append or a rewrite.
TEST_F(ManifestTest, AcknowledgedChangesSurvivePowerLoss) {
  const std::vector<std::vector<ManifestChange>> steps = {
      {}, ThirtyCreates(), TwentyEightDeletes(), {Create(99, 1)}};
  for (size_t k = 0; k < steps.size(); k++) {
    SCOPED_TRACE(k);
    fs::remove(Path());
    z::FaultInjectionFileSystem ffs(nullptr, /*track_unsynced=*/true);
    Manifest want;
    {
      auto o = Open(false, 0, 20, &ffs);
      ASSERT_TRUE(o.ok()) << o.status();
      for (size_t i = 1; i <= k; i++) {
        ASSERT_TRUE(o->file->addChanges(steps[i]).ok());
        for (const auto& c : steps[i]) ASSERT_TRUE(applyManifestChange(&want, c).ok());
      }
      ASSERT_TRUE(o->file->close().ok());
    }
    ASSERT_TRUE(ffs.DropUnsyncedData().ok());
    auto o = Open(false, 0, 20);
    ASSERT_TRUE(o.ok()) << o.status();
    EXPECT_EQ(Levels(o->manifest), Levels(want));
  }
}

// A failure injected at each step of a rewrite, then a power loss. Before
// the rename the old file stays in use and later change sets still land;
// from the rename on, the outcome on disk is uncertain, so later change sets
// are refused. Either way the directory opens, to the old or the new state.
TEST_F(ManifestTest, RewriteFailureAtEachStep) {
  struct Step {
    const char* name;
    z::FileOp op;
    bool afterRename;
  };
  const std::vector<Step> steps = {
      {"create", z::FileOp::kOpen, false},
      {"write", z::FileOp::kWrite, false},
      {"sync", z::FileOp::kSync, false},
      {"rename", z::FileOp::kRename, false},
      {"directory sync", z::FileOp::kSyncDir, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    z::FaultInjectionFileSystem ffs(nullptr, /*track_unsynced=*/true);
    Manifest oldState, newState;
    {
      auto o = Open(false, 0, 20, &ffs);
      ASSERT_TRUE(o.ok());
      ASSERT_TRUE(o->file->addChanges(ThirtyCreates()).ok());
      oldState = o->file->manifest();
      newState = oldState;
      for (const auto& c : TwentyEightDeletes())
        ASSERT_TRUE(applyManifestChange(&newState, c).ok());

      ffs.FailOn(step.op, step.op == z::FileOp::kSyncDir ? dir_ : "MANIFEST-REWRITE");
      Status s = o->file->addChanges(TwentyEightDeletes());
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(ffs.InjectedFaults(), 1);
      EXPECT_NE(s.message().find("injected fault"), std::string::npos) << s;
      EXPECT_EQ(Levels(o->file->manifest()), Levels(oldState));

      Status next = o->file->addChanges({Create(99)});
      if (step.afterRename) {
        EXPECT_EQ(next.code(), Code::kFailedPrecondition) << next;
        EXPECT_NE(next.message().find("injected fault"), std::string::npos) << next;
      } else {
        ASSERT_TRUE(next.ok()) << next;
        ASSERT_TRUE(applyManifestChange(&oldState, Create(99)).ok());
      }
      ASSERT_TRUE(o->file->close().ok());
    }
    ASSERT_TRUE(ffs.DropUnsyncedData().ok());
    auto o = Open(false, 0, 20);
    ASSERT_TRUE(o.ok()) << o.status();
    if (step.afterRename) {
      EXPECT_TRUE(Levels(o->manifest) == Levels(oldState) ||
                  Levels(o->manifest) == Levels(newState));
    } else {
      EXPECT_EQ(Levels(o->manifest), Levels(oldState));
    }
  }
}

// An append whose write fails is cut off and later appends go on; when the
// cut itself fails, or the sync fails (the record may or may not be on
// disk), later change sets are refused rather than built on a doubtful
// record. The directory opens afterwards in every case.
TEST_F(ManifestTest, AppendFailures) {
  struct Case {
    const char* name;
    std::vector<z::FileOp> fail;
    bool sticky;
  };
  const std::vector<Case> cases = {
      {"write", {z::FileOp::kWrite}, false},
      {"write and cut", {z::FileOp::kWrite, z::FileOp::kTruncate}, true},
      {"sync", {z::FileOp::kSync}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path());
    z::FaultInjectionFileSystem ffs;
    {
      auto o = Open(false, 0, manifestDeletionsRewriteThreshold, &ffs);
      ASSERT_TRUE(o.ok());
      ASSERT_TRUE(o->file->addChanges({Create(1)}).ok());
      for (z::FileOp op : c.fail) ffs.FailOn(op, "MANIFEST");
      Status s = o->file->addChanges({Create(2)});
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.message().find(Path()), std::string::npos) << s;
      EXPECT_EQ(Levels(o->file->manifest()), (std::map<uint64_t, int>{{1, 0}}));
      Status next = o->file->addChanges({Create(3)});
      EXPECT_EQ(next.ok(), !c.sticky) << next;
      if (c.sticky) {
        EXPECT_EQ(next.code(), Code::kFailedPrecondition);
      }
      ASSERT_TRUE(o->file->close().ok());
    }
    auto o = Open();
    ASSERT_TRUE(o.ok()) << o.status();
    EXPECT_EQ(o->manifest.Tables.count(1), 1u);
    EXPECT_EQ(o->manifest.Tables.count(3), c.sticky ? 0u : 1u);
  }
}

TEST_F(ManifestTest, InMemoryWritesNothing) {
  Options opt = DefaultOptions("").WithInMemory(true);
  auto o = openOrCreateManifestFile(opt);
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->file->inMemory());
  EXPECT_TRUE(o->file->addChanges({Create(1)}).ok());
  EXPECT_TRUE(o->file->close().ok());
  EXPECT_TRUE(fs::is_empty(dir_));

  // And a disk database takes its directory and external magic from the
  // options.
  auto d = openOrCreateManifestFile(DefaultOptions(dir_).WithExternalMagic(9));
  ASSERT_TRUE(d.ok()) << d.status();
  ASSERT_TRUE(d->file->close().ok());
  EXPECT_EQ(ReadFile(Path()).substr(4, 2), std::string("\x00\x09", 2));
}

TEST(ManifestRecordTest, CloneAndChanges) {
  Manifest m = createManifest();
  ASSERT_TRUE(applyManifestChange(&m, newCreateChange(4, 2, 11, options::CompressionZstd)).ok());
  ASSERT_TRUE(applyManifestChange(&m, Create(6)).ok());
  ASSERT_TRUE(applyManifestChange(&m, Create(8, 2)).ok());
  ASSERT_TRUE(applyManifestChange(&m, newDeleteChange(6)).ok());
  EXPECT_EQ(m.ToString(), "{Levels:[[] [] [4 8]] Tables:2 Creations:3 Deletions:1}");

  Manifest c = m.clone();
  EXPECT_EQ(c.ToString(), "{Levels:[[] [] [4 8]] Tables:2 Creations:2 Deletions:0}");
  EXPECT_EQ(c.Tables.at(4).KeyID, 11u);
  EXPECT_EQ(c.Tables.at(4).Compression, options::CompressionZstd);

  std::vector<ManifestChange> ch = m.asChanges();
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[0].id(), 4u);
  EXPECT_EQ(ch[0].level(), 2u);
  EXPECT_EQ(ch[0].key_id(), 11u);
  EXPECT_EQ(ch[0].compression(), 2u);
  EXPECT_EQ(ch[0].encryption_algo(), vallowpb4::aes);
  EXPECT_EQ(newDeleteChange(3).op(), ManifestChange::DELETE);
}

// Change sets from many threads at once all land, whole, in the file.
TEST_F(ManifestTest, ConcurrentAddChanges) {
  constexpr int kThreads = 8, kPerThread = 50;
  {
    auto o = Open();
    ASSERT_TRUE(o.ok());
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; i++) {
          const uint64_t id = 1 + t * kPerThread + i;
          EXPECT_TRUE(o->file->addChanges({Create(id, t % 7), Create(id + 100000, 1)}).ok());
          if (i % 2 == 1) {
            EXPECT_TRUE(o->file->addChanges({newDeleteChange(id + 100000)}).ok());
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    ASSERT_TRUE(o->file->close().ok());
  }
  auto o = Open();
  ASSERT_TRUE(o.ok()) << o.status();
  EXPECT_EQ(o->manifest.Tables.size(), size_t{kThreads * kPerThread * 3 / 2});
  ExpectConsistent(o->manifest);
}

// The fuzz seeds (src/testdata/fuzz/manifest) replay without error.
TEST(ManifestSeedsTest, FuzzSeedsReplay) {
  int seeds = 0;
  for (const auto& ent :
       fs::directory_iterator(std::string(VALLOW_SOURCE_DIR) + "/src/testdata/fuzz/manifest")) {
    auto r = ReplayManifest(ReadFile(ent.path()), 0);
    ASSERT_TRUE(r.ok()) << ent.path() << ": " << r.status();
    ExpectConsistent(r->manifest);
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace vallow
