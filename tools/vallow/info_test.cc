// `vallow info` on small database directories made by the engine's lower
// layers (manifest, table files, value-log and discard files): the directory
// report against the manifest, the discard listing, and bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "db.h"
#include "discard.h"
#include "log_file.h"
#include "manifest.h"
#include "options.h"
#include "table/builder.h"
#include "txn.h"
#include "vallow/run_tool_testutil.h"
#include "y/key.h"
#include "y/value.h"

namespace vallow::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::RunTool;
using testing::ToolRun;

// Replaces the old content if the file exists. Binary mode and the string's own length keep zero
// bytes intact, and the file is closed on return.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// A table file image with `n` keys.
std::string TableImage(int n) {
  // Numbering from 1000 keeps the digits at equal width, so the keys are added in ascending byte
  // order: ten keys run from key1000 to key1009, all at version 1.
  table::Options o;
  o.BlockSize = 4096;
  o.TableSize = 1 << 20;
  table::Builder b(o);
  for (int i = 0; i < n; i++) {
    y::ValueStruct v;
    std::string val = "value" + std::to_string(i);
    v.Value = val;
    b.Add(y::KeyWithTs("key" + std::to_string(1000 + i), 1), v, 0);
  }
  return *b.Finish();
}

// A database directory: MANIFEST with tables 1 (level 0) and 2 (level 1),
// their files, and value-log file 1 with one record.
class InfoTest : public ::testing::Test {
 public:
  // Also called directly by the tests that loop over cases. It builds in the same path each time,
  // so those loops remove the directory at the end of a case to keep leftovers out of the next
  // one.
  void SetUp() override {
    dir_ = tmp_.Path("db");
    fs::create_directories(dir_);
    WriteManifest({{1, 0}, {2, 1}});
    WriteFile(Path("000001.sst"), TableImage(10));
    WriteFile(Path("000002.sst"), TableImage(100));
    LogFile lf(1, nullptr, false);
    // Creates the value-log file with a size of 1 << 16, or 65536 bytes, so it is not reported as
    // empty even though it gets one tiny record.
    Result<bool> created = lf.open(Path("000001.vlog"), O_RDWR | O_CREAT, 1 << 16);
    ASSERT_TRUE(created.ok()) << created.status();
    std::string buf;
    Entry e;
    e.Key = y::KeyWithTs("k", 1);
    e.Value = "v";
    ASSERT_TRUE(lf.writeEntry(&buf, e).ok());
    ASSERT_TRUE(lf.Close(-1).ok());
  }

  // Builds a manifest from nothing and writes it out whole, so the list must name all tables
  // wanted, not just new ones. No table files are created or checked, which lets a test name a
  // table that has no file.
  void WriteManifest(const std::vector<std::pair<uint64_t, int>>& tables) {
    Manifest m = createManifest();
    for (auto [id, level] : tables) {
      ASSERT_TRUE(
          applyManifestChange(&m, newCreateChange(id, level, 0, options::CompressionNone)).ok());
    }
    Result<RewriteResult> r = helpRewrite(dir_, m, 0);
    ASSERT_TRUE(r.ok()) << r.status();
    // The rewrite hands back the open manifest file, and it is closed here before the tool reads
    // it.
    ASSERT_TRUE(r->file->Close().ok());
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  ToolRun Info(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"info", "--dir", dir_};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args);
  }

  // The directory's names and contents, to show that a run changed nothing
  // (a read-only open creates no file, not even DISCARD).
  std::map<std::string, std::string> Snapshot() const {
    // Comparing two of these maps detects added, removed, renamed and altered files at once. The
    // entries are read as files, so the directory is expected to be flat.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir_)) {
      files[e.path().filename()] = ReadFile(e.path());
    }
    return files;
  }

  TempDir tmp_;
  std::string dir_;
};

// Searches standard output, where the text mode also prints its errors; with --json they go to
// standard error instead. The order of the strings is not checked.
void ExpectAll(const ToolRun& run, const std::vector<std::string>& want) {
  for (const std::string& w : want) {
    EXPECT_NE(run.out.find(w), std::string::npos) << "missing: " << w << "\n" << run.out;
  }
}

