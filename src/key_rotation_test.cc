// RotateKeyRegistry under a power loss at every sync point.
#include "key_rotation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/temp_dir_testutil.h"
#include "key_registry.h"
#include "z/fault_injection_fs_testutil.h"

namespace vallow {
namespace {

namespace fs = std::filesystem;

const std::string kKeyA(32, 'A');
const std::string kKeyB = "0123456789abcdef0123456789ABCDEF";

// The data keys of the registry in `dir` opened with `key`, or the error.
Result<std::vector<std::string>> PlainKeys(const std::string& dir, const std::string& key) {
  KeyRegistryOptions o;
  o.Dir = dir;
  o.ReadOnly = true;
  o.EncryptionKey = key;
  auto reg = OpenKeyRegistry(o);
  if (!reg.ok()) return reg.status();
  std::vector<std::string> keys;
  for (const auto& dk : (*reg)->DataKeys()) {
    keys.push_back(std::to_string(dk->key_id()) + ":" + dk->data());
  }
  return keys;
}

// A power loss right after each sync point of a rotation (and with torn
// and half-kept unsynced state): afterwards exactly one of the two keys
// opens the registry, and it holds every data key unchanged.
TEST(KeyRotationTest, PowerLossAtEverySyncPointLeavesOldOrNewRegistry) {
  TempDir tmp;
  const std::string master = tmp.Path("master");
  {
    // Three data keys, a day apart.
    fs::create_directories(master);
    KeyRegistryOptions o;
    o.Dir = master;
    o.EncryptionKey = kKeyA;
    int64_t now = 1'700'000'000;
    o.Now = [&now] { return now; };
    o.EncryptionKeyRotationDuration = std::chrono::hours(1);
    auto reg = OpenKeyRegistry(o);
    ASSERT_TRUE(reg.ok()) << reg.status();
    for (int i = 0; i < 3; i++, now += 86400) ASSERT_TRUE((*reg)->LatestDataKey().ok());
    ASSERT_TRUE((*reg)->Close().ok());
  }
  Result<std::vector<std::string>> want = PlainKeys(master, kKeyA);
  ASSERT_TRUE(want.ok()) << want.status();
  ASSERT_EQ(want->size(), 3u);

  // How many sync points one rotation has.
  int points = 0;
  {
    const std::string dir = tmp.Path("count");
    fs::copy(master, dir);
    z::FaultInjectionFileSystem ffs(nullptr, /*track_unsynced=*/true);
    ASSERT_TRUE(RotateKeyRegistry(dir, kKeyA, kKeyB, &ffs).ok());
    points = static_cast<int>(ffs.SyncPoints().size());
    ASSERT_GE(points, 2) << "the new file and its name";
  }
  int run = 0;
  for (int cut = 0; cut <= points; cut++) {
    for (int seed = -1; seed < 4; seed++) {  // -1: the tidy power loss
      SCOPED_TRACE("cut after " + std::to_string(cut) + " seed " + std::to_string(seed));
      const std::string dir = tmp.Path("run" + std::to_string(run++));
      fs::copy(master, dir);
      {
        z::FaultInjectionFileSystem ffs(nullptr, /*track_unsynced=*/true);
        ffs.CutAfterSyncPoints(cut);
        Status s = RotateKeyRegistry(dir, kKeyA, kKeyB, &ffs);
        if (cut < points) {
          EXPECT_FALSE(s.ok());
        }
        ffs.CutAfterSyncPoints(-1);
        ffs.SetFailAllWrites(false);
        ASSERT_TRUE((seed < 0 ? ffs.DropUnsyncedData()
                              : ffs.DropUnsyncedDataExploring(static_cast<uint64_t>(seed)))
                        .ok());
      }
      Result<std::vector<std::string>> oldKeys = PlainKeys(dir, kKeyA);
      Result<std::vector<std::string>> newKeys = PlainKeys(dir, kKeyB);
      ASSERT_NE(oldKeys.ok(), newKeys.ok()) << oldKeys.status() << " / " << newKeys.status();
      const Result<std::vector<std::string>>& got = oldKeys.ok() ? oldKeys : newKeys;
      EXPECT_EQ(*got, *want);
      if (cut == points && seed < 0) {
        EXPECT_TRUE(newKeys.ok()) << "a finished rotation is durable";
      }
    }
  }
}

}  // namespace
}  // namespace vallow
