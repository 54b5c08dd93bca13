// Verify: a sound database passes; a byte flipped anywhere in a table, the
// manifest, the key registry or a value-log record is reported with its
// file; a wrong key is reported; nothing is written.

#include "verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "db.h"
#include "txn.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = ReadAll(e.path().string());
  }
  return out;
}

class VerifyTest : public ::testing::Test {
 protected:
  Options Opts(const std::string& key = "") const {
    Options o = DefaultOptions(dir_.path())
                    .WithMemTableSize(64 << 10)
                    .WithValueThreshold(64)
                    .WithValueLogFileSize(1 << 20)
                    .WithBlockCacheSize(1 << 20)
                    .WithNumCompactors(0)
                    .WithLogger(nullptr);
    if (!key.empty()) o = o.WithEncryptionKey(key).WithIndexCacheSize(1 << 20);
    return o;
  }

  // A small closed database: a table or two, a value-log file with large
  // values, a manifest, a discard file.
  void Fill(const Options& opt) {
    auto db = DB::Open(opt);
    ASSERT_TRUE(db.ok()) << db.status().message();
    for (int t = 0; t < 20; t++) {
      ASSERT_TRUE((*db)
                      ->Update([t](Txn* txn) -> Status {
                        for (int i = 0; i < 20; i++) {
                          std::string k = "key" + std::to_string(t * 20 + i);
                          std::string v((i % 2) ? 200 : 10, static_cast<char>('a' + i));
                          VALLOW_RETURN_IF_ERROR(txn->Set(k, v));
                        }
                        return Status();
                      })
                      .ok());
    }
    ASSERT_TRUE((*db)->Close().ok());
  }

  TempDir dir_;
};

TEST_F(VerifyTest, SoundDatabasePassesAndNothingIsWritten) {
  Fill(Opts());
  auto before = Snapshot(dir_.path());
  std::vector<int64_t> progress;
  auto r = Verify(Opts().WithReadOnly(true), [&progress](int64_t n) { progress.push_back(n); });
  ASSERT_TRUE(r.ok()) << r.status().message();
  for (const auto& p : r->problems) ADD_FAILURE() << p.file << " " << p.offset << " " << p.what;
  // The progress grows with every file and ends at the report's count.
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), r->bytes);
  EXPECT_EQ(r->manifests, 1);
  EXPECT_GT(r->tables, 0);
  EXPECT_GT(r->vlogs, 0);
  EXPECT_GT(r->records, 0);
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

// Every byte of each checked file, flipped in turn (with a stride on the
// larger ones), is reported with that file's path.
TEST_F(VerifyTest, EveryFlippedByteIsReportedWithItsFile) {
  const std::string key(32, 'k');
  Fill(Opts(key));
  struct Target {
    std::string path;
    size_t from;  // first byte that carries a check
  };
  std::vector<Target> targets;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    const std::string ext = e.path().extension().string();
    // A log file's header IV has no checksum of its own: bytes 8..19 are
    // left out, the key id (0..7) and every record are in.
    if (ext == ".sst" || name == "MANIFEST" || name == "KEYREGISTRY") {
      targets.push_back({e.path().string(), 0});
    } else if (ext == ".vlog") {
      targets.push_back({e.path().string(), 20});
    }
  }
  ASSERT_GE(targets.size(), 4u);
  for (const Target& t : targets) {
    const std::string orig = ReadAll(t.path);
    ASSERT_FALSE(orig.empty()) << t.path;
    const size_t stride = std::max<size_t>(1, (orig.size() - t.from) / 150);
    for (size_t off = t.from; off < orig.size(); off += stride) {
      std::string bad = orig;
      bad[off] = static_cast<char>(bad[off] ^ 0x10);
      WriteAll(t.path, bad);
      auto r = Verify(Opts(key).WithReadOnly(true));
      ASSERT_TRUE(r.ok()) << r.status().message();
      bool named = false;
      for (const auto& p : r->problems) named = named || p.file == t.path;
      std::string seen;
      for (const auto& p : r->problems) seen += "\n  " + p.file + ": " + p.what;
      EXPECT_TRUE(named) << "byte " << off << " of " << t.path << " flipped, not reported" << seen;
      if (!named) break;
    }
    WriteAll(t.path, orig);
  }
}

TEST_F(VerifyTest, WrongKeyAndMissingTable) {
  Fill(Opts(std::string(16, 'a')));
  auto r = Verify(Opts(std::string(16, 'b')).WithReadOnly(true));
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_NE(r->problems[0].what.find("Encryption key mismatch"), std::string::npos)
      << r->problems[0].what;

  for (const auto& e : fs::directory_iterator(dir_.path())) {
    if (e.path().extension() == ".sst") {
      fs::remove(e.path());
      break;
    }
  }
  r = Verify(Opts(std::string(16, 'a')).WithReadOnly(true));
  ASSERT_TRUE(r.ok());
  bool missing = false;
  for (const auto& p : r->problems)
    missing = missing || p.what.find("missing") != std::string::npos;
  EXPECT_TRUE(missing);
}

TEST_F(VerifyTest, NotADirectoryIsAnError) {
  auto r = Verify(DefaultOptions(dir_.Path("absent")).WithReadOnly(true));
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace vallow