TEST_F(InfoTest, CleanDirectory) {
  auto before = Snapshot();
  ToolRun run = Info();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Names are padded to 12 columns and followed by a space, so the eight letters of MANIFEST are
  // followed by five blanks. The four zero counts are printed even after "None.".
  ExpectAll(run, {" MANIFEST     ", " MA\n", " 000001.sst ", " L0 \n", " 000002.sst ", " L1 \n",
                  " 000001.vlog ", " VL\n", "\n[Summary]\nLevel 0 size: ", "\nLevel 1 size: ",
                  "\nTotal SST size: ", "\nValue log size: ", "\nAbnormalities: None.\n",
                  "0 extra files.\n0 missing files.\n0 empty files.\n0 truncated manifests.\n"});
  EXPECT_EQ(run.out.find("[EXTRA]"), std::string::npos) << run.out;
  // Ages are relative to the manifest.
  EXPECT_TRUE(run.out.find("earlier]") != std::string::npos ||
              run.out.find("later]") != std::string::npos)
      << run.out;
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(InfoTest, Abnormalities) {
  // The damage step runs on a fresh directory, and the wanted strings are looked for in the report
  // that follows.
  struct Case {
    const char* name;
    std::function<void(InfoTest*)> damage;
    std::vector<std::string> want;
    int wantStatus;  // 1: the report is printed, then the database does not open
  };
  // A missing or empty table still gives a full report, but the database then fails to open and
  // the status is 1. An empty value log, stray files and a torn manifest tail are reported and the
  // run still succeeds. The manifest lists tables only, so the added 000002.vlog counts as a value
  // log and not as an extra file.
  std::vector<Case> cases = {
      {"missing table",
       [](InfoTest* t) {
         // Tables 1 and 2 are repeated because the manifest is written anew; table 3 is the one
         // without a file.
         t->WriteManifest({{1, 0}, {2, 1}, {3, 1}});
       },
       {"\n000003.sst [MISSING]\n", "Abnormalities:\n", "1 missing file.\n",
        "failed to open database"},
       1},
      {"empty table",
       [](InfoTest* t) { WriteFile(t->Path("000002.sst"), ""); },
       {" L1  [EMPTY]\n", "1 empty file.\n", "Level 1 size:          0 B\n",
        "failed to open database"},
       1},
      {"empty value log",
       [](InfoTest* t) { WriteFile(t->Path("000002.vlog"), ""); },
       {" 000002.vlog ", " VL [EMPTY]\n", "1 empty file.\n"},
       0},
      {"unreferenced files",
       [](InfoTest* t) {
         // The name has the form of a table file, but the manifest does not list table 9, so it
         // counts as extra just like notes.txt.
         WriteFile(t->Path("000009.sst"), "x");
         WriteFile(t->Path("notes.txt"), "y");
       },
       {"\n[EXTRA]\n[", "] 000009.sst  ", "] notes.txt ", "2 extra files.\n"},
       0},
      {"torn manifest tail",
       [](InfoTest* t) {
         std::string m = ReadFile(t->Path("MANIFEST"));
         // The explicit length of 4 is needed, because a string built from the literal alone would
         // end at its first zero byte and add nothing.
         WriteFile(t->Path("MANIFEST"), m + std::string("\0\0\0\x09", 4));
       },
       {" MA [TRUNCATED to ", "1 truncated manifest.\n"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run this once before the test body, so the first case rebuilds
    // over that directory. A fatal failure inside returns from SetUp alone, not from this loop.
    SetUp();  // a fresh directory per case
    c.damage(this);
    // Taken after the damage, so the comparison below covers the tool's run and nothing else.
    auto before = Snapshot();
    ToolRun run = Info();
    EXPECT_EQ(run.status, c.wantStatus) << run.out << run.err;
    ExpectAll(run, c.want);
    EXPECT_EQ(Snapshot(), before) << "info changed the directory";
    fs::remove_all(dir_);
  }
}

TEST_F(InfoTest, TruncationNoteGivesTheValidLength) {
  const std::string good = ReadFile(Path("MANIFEST"));
  // The four added bytes do not form a complete record, so the reported length must be that of the
  // manifest before they were added.
  WriteFile(Path("MANIFEST"), good + "torn");
  ToolRun run = Info();
  ExpectAll(run, {" MA [TRUNCATED to " + std::to_string(good.size()) + "]\n"});
}

// Ten keys in table 1 give the padded count 0000010 and a range ending in 39, the hex of the "9"
// in key1009. The ratios and sizes are left out of the expected text, as they depend on the table
// encoding.
TEST_F(InfoTest, ShowTables) {
  ToolRun run = Info({"--show-tables"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // "key1000" is 6B657931303030; keys are right-aligned in 20 columns.
  ExpectAll(
      run,
      {"\nSSTable [Li, Id, Total Keys] [Compression Ratio, StaleData Ratio, Uncompressed "
       "Size, Index Size, BF Size] [Left Key, Version -> Right Key, Version]\n",
       "SSTable [L0, 001, 0000010] [", "] [      6B657931303030, v1 ->       6B657931303039, v1]\n",
       "SSTable [L1, 002, 0000100] [",
       "\nTotal Index Size: ", "\nTotal BloomFilter Size: ", "\nMean Compression Ratio: "});
}

TEST_F(InfoTest, SeparateValueDirectory) {
  const std::string vdir = tmp_.Path("values");
  fs::create_directories(vdir);
  // The file is moved, not copied, so the report can list it only by looking in the directory
  // given with --vlog-dir.
  fs::rename(Path("000001.vlog"), vdir + "/000001.vlog");
  WriteFile(vdir + "/stray", "zz");
  ToolRun run = Info({"--vlog-dir", vdir});
  EXPECT_EQ(run.status, 0) << run.out;
  ExpectAll(run,
            {" 000001.vlog ", " VL\n", "\n[ValueDir EXTRA]\n[", "] stray ", "1 extra file.\n"});
  // The stray file belongs to the value directory, so the heading for extra files of the main
  // directory must not appear.
  EXPECT_EQ(run.out.find("\n[EXTRA]\n"), std::string::npos) << run.out;
}

TEST_F(InfoTest, Discard) {
  {
    // The inner block ends the life of the statistics object before the tool opens the same file.
    auto ds = DiscardStats::Open(dir_);
    ASSERT_TRUE(ds.ok()) << ds.status();
    ASSERT_TRUE((*ds)->Update(1, 2048).ok());
    // No value-log file 7 exists here. It is listed all the same, which shows that the listing
    // comes from the statistics and not from the files present.
    ASSERT_TRUE((*ds)->Update(7, 5).ok());
    ASSERT_TRUE((*ds)->Close().ok());
  }
  ToolRun run = Info({"--discard"});
  EXPECT_EQ(run.status, 0) << run.out;
  // Compares the whole output, so --discard may print nothing besides these lines. The count 2048
  // is shown both raw and as 2.0 KiB.
  EXPECT_EQ(run.out,
            "Value Log Fid:     1. Stats:       2048 [ 2.0 KiB ]\n"
            "Value Log Fid:     7. Stats:          5 [ 5 B ]\n"
            "DONE\n");

  // Without a DISCARD file: an error, and no file is created.
  fs::remove(Path("DISCARD"));
  run = Info({"--discard"});
  EXPECT_EQ(run.status, 1);
  ExpectAll(run, {"while opening file: DISCARD"});
  EXPECT_FALSE(fs::exists(Path("DISCARD")));
}

TEST_F(InfoTest, KeyFromFlagFileOrEnvironmentIsNeverPrinted) {
  // Exactly 16 characters, a length ResolveKey accepts as it stands. The file written next holds
  // 17 bytes, which is not a key length, so the line break is trimmed.
  const std::string key = "K3y-0f-16-bytes!";
  WriteFile(tmp_.Path("key"), key + "\n");  // the line break is not part of the key
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool env;
  } cases[] = {
      {"flag", {"--enc-key", key}, false},
      {"file", {"--enc-key-file", tmp_.Path("key")}, false},
      {"environment", {}, true},
  };
  std::string first;  // every source gives the same outcome
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for this one run and removed right after it, so the key does not leak into other cases
    // or tests.
    if (c.env) setenv("VALLOW_ENC_KEY", key.c_str(), 1);
    ToolRun run = Info(c.args);
    unsetenv("VALLOW_ENC_KEY");
    EXPECT_EQ(run.out.find(key), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(key), std::string::npos) << run.err;
    // The unencrypted database refuses a key; the directory report comes
    // first.
    EXPECT_EQ(run.status, 1) << run.out;
    ExpectAll(run, {"[Summary]", "failed to open database"});
    // Cuts off the directory report and keeps the error text, which must be identical whether the
    // key came from the flag, the file or the environment.
    std::string outcome = run.out.substr(run.out.find("failed to open database"));
    if (first.empty()) first = outcome;
    EXPECT_EQ(outcome, first);
  }
}

// Covers errors found at two stages. A bad manifest, mode, magic or key file stops the run before
// the report, while the prefix is decoded after it, so "[Summary]" is already printed by then.
TEST_F(InfoTest, BadInput) {
  struct Case {
    const char* name;
    std::function<void(InfoTest*)> setup;
    std::vector<std::string> args;
    std::vector<std::string> want;
    bool reportFirst;  // the directory report is printed before the error
  };
  std::vector<Case> cases = {
      {"not a database",
       [](InfoTest* t) { fs::remove(t->Path("MANIFEST")); },
       {},
       {"failed to print information in MANIFEST file", "MANIFEST"},
       false},
      {"damaged manifest",
       [](InfoTest* t) { WriteFile(t->Path("MANIFEST"), "garbage!"); },
       {},
       {"manifest has bad magic"},
       false},
      {"wrong external magic", nullptr, {"--external-magic", "7"}, {"failed to print"}, false},
      {"unknown cv-mode",
       nullptr,
       {"--cv-mode", "sometimes"},
       {"Invalid checksum verification mode: sometimes\n"},
       false},
      {"prefix not hex",
       nullptr,
       {"--with-prefix", "zz"},
       {"failed to decode hex prefix: zz", "invalid byte"},
       true},
      {"prefix of odd length",
       nullptr,
       {"--with-prefix", "abc"},
       {"failed to decode hex prefix: abc", "odd length"},
       true},
      {"missing key file",
       nullptr,
       {"--enc-key-file", "/nonexistent/key"},
       {"encryption key file"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Cases that only pass bad arguments have a null setup, and calling an empty std::function
    // would throw.
    if (c.setup) c.setup(this);
    auto before = Snapshot();
    ToolRun run = Info(c.args);
    EXPECT_EQ(run.status, 1) << run.out;
    ExpectAll(run, c.want);
    // Checks both directions: the report must be present when the flag is true and absent when it
    // is false.
    EXPECT_EQ(run.out.find("[Summary]") != std::string::npos, c.reportFirst) << run.out;
    EXPECT_EQ(Snapshot(), before);
    fs::remove_all(dir_);
  }
}

}  // namespace
}  // namespace vallow::cmd

namespace vallow::cmd {
namespace {

// A database written through the engine: keys "a" (two versions), "bb",
// "ccc" (deleted), and "big" with a value in the value log.
class InfoDBTest : public ::testing::Test {
 public:
  // Separate commits give the versions the cases below name: "a" has 1 and 2, the delete of "ccc"
  // has 4 and "big" has 5. The threshold of 64 sends just the 100-byte value to the value log.
  void SetUp() override {
    dir_ = tmp_.Path("db");
    auto db = DB::Open(DefaultOptions(dir_).WithValueThreshold(64));
    ASSERT_TRUE(db.ok()) << db.status();
    // A failed assertion returns from this lambda alone, so later writes still run; the lambda
    // must return void for the macro to compile.
    auto put = [&](const std::function<Status(Txn*)>& fn) {
      Status st = (*db)->Update(fn);
      ASSERT_TRUE(st.ok()) << st;
    };
    put([](Txn* t) { return t->Set("a", "1"); });
    put([](Txn* t) { return t->Set("a", "22"); });
    put([](Txn* t) {
      Status st = t->Set("bb", "333");
      return st.ok() ? t->Set("ccc", "x") : st;
    });
    put([](Txn* t) { return t->Delete("ccc"); });
    put([](Txn* t) { return t->Set("big", std::string(100, 'v')); });
    ASSERT_TRUE((*db)->Close().ok());
  }

  ToolRun Info(std::vector<std::string> extra) {
    std::vector<std::string> args = {"info", "--dir", dir_};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args);
  }

  TempDir tmp_;
  std::string dir_;
};

// Sizes add key and value: "a" at version 2 is 1 + 2 = 3 bytes, and at version 1 it is 2. Values
// print as decimal bytes, so "22" becomes [50 50]. Without --history the deleted "ccc" (636363) is
// hidden and three keys remain; with it there are six entries. The failed lookup of 7a7a names
// 37613761, the hex of the argument's own characters.
TEST_F(InfoDBTest, KeysLookupAndHistogram) {
  // Histogram bins include the lower bound and exclude the upper: of key sizes 1, 2 and 3, one
  // falls in [0, 2) and two in [2, 4), and the 100-byte value falls in [64, 128). No key starts
  // with ff, so that case expects a count of zero, a mean of NaN and no bins.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {{"--show-keys"},
       0,
       {"Key: 61\tversion: 2\tsize: 3\tmeta: b0000\n", "Key: 6262\tversion: ",
        "Key: 626967\tversion: ", "\n[Summary]\nTotal Number of keys: 3\n"},
       {"version: 1\t", "636363"}},
      {{"--show-keys", "--history"},
       0,
       {"Key: 61\tversion: 2\t", "Key: 61\tversion: 1\tsize: 2\t", "Key: 636363\tversion: 4",
        "\t{deleted}\n", "Total Number of keys: 6\n"},
       {}},
      {{"--show-keys", "--with-prefix", "6262"},
       0,
       {"Only choosing keys with prefix: \n", "Key: 6262\t", "Total Number of keys: 1\n"},
       {"Key: 61\t"}},
      {{"--lookup", "61"},
       0,
       {"\nKey: 61\tversion: 2\tsize: 3\tmeta: b0000\n\tvalue: [50 50]\n"},
       {"version: 1"}},
      {{"-l", "61", "--history", "--show-meta=false"},
       0,
       {"Key: 61\tversion: 2\n\tvalue: [50 50]\nKey: 61\tversion: 1\n\tvalue: [49]\n"},
       {}},
      {{"--lookup", "626967"}, 0, {"Key: 626967\tversion: 5\tsize: "}, {}},
      {{"--lookup", "7a7a"},
       1,
       {"failed to perform lookup for the key: 37613761", "Unable to rewind to key:\n"},
       {}},
      {{"--lookup", "7"}, 1, {"failed to decode key: \"7\""}, {}},
      {{"--histogram"},
       0,
       {"Histogram of key sizes (in bytes)\nTotal count: 3\nMin value: 1\nMax value: 3\n",
        "                   Range     Count\n", "[         0,          2)         1\n",
        "[         2,          4)         2\n", "Histogram of value sizes (in bytes)\n",
        "[        64,        128)         1\n"},
       {"infinity"}},
      {{"--histogram", "--with-prefix", "ff"},
       0,
       {"Total count: 0\n", "Mean: NaN\n                   Range     Count\n\n"},
       {"[         0,"}},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    ToolRun run = Info(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    ExpectAll(run, c.want);
    // These strings show that filtering works, for example that older versions stay hidden without
    // --history.
    for (const std::string& a : c.absent) {
      EXPECT_EQ(run.out.find(a), std::string::npos) << a << "\n" << run.out;
    }
  }
}

}  // namespace
}  // namespace vallow::cmd
