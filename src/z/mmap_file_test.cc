/*
 * Exercises memory-mapped files against real files in a temporary directory. A typical test opens
 * a file through the helpers below, writes through the raw mapping, resizes, closes or deletes it,
 * then checks the outcome through stat, a second open or the views it kept. The helpers flatten
 * the open result into a status and out-parameters, so one MmapFile variable can be reused across
 * opens. The last two tests cover a range-zeroing function and directory syncing, which need no
 * mapping.
 */
#include "z/mmap_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/temp_dir_testutil.h"
#include "z/file.h"

namespace vallow::z {
namespace {

namespace fs = std::filesystem;

// Opens `p` through the default file system into *f (absent on failure) and
// tells in *created whether the file was new.
Status OpenInto(const std::string& p, int flags, int64_t size, MmapFile* f,
                bool* created = nullptr) {
  Result<OpenedMmapFile> r = OpenMmapFile(nullptr, p, flags, size);
  *f = MmapFile();
  // A failed open leaves *created as the caller set it, so callers initialise it first.
  if (!r.ok()) return r.status();
  if (created != nullptr) *created = r->created;
  *f = std::move(r->file);
  return Status();
}

// Whether `p` opened and was new.
bool OpenNew(const std::string& p, int flags, int64_t size, MmapFile* f) {
  bool created = false;
  // && evaluates left to right, so `created` is read only after the open has filled it.
  return OpenInto(p, flags, size, f, &created).ok() && created;
}

class MmapFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return tmp_.Path(name); }

  // Each test gets a fresh fixture, so short file names cannot collide between tests. A test's
  // local mappings are destroyed before this member.
  TempDir tmp_;
};

TEST_F(MmapFileTest, OpenEmptyFileSizesItOnce) {
  std::string p = Path("a");
  MmapFile f;
  bool created = false;
  ASSERT_TRUE(OpenInto(p, O_RDWR | O_CREAT, 4096, &f, &created).ok());
  EXPECT_TRUE(created);
  ASSERT_TRUE(f.is_open());
  EXPECT_EQ(f.size(), 4096u);
  ASSERT_TRUE(f.Close(-1).ok());

  MmapFile g;
  // `created` still holds true from the first open, so the check below proves that this open
  // overwrote it.
  ASSERT_TRUE(OpenInto(p, O_RDWR, 4096, &g, &created).ok());
  EXPECT_FALSE(created);
  EXPECT_EQ(g.size(), 4096u);
  // Read-only opens map read-only and still see the length.
  MmapFile r;
  ASSERT_TRUE(OpenInto(p, O_RDONLY, 0, &r).ok());
  EXPECT_EQ(r.size(), 4096u);
}

TEST_F(MmapFileTest, OpenErrorsNameTheFile) {
  MmapFile f;
  std::string missing = Path("missing");
  Status s = OpenInto(missing, O_RDWR, 4096, &f);
  ASSERT_FALSE(s.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test; whatever
  // follows the file name is left unchecked.
  EXPECT_EQ(s.message().rfind("unable to open: " + missing, 0), 0u) << s;
  EXPECT_FALSE(f.is_open());

  // An empty file cannot be mapped without a size.
  std::string empty = Path("empty");
  ::close(::open(empty.c_str(), O_CREAT | O_RDWR, 0644));
  s = OpenInto(empty, O_RDWR, 0, &f);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("while mmapping " + empty + " with size: 0", 0), 0u) << s;
}

