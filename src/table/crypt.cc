#include "table/crypt.h"

#if __has_include("y/encrypt.h")
#include "y/encrypt.h"
#define VALLOW_TABLE_HAVE_XORBLOCK 1
#endif

namespace vallow::table {

Status XorWithDataKey(char* dst, std::string_view src, std::string_view key, std::string_view iv) {
#ifdef VALLOW_TABLE_HAVE_XORBLOCK
  return y::XORBlock(dst, src, key, iv);
#else
  (void)dst, (void)src, (void)key, (void)iv;
  return Status::Error("encryption is not available in this build");
#endif
}

Result<std::string> DecryptStored(std::string_view stored, std::string_view key) {
  if (stored.size() < kIVSize) return Status::Error("encrypted data shorter than its IV");
  std::string_view body = stored.substr(0, stored.size() - kIVSize);
  std::string out(body.size(), '\0');
  VALLOW_RETURN_IF_ERROR(XorWithDataKey(out.data(), body, key, stored.substr(body.size())));
  return out;
}

}  // namespace vallow::table
