// `vallow verify`: exit status, one line per problem naming its file, the
// JSON form, and the key taken from a file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/temp_dir_testutil.h"
#include "db.h"
#include "txn.h"
#include "vallow/run_tool_testutil.h"

namespace vallow::cmd {
namespace {

namespace fs = std::filesystem;
using testing::RunTool;

// Gives each test a small encrypted database, already closed, and a key file for the tool to read.
class VerifyCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The newline is not part of key_, so the first run below succeeds only if the tool drops it.
    std::ofstream(tmp_.Path("key"), std::ios::binary) << key_ << "\n";
    Options o = DefaultOptions(tmp_.Path("db"))
                    .WithValueThreshold(64)
                    .WithEncryptionKey(key_)
                    .WithIndexCacheSize(1 << 20)
                    .WithBlockCacheSize(1 << 20)
                    .WithLogger(nullptr);
    auto db = DB::Open(o);
    ASSERT_TRUE(db.ok()) << db.status().message();
    ASSERT_TRUE((*db)
                    ->Update([](Txn* t) -> Status {
                      // Against the threshold of 64, this 1-byte value lies below and the 500-byte
                      // one above, so both sizes are verified.
                      VALLOW_RETURN_IF_ERROR(t->Set("small", "v"));
                      return t->Set("large", std::string(500, 'x'));
                    })
                    .ok());
    ASSERT_TRUE((*db)->Close().ok());
  }

  // Directory order is unspecified, so this suits an extension that only one file has; no match
  // gives an empty string, which the caller must check.
  std::string FileWithExtension(const std::string& ext) {
    for (const auto& e : fs::directory_iterator(tmp_.Path("db"))) {
      if (e.path().extension() == ext) return e.path().string();
    }
    return "";
  }

  TempDir tmp_;
  const std::string key_ = std::string(24, 'q');
};

TEST_F(VerifyCommandTest, SoundThenDamaged) {
  auto run = RunTool({"verify", "--dir", tmp_.Path("db"), "--enc-key-file", tmp_.Path("key")});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("All sound: 1 manifest, 1 tables"), std::string::npos) << run.out;

  // Without the key the registry does not open: reported, exit 1.
  run = RunTool({"verify", "--dir", tmp_.Path("db")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("KEYREGISTRY"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(key_), std::string::npos);

  const std::string sst = FileWithExtension(".sst");
  ASSERT_FALSE(sst.empty());
  {
    // Opening with both in and out keeps the existing contents; out alone would truncate the
    // table. One byte at offset 10 is overwritten, and leaving the scope flushes it before the
    // tool runs.
    std::fstream f(sst, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(10);
    f.put('\x7f');
  }
  run = RunTool({"verify", "--dir", tmp_.Path("db"), "--enc-key-file", tmp_.Path("key")});
  EXPECT_EQ(run.status, 1);
  // Matches with or without an offset, since both forms print the file name followed by a colon
  // and a space.
  EXPECT_NE(run.out.find(sst + ": "), std::string::npos) << run.out;
  // The singular wording also pins the count: two problems would print "2 problems found".
  EXPECT_NE(run.out.find("1 problem found"), std::string::npos) << run.out;

  run = RunTool({"verify", "--dir", tmp_.Path("db"), "--enc-key-file", tmp_.Path("key"), "--json"});
  EXPECT_EQ(run.status, 1);
  // With exceptions turned off, bad JSON yields a discarded value, so the next check can print the
  // output.
  auto j = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << run.out;
  EXPECT_EQ(j["ok"], false);
  ASSERT_EQ(j["problems"].size(), 1u);
  EXPECT_EQ(j["problems"][0]["file"], sst);
  // The damaged table is still counted.
  EXPECT_EQ(j["tables"], 1);
}

}  // namespace
}  // namespace vallow::cmd
