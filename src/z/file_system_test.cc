/*
 * Runs the default FileSystem against real files in a temporary directory belonging to the
 * fixture. Each test builds its own names under that directory, so no test depends on files left
 * by another. Expectations cover returned values and, where callers may rely on it, the error
 * class or the text of the message. Most steps leave state for the next one, so their order within
 * a test matters.
 */
#include "z/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"

namespace vallow::z {
namespace {

class FileSystemTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  FileSystem* fs_ = FileSystem::Default();
  // Must stay declared before dir_, whose initialiser calls tmp_.path(); members are initialised
  // in declaration order.
  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(FileSystemTest, OpenTellsWhetherItCreated) {
  struct Case {
    int flags;
    bool exists_before;
    bool want_ok;
    bool want_created;
  };
  const Case cases[] = {
      {O_RDWR | O_CREAT, false, true, true},
      {O_RDWR | O_CREAT, true, true, false},
      {O_RDWR | O_CREAT | O_EXCL, false, true, true},
      {O_RDWR | O_CREAT | O_EXCL, true, false, false},
      {O_RDWR, false, false, false},
      {O_RDONLY, true, true, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case gets a fresh name, so a file made by one row cannot change the next. The increment
    // happens here, so the number printed on failure is one more than the row's index.
    std::string p = Path("f" + std::to_string(i++));
    if (c.exists_before) {
      // The File is a temporary that closes at the end of the statement; only the empty file stays
      // behind for the open under test.
      ASSERT_TRUE(fs_->OpenFile(p, O_RDWR | O_CREAT).ok());
    }
    Result<FileSystem::Opened> f = fs_->OpenFile(p, c.flags);
    ASSERT_EQ(f.ok(), c.want_ok) << i << " " << f.status();
    if (f.ok()) {
      EXPECT_EQ(f->created, c.want_created) << i;
    } else if (!c.exists_before) {
      EXPECT_TRUE(f.status().IsNotFound()) << f.status();
      EXPECT_EQ(f.status().message(), "open " + p + ": No such file or directory");
    }
  }
}

TEST_F(FileSystemTest, ReadWriteAppendTruncate) {
  auto f = fs_->OpenFile(Path("a"), O_RDWR | O_CREAT);
  ASSERT_TRUE(f.ok());
  File& file = *f->file;
  // More pieces than one writev takes, some of them empty.
  std::vector<std::string> owned;
  std::string want;
  // Multiples of 7 become empty pieces: 86 of the 600. The rest add up to 1449 bytes, and the
  // string_views made below point into `owned`, which must not change afterwards.
  for (int i = 0; i < 600; ++i) {
    owned.push_back(i % 7 == 0 ? "" : std::to_string(i));
    want += owned.back();
  }
  std::vector<std::string_view> pieces(owned.begin(), owned.end());
  ASSERT_TRUE(file.Append(pieces).ok());
  ASSERT_TRUE(file.WriteAt(0, "XY").ok());
  want.replace(0, 2, "XY");
  // The same pieces again, positional, over the middle and past the end;
  // the position of Append does not move.
  std::string all;
  for (std::string_view p : pieces) all += p;
  // With 1449 bytes appended, `at` is 724, so the positional write ends at 724 + 1449 = 2173. The
  // later "!" must land at 1449, inside those bytes, and leave the size alone.
  const size_t appended = want.size(), at = want.size() / 2;
  ASSERT_TRUE(file.WriteAtV(at, pieces).ok());
  want = want.substr(0, at) + all;
  ASSERT_TRUE(file.Append("!").ok());  // where the first Append ended
  want[appended] = '!';
  EXPECT_EQ(*file.Size(), want.size());
  // Ten bytes more than the file should hold, so surplus data at the end would show up in the
  // comparison.
  std::string got(want.size() + 10, '\0');
  Result<size_t> n = file.ReadAt(0, got.data(), got.size());
  ASSERT_TRUE(n.ok());
  got.resize(*n);  // short only at the end
  EXPECT_EQ(got, want);
  ASSERT_TRUE(file.Truncate(3).ok());
  EXPECT_EQ(*fs_->FileSize(Path("a")), 3u);
  EXPECT_EQ(*file.ReadAt(10, got.data(), 4), 0u);
  ASSERT_TRUE(file.Sync().ok());
  ASSERT_TRUE(file.Close().ok());
  EXPECT_TRUE(file.Close().ok());  // idempotent
  EXPECT_FALSE(file.Sync().ok());
}

TEST_F(FileSystemTest, DirectoriesRenameRemove) {
  const std::string nested = Path("x/y/z");
  ASSERT_TRUE(fs_->CreateDir(nested).ok());
  ASSERT_TRUE(fs_->CreateDir(nested).ok());  // exists already: fine
  ASSERT_TRUE(fs_->OpenFile(nested + "/f", O_RDWR | O_CREAT).ok());
  EXPECT_FALSE(fs_->CreateDir(nested + "/f").ok());  // a file is in the way
  ASSERT_TRUE(fs_->Rename(nested + "/f", nested + "/g").ok());
  auto names = fs_->ListDir(nested);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"g"});
  ASSERT_TRUE(fs_->SyncDir(nested).ok());
  EXPECT_TRUE(*fs_->Exists(nested + "/g"));
  ASSERT_TRUE(fs_->Remove(nested + "/g").ok());
  EXPECT_FALSE(*fs_->Exists(nested + "/g"));
  EXPECT_TRUE(fs_->Remove(nested + "/g").IsNotFound());
  EXPECT_TRUE(fs_->ListDir(Path("missing")).status().IsNotFound());
  // Checks only the start of the message: rfind with position 0 matches a prefix, leaving the
  // system's text free.
  Status s = fs_->SyncDir(Path("missing"));
  EXPECT_EQ(s.message().rfind("while opening " + Path("missing"), 0), 0u) << s;
}

TEST_F(FileSystemTest, LocksShareOrExclude) {
  // flock locks belong to an open file description, so two locks taken in
  // one process conflict as two processes' would.
  auto shared1 = fs_->LockFile(dir_, /*shared=*/true);
  ASSERT_TRUE(shared1.ok());
  auto shared2 = fs_->LockFile(dir_, /*shared=*/true);
  ASSERT_TRUE(shared2.ok());
  auto excl = fs_->LockFile(dir_, /*shared=*/false);
  ASSERT_FALSE(excl.ok());
  EXPECT_EQ(excl.status().code(), Code::kFailedPrecondition) << excl.status();
  ASSERT_TRUE((*shared1)->Unlock().ok());
  // The arrow reaches the unique_ptr inside the Result, so this destroys the FileLock without
  // calling Unlock(). Both shared locks must be gone before the exclusive one can succeed.
  shared2->reset();  // released by destruction
  EXPECT_TRUE(fs_->LockFile(dir_, /*shared=*/false).ok());
}

}  // namespace
}  // namespace vallow::z
