// The one temporary-directory helper of every test: a fresh directory per
// test under the system's temporary directory (TMPDIR), removed with
// everything in it when the helper goes. Use it as a member of a fixture or
// a local of a test; no test shares another's files.
//
// Thread safety: path() may be read from any thread; the directory's
// contents are the test's business.
#ifndef VALLOW_BASE_TEMP_DIR_TESTUTIL_H_
#define VALLOW_BASE_TEMP_DIR_TESTUTIL_H_

#include <string>
#include <string_view>

namespace vallow {

class TempDir {
 public:
  // Ends the test binary with a message when no directory can be made: no
  // test could run meaningfully without one.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Path(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace vallow

#endif  // VALLOW_BASE_TEMP_DIR_TESTUTIL_H_
