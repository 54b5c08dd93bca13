/*
 * Creates a uniquely named directory on construction, builds paths inside it on request and
 * deletes the whole tree on destruction.
 */
#include "base/temp_dir_testutil.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vallow {

TempDir::TempDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "vallow-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so tmpl must be writable and holds the real name
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "TempDir: mkdtemp(%s): %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // best effort: a leftover is harmless
}

std::string TempDir::Path(std::string_view name) const {
  std::string p = path_;
  p.append("/").append(name);
  return p;
}

}  // namespace vallow
