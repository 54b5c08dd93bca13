/*
 * Wraps the one-shot Zstandard calls and turns their error codes, which arrive in the returned
 * size, into a Status or -1. A thread's codec contexts are created on its first use, reused by its
 * later calls and freed when it exits.
 */
#include "y/zstd.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>

#include <memory>
#include <mutex>

#include "y/error.h"

namespace vallow::y {

namespace {

// Written only inside call_once, which also makes the value visible to the other threads, so
// reading it afterwards needs no lock.
int g_codec_level = 0;
std::once_flag g_level_once;

int CodecLevel(int configured) {
  if (configured <= 2) return 1;
  if (configured <= 5) return 3;
  if (configured <= 9) return 7;
  return 11;
}

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

Result<size_t> ZSTDCompress(char* dst, size_t cap, std::string_view src, int level) {
  std::call_once(g_level_once, [level] { g_codec_level = CodecLevel(level); });
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  // No memory for a codec context: the process cannot go on.
  if (cctx == nullptr) Fatal("unable to create the zstd encoder");
  size_t n = ZSTD_compressCCtx(cctx.get(), dst, cap, src.data(), src.size(), g_codec_level);
  if (ZSTD_isError(n)) return Status::Internal(ZSTD_getErrorName(n));
  return n;
}

Result<size_t> ZSTDDecompress(char* dst, size_t cap, std::string_view src) {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  // No memory for a codec context: the process cannot go on.
  if (dctx == nullptr) Fatal("unable to create the zstd decoder");
  size_t n = ZSTD_decompressDCtx(dctx.get(), dst, cap, src.data(), src.size());
  // A `dst` that is too small ends here as well, so it is also reported as corruption.
  if (ZSTD_isError(n)) return Status::Corruption(ZSTD_getErrorName(n));
  return n;
}

long long ZSTDContentSize(std::string_view src) {
  unsigned long long n = ZSTD_getFrameContentSize(src.data(), src.size());
  if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR) return -1;
  // A header can declare nearly 2^64 bytes, which would turn negative in the signed result.
  if (n > (1ull << 62)) return -1;
  return static_cast<long long>(n);
}

long long ZSTDDecompressBound(std::string_view src) {
  unsigned long long n = ZSTD_decompressBound(src.data(), src.size());
  if (n == ZSTD_CONTENTSIZE_ERROR || n > (1ull << 62)) return -1;
  return static_cast<long long>(n);
}

}  // namespace vallow::y
