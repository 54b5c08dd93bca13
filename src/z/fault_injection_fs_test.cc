#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/temp_dir_testutil.h"
#include "z/fault_injection_fs_testutil.h"
#include "z/mmap_file.h"

namespace vallow::z {
namespace {

class FaultInjectionFsTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The file's bytes as the real file system sees them; "<absent>" when
  // there is no such file.
  std::string Contents(const std::string& name) {
    Result<FileSystem::Opened> f = FileSystem::Default()->OpenFile(Path(name), O_RDONLY);
    if (!f.ok()) return "<absent>";
    std::string out(1 << 16, '\0');
    Result<size_t> n = f->file->ReadAt(0, out.data(), out.size());
    EXPECT_TRUE(n.ok()) << n.status();
    out.resize(n.ok() ? *n : 0);
    return out;
  }

  // Creates `name` through `fs` holding `data`.
  static void Write(FileSystem* fs, const std::string& path, std::string_view data, bool sync) {
    auto f = fs->OpenFile(path, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f.ok()) << f.status();
    ASSERT_TRUE(f->file->Append(data).ok());
    if (sync) {
      ASSERT_TRUE(f->file->Sync().ok());
    }
    ASSERT_TRUE(f->file->Close().ok());
  }

  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(FaultInjectionFsTest, ChosenCallsFailWithoutEffect) {
  FaultInjectionFileSystem fs;
  // Skip one matching write, fail the next two, then pass again; other
  // files are not matched.
  fs.FailOn(FileOp::kWrite, "target", /*skip=*/1, /*times=*/2);
  auto f = fs.OpenFile(Path("target"), O_RDWR | O_CREAT);
  ASSERT_TRUE(f.ok());
  auto g = fs.OpenFile(Path("other"), O_RDWR | O_CREAT);
  ASSERT_TRUE(g.ok());
  const bool want_ok[] = {true, false, false, true};
  std::string expect;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(g->file->Append("x").ok());
    Status s = f->file->Append(std::to_string(i));
    EXPECT_EQ(s.ok(), want_ok[i]) << i << " " << s;
    if (s.ok()) {
      expect += std::to_string(i);
    } else {
      EXPECT_TRUE(s.IsIOError());
      EXPECT_EQ(s.message(), "injected fault: write " + Path("target"));
    }
  }
  EXPECT_EQ(Contents("target"), expect);  // failed writes left nothing behind
  EXPECT_EQ(Contents("other"), "xxxx");
  EXPECT_EQ(fs.InjectedFaults(), 2);
  EXPECT_EQ(fs.Count(FileOp::kWrite, "target"), 4);
  EXPECT_EQ(fs.Count(FileOp::kWrite), 8);

  // A torn write stores the first half of its bytes, then fails.
  fs.TearWrites("torn");
  auto t = fs.OpenFile(Path("torn"), O_RDWR | O_CREAT);
  ASSERT_TRUE(t.ok());
  const std::string_view parts[] = {"abc", "def"};
  EXPECT_TRUE(t->file->Append(parts).IsIOError());
  EXPECT_EQ(Contents("torn"), "abc");
  EXPECT_TRUE(t->file->WriteAt(3, "xyzw").ok());  // used up
  EXPECT_EQ(Contents("torn"), "abcxyzw");

  // A rule on renames matches either name; a failed rename moves nothing.
  fs.FailOn(FileOp::kRename, "renamed");
  EXPECT_FALSE(fs.Rename(Path("other"), Path("renamed")).ok());
  EXPECT_EQ(Contents("other"), "xxxx");
  EXPECT_TRUE(fs.Rename(Path("other"), Path("renamed")).ok());
  EXPECT_EQ(Contents("renamed"), "xxxx");