TEST_F(MmapFileTest, AllocateSliceFramesAndGrows) {
  struct Case {
    uint32_t n;
    size_t want_size;
  };
  // A record takes n + 4 bytes. For 5000 that is 5004, which fits in the doubled 8192; for 10000
  // it is 10004, which does not, so the size becomes 4096 + 10004 = 14100.
  const Case cases[] = {
      {10, 4096},      // fits
      {4092, 4096},    // exactly fills the mapping
      {5000, 8192},    // doubling is enough
      {10000, 14100},  // doubling is not: grow by n + 4
  };
  int i = 0;
  for (const Case& c : cases) {
    MmapFile f;
    ASSERT_TRUE(OpenNew(Path("g" + std::to_string(i++)), O_RDWR | O_CREAT, 4096, &f));
    auto a = f.AllocateSlice(c.n, 0);
    ASSERT_TRUE(a.ok()) << a.status();
    EXPECT_EQ(f.size(), c.want_size) << c.n;
    EXPECT_EQ(a->next, 4 + size_t{c.n});
    std::memset(a->data, 'x', a->size);
    std::string_view got = f.Slice(0);
    EXPECT_EQ(got, std::string(c.n, 'x'));
    if (c.n == 10) {
      // The length prefix is big-endian. The explicit count of 4 is needed because the literal
      // starts with a NUL.
      EXPECT_EQ(std::string(f.data(), 4), std::string("\0\0\0\x0a", 4));
      EXPECT_EQ(a->next, 14u);
    }
    struct stat st;
    ASSERT_EQ(::stat(f.name().c_str(), &st), 0);
    // The file must grow with the mapping: touching mapped pages beyond the end of the file raises
    // SIGBUS.
    EXPECT_EQ(static_cast<size_t>(st.st_size), f.size());
  }
}

TEST_F(MmapFileTest, SliceAndBytesAtTheEnd) {
  MmapFile f;
  ASSERT_TRUE(OpenNew(Path("s"), O_RDWR | O_CREAT, 64, &f));
  // A length prefix pointing past the end gives an empty result.
  f.data()[0] = 0;
  f.data()[1] = 0;
  f.data()[2] = 0;
  // 4 + 61 = 65 is one byte past the 64-byte mapping, while 60 below ends exactly at it.
  f.data()[3] = 61;
  EXPECT_TRUE(f.Slice(0).empty());
  f.data()[3] = 60;
  EXPECT_EQ(f.Slice(0).size(), 60u);
  EXPECT_TRUE(f.Slice(62).empty());    // prefix itself runs past the end
  EXPECT_TRUE(f.Slice(1000).empty());  // offset past the end

  EXPECT_TRUE(f.Bytes(60, 4).ok());
  EXPECT_TRUE(f.Bytes(60, 5).status().Is(ErrEOF));
  // Asking for zero bytes does not excuse an offset beyond the end; offset 64, the end itself, is
  // still valid.
  EXPECT_TRUE(f.Bytes(65, 0).status().Is(ErrEOF));
  EXPECT_EQ(f.Bytes(64, 0)->size(), 0u);
}

TEST_F(MmapFileTest, ReaderReportsShortReads) {
  MmapFile f;
  ASSERT_TRUE(OpenNew(Path("r"), O_RDWR | O_CREAT, 10, &f));
  std::memcpy(f.data(), "0123456789", 10);
  MmapReader r = f.NewReader(4);
  char buf[8];
  size_t got = 0;
  EXPECT_TRUE(r.Read(buf, 4, &got).ok());
  EXPECT_EQ(std::string(buf, got), "4567");
  // Only "89" is left, so the read delivers two bytes together with ErrEOF. A caller must use
  // `got` even when the status is not ok.
  EXPECT_TRUE(r.Read(buf, 4, &got).Is(ErrEOF));
  EXPECT_EQ(std::string(buf, got), "89");
  EXPECT_TRUE(r.Read(buf, 1, &got).Is(ErrEOF));
  EXPECT_EQ(got, 0u);
}

TEST_F(MmapFileTest, CloseKeepsOrSetsLengthAndDataSurvives) {
  struct Case {
    int64_t size;
    off_t want;
  };
  // -1 keeps the mapped length; 100 and 0 become the length of the file.
  const Case cases[] = {{-1, 4096}, {100, 100}, {0, 0}};
  for (const Case& c : cases) {
    std::string p = Path("c" + std::to_string(c.size));
    MmapFile f;
    ASSERT_TRUE(OpenNew(p, O_RDWR | O_CREAT, 4096, &f));
    std::memcpy(f.data(), "hello", 5);
    ASSERT_TRUE(f.Close(c.size).ok());
    EXPECT_FALSE(f.is_open());
    EXPECT_TRUE(f.Close(c.size).ok());  // absent: nothing to do
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.want);
    // The emptied file is skipped: it holds no "hello", and an empty file cannot be mapped with
    // size 0.
    if (c.want >= 5) {
      MmapFile g;
      ASSERT_TRUE(OpenInto(p, O_RDONLY, 0, &g).ok());
      EXPECT_EQ(std::string(g.data(), 5), "hello");
    }
  }
}

