/*
 * Creates a uniquely named directory with mkdtemp, aborting on failure, and deletes it recursively
 * on destruction, ignoring any error.
 */
#include "vlog_testutil.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

namespace vallow::vlogtest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vallow-vlog-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vallow::vlogtest