  // Everything that changes the disk fails, reads still work.
  fs.SetFailAllWrites(true);
  EXPECT_FALSE(f->file->Append("z").ok());
  EXPECT_FALSE(f->file->Sync().ok());
  EXPECT_FALSE(f->file->Truncate(0).ok());
  EXPECT_FALSE(fs.Remove(Path("renamed")).ok());
  EXPECT_FALSE(fs.OpenFile(Path("new"), O_RDWR | O_CREAT).ok());
  char c;
  EXPECT_TRUE(f->file->ReadAt(0, &c, 1).ok());
  EXPECT_TRUE(fs.OpenFile(Path("renamed"), O_RDONLY).ok());
  EXPECT_EQ(Contents("target"), expect);
  EXPECT_EQ(Contents("new"), "<absent>");
}

// A kill after the n-th change of the disk: the first n changes are done,
// every later one fails, reads go on; counting starts again at ResetCounts.
TEST_F(FaultInjectionFsTest, CutAfterMutatingCallsStopsAtTheNthChange) {
  for (int n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    FaultInjectionFileSystem fs;
    Write(&fs, Path("before"), "b", false);  // not counted: before the reset
    fs.ResetCounts();
    fs.CutAfterMutatingCalls(n);
    // Four changes: open for writing, two appends, a removal.
    auto f = fs.OpenFile(Path("f"), O_RDWR | O_CREAT);
    const bool opened = f.ok();
    const bool a1 = opened && f->file->Append("1").ok();
    const bool a2 = opened && f->file->Append("2").ok();
    const bool removed = fs.Remove(Path("before")).ok();
    EXPECT_EQ(opened, n >= 1);
    EXPECT_EQ(a1, n >= 2);
    EXPECT_EQ(a2, n >= 3);
    EXPECT_FALSE(removed);
    EXPECT_EQ(fs.MutatingCalls(), opened ? 4 : 2);
    EXPECT_EQ(Contents("before"), "b");
    EXPECT_EQ(Contents("f"), n == 0 ? "<absent>" : std::string("12").substr(0, n - 1));
  }
}

TEST_F(FaultInjectionFsTest, SyncPointsNameTheFileAndTheCall) {
  FaultInjectionFileSystem fs;
  {
    Result<OpenedMmapFile> m = OpenMmapFile(&fs, Path("m"), O_RDWR | O_CREAT, 4096);
    ASSERT_TRUE(m.ok());
    std::memcpy(m->file.data(), "abc", 3);
    ASSERT_TRUE(m->file.Sync().ok());
    ASSERT_TRUE(m->file.Close(-1).ok());  // syncs again
  }
  {
    auto f = fs.OpenFile(Path("d"), O_RDWR | O_CREAT | O_DSYNC);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->file->Append("x").ok());
    ASSERT_TRUE(f->file->Sync().ok());
  }
  ASSERT_TRUE(fs.SyncDir(dir_).ok());
  std::vector<std::string> got;
  for (const auto& p : fs.SyncPoints()) got.push_back(p.ToString());
  std::vector<std::string> want = {"msync " + Path("m"), "msync " + Path("m"), "write " + Path("d"),
                                   "fsync " + Path("d"), "syncdir " + dir_};
  EXPECT_EQ(got, want);
  fs.ResetCounts();
  EXPECT_TRUE(fs.SyncPoints().empty());
  EXPECT_EQ(fs.Count(FileOp::kOpen), 0);
}

TEST_F(FaultInjectionFsTest, PowerLossKeepsOnlyWhatWasSynced) {
  // Before tracking starts: a durable file, and one to be removed later.
  Write(FileSystem::Default(), Path("old"), "old-bytes", true);
  Write(FileSystem::Default(), Path("gone"), "gone-bytes", true);
  Write(FileSystem::Default(), Path("to"), "to-old", true);

  FaultInjectionFileSystem fs(nullptr, /*track_unsynced=*/true);
  // Appended but never synced: back to the old bytes.
  {
    auto f = fs.OpenFile(Path("old"), O_RDWR);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->file->WriteAt(9, "-more").ok());
  }
  // Synced and its directory synced: survives whole. Its mapped writes
  // count only once msynced: the first survives, the second does not.
  Write(&fs, Path("kept"), "kept-bytes", true);
  {
    Result<OpenedMmapFile> m = OpenMmapFile(&fs, Path("kept"), O_RDWR, 0);
    ASSERT_TRUE(m.ok());
    std::memcpy(m->file.data(), "KEPT", 4);
    ASSERT_TRUE(m->file.Sync().ok());
    std::memcpy(m->file.data() + 5, "LOST", 4);
    m->file = MmapFile();  // unmapped and closed without a sync
  }
  Write(&fs, Path("from"), "from-new", true);
  ASSERT_TRUE(fs.Remove(Path("gone")).ok());
  ASSERT_TRUE(fs.SyncDir(dir_).ok());  // makes "kept", "from" and the removal durable
  // Synced, but its directory not since: the name is lost.
  Write(&fs, Path("nameless"), "bytes", true);
  // Renamed over without a directory sync: undone.
  ASSERT_TRUE(fs.Rename(Path("from"), Path("to")).ok());
  EXPECT_EQ(Contents("to"), "from-new");

  ASSERT_TRUE(fs.DropUnsyncedData().ok());
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"old", "old-bytes"}, {"kept", "KEPT-bytes"}, {"nameless", "<absent>"},
      {"gone", "<absent>"}, {"from", "from-new"},   {"to", "to-old"},
  };
  for (const Case& c : cases) EXPECT_EQ(Contents(c.name), c.want) << c.name;

  // Afterwards the disk counts as synced: a second loss changes nothing.
  ASSERT_TRUE(fs.DropUnsyncedData().ok());
  for (const Case& c : cases) EXPECT_EQ(Contents(c.name), c.want) << c.name;
}