TEST_F(MmapFileTest, TruncateRemapsAndDeleteRemoves) {
  std::string p = Path("t");
  MmapFile f;
  ASSERT_TRUE(OpenNew(p, O_RDWR | O_CREAT, 4096, &f));
  std::memcpy(f.data(), "abc", 3);
  ASSERT_TRUE(f.Truncate(1 << 20).ok());
  EXPECT_EQ(f.size(), size_t{1} << 20);
  EXPECT_EQ(std::string(f.data(), 3), "abc");
  // Writing the last byte shows that the whole new length is backed by the file. data() is called
  // again because growing can move the mapping.
  f.data()[(1 << 20) - 1] = 'z';
  ASSERT_TRUE(f.Truncate(10).ok());
  EXPECT_EQ(f.size(), 10u);
  EXPECT_EQ(std::string(f.data(), 3), "abc");
  ASSERT_TRUE(f.Sync().ok());
  ASSERT_TRUE(f.Delete().ok());
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(f.Delete().ok());  // absent
  MmapFile none;
  EXPECT_TRUE(none.Sync().ok());
}

// A pin keeps the bytes it saw readable through growth (a new mapping), a
// close and a deletion; the mapping goes with the last pin.
TEST_F(MmapFileTest, PinnedViewsSurviveRemapCloseAndDelete) {
  for (const bool del : {false, true}) {
    SCOPED_TRACE(del ? "Delete" : "Close");
    std::string p = Path(del ? "pd" : "pc");
    MmapFile f;
    ASSERT_TRUE(OpenNew(p, O_RDWR | O_CREAT, 4096, &f));
    std::memcpy(f.data(), "first", 5);
    // A string_view owns nothing, so the pin has to be taken before the remap that would otherwise
    // release these bytes.
    std::shared_ptr<const void> first_pin = f.Pin();
    std::string_view first(f.data(), 5);
    ASSERT_TRUE(f.Truncate(1 << 20).ok());  // grows: a new mapping
    std::memcpy(f.data() + 4096, "second", 6);
    std::shared_ptr<const void> second_pin = f.Pin();
    std::string_view second(f.data() + 4096, 6);
    if (del) {
      ASSERT_TRUE(f.Delete().ok());
      EXPECT_FALSE(fs::exists(p));
    } else {
      // The new length must stay above 4096 + 6 = 4102, or reading `second` through its pinned
      // mapping would touch a page past the end of the file.
      ASSERT_TRUE(f.Close(8192).ok());
    }
    EXPECT_EQ(first, "first");
    EXPECT_EQ(second, "second");
    first_pin.reset();
    EXPECT_EQ(second, "second");
    second_pin.reset();
  }
  MmapFile none;
  EXPECT_EQ(none.Pin(), nullptr);
}

TEST_F(MmapFileTest, ZeroOutRanges) {
  struct Case {
    int64_t start, end;
    std::string want;
  };
  // Ranges are half-open: 2..5 clears indexes 2, 3 and 4. An end past the buffer is clamped to its
  // size, but a negative start leaves everything unchanged instead of being clamped to 0.
  const Case cases[] = {
      {2, 5, "ab000fgh"},  {6, 100, "abcdef00"}, {8, 10, "abcdefgh"},
      {-1, 4, "abcdefgh"}, {5, 5, "abcdefgh"},   {5, 3, "abcdefgh"},
  };
  for (const Case& c : cases) {
    std::string b = "abcdefgh";
    ZeroOut(b.data(), b.size(), c.start, c.end);
    // Zero bytes become the digit '0' so that the expected strings can be plain literals.
    for (char& ch : b) {
      if (ch == '\0') ch = '0';
    }
    EXPECT_EQ(b, c.want) << c.start << ".." << c.end;
  }
}

TEST_F(MmapFileTest, SyncDirErrors) {
  EXPECT_TRUE(FileSystem::Default()->SyncDir(tmp_.path()).ok());
  std::string missing = Path("nodir");
  Status s = FileSystem::Default()->SyncDir(missing);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("while opening " + missing, 0), 0u) << s;
}

}  // namespace
}  // namespace vallow::z
