// Test helpers of the engine's tests: a temporary directory per test.
#ifndef VALLOW_VLOG_TESTUTIL_H_
#define VALLOW_VLOG_TESTUTIL_H_

#include <string>

namespace vallow::vlogtest {

// Creates a fresh directory under the system's temporary directory and
// removes it with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vallow::vlogtest

#endif  // VALLOW_VLOG_TESTUTIL_H_