TEST_F(FaultInjectionFsTest, PowerLossBringsBackAnUnsyncedRemoval) {
  Write(FileSystem::Default(), Path("log"), "records", true);
  FaultInjectionFileSystem fs(nullptr, /*track_unsynced=*/true);
  ASSERT_TRUE(fs.Remove(Path("log")).ok());
  Write(&fs, Path("created"), "new", false);
  ASSERT_TRUE(fs.DropUnsyncedData().ok());
  EXPECT_EQ(Contents("log"), "records");
  EXPECT_EQ(Contents("created"), "<absent>");
}

// A messy power loss keeps each unsynced write, and each page written
// through a mapping, on its own: some states lose an earlier write and keep
// a later one, which a cut of the file's tail never shows. Each region
// holds its write whole, or nothing of it (zeros or past the end), or, for
// the last write kept, a torn prefix followed by zeros.
TEST_F(FaultInjectionFsTest, MessyPowerLossKeepsAnySubsetOfTheUnsyncedWrites) {
  const std::string writes[] = {"AAAA", "BBBB", "CCCC"};
  bool laterKeptEarlierLost = false, pageHole = false;
  for (uint64_t seed = 0; seed < 200; seed++) {
    SCOPED_TRACE(seed);
    Write(FileSystem::Default(), Path("w"), "base----", true);
    Write(FileSystem::Default(), Path("m"), std::string(3 * 4096, '\0'), true);
    FaultInjectionFileSystem fs(nullptr, /*track_unsynced=*/true);
    {
      auto f = fs.OpenFile(Path("w"), O_RDWR);
      ASSERT_TRUE(f.ok());
      for (size_t i = 0; i < 3; i++) ASSERT_TRUE(f->file->WriteAt(8 + 4 * i, writes[i]).ok());
      Result<OpenedMmapFile> m = OpenMmapFile(&fs, Path("m"), O_RDWR, 0);
      ASSERT_TRUE(m.ok());
      for (size_t page = 0; page < 3; page++) m->file.data()[page * 4096 + 1] = 'x';
      m->file = MmapFile();
    }
    ASSERT_TRUE(fs.DropUnsyncedDataExploring(seed).ok());

    const std::string w = Contents("w");
    ASSERT_EQ(w.substr(0, 8), "base----");
    bool kept[3];
    size_t torn = 3;
    for (size_t i = 0; i < 3; i++) {
      const std::string region = w.size() > 8 + 4 * i ? w.substr(8 + 4 * i, 4) : "";
      kept[i] = region == writes[i];
      if (kept[i] || region.empty() || region == std::string(region.size(), '\0')) continue;
      // Torn: a prefix of the write, then zeros or the end of the file.
      const size_t prefix = std::min(region.find('\0'), region.size());
      EXPECT_EQ(region.substr(0, prefix), writes[i].substr(0, prefix)) << "region " << i;
      EXPECT_EQ(region.substr(prefix), std::string(region.size() - prefix, '\0'));
      torn = i;
    }
    // Only the last write kept may be torn.
    for (size_t j = torn + 1; j < 3; j++) EXPECT_FALSE(kept[j]) << "kept after torn " << torn;
    if (!kept[0] && (kept[1] || kept[2])) laterKeptEarlierLost = true;

    const std::string m = Contents("m");
    bool page[3];
    for (size_t p = 0; p < 3; p++) {
      ASSERT_GT(m.size(), p * 4096 + 1);
      page[p] = m[p * 4096 + 1] == 'x';
      if (!page[p]) {
        EXPECT_EQ(m[p * 4096 + 1], '\0');
      }
    }
    if (!page[0] && page[1]) pageHole = true;
  }
  EXPECT_TRUE(laterKeptEarlierLost) << "no state lost a write and kept a later one";
  EXPECT_TRUE(pageHole) << "no state lost a mapped page and kept a later one";
}

}  // namespace
}  // namespace vallow::z
