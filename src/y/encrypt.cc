#include "y/encrypt.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "y/error.h"

namespace vallow::y {

namespace {

// Bytes given to one EVP_EncryptUpdate call: it takes an int length.
constexpr size_t kChunk = size_t{1} << 20;

const EVP_CIPHER* CipherFor(size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_ctr();
    case 24:
      return EVP_aes_192_ctr();
    case 32:
      return EVP_aes_256_ctr();
    default:
      return nullptr;
  }
}

// The calling thread's cipher context, made on first use and freed (with
// its key schedule and the remembered key wiped) at thread exit. Most calls
// in a row use one data key, so the key schedule is kept and only the IV is
// set again when the key is unchanged; every call sets its IV, so no call
// sees another's counter.
struct ThreadCipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string key;  // the key `ctx` is scheduled for; empty: none
  ~ThreadCipher() {
    EVP_CIPHER_CTX_free(ctx);
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  }
};

ThreadCipher& ThisThreadCipher() {
  thread_local ThreadCipher tc;
  return tc;
}

Status OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return Status::Internal(fmt::format("{}: {}", what, code == 0 ? "unknown error" : buf));
}

// Keys the thread's context for `key` and `iv`; returns it or the error.
Status Begin(std::string_view key, std::string_view iv, EVP_CIPHER_CTX** out) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) {
    return Status::InvalidArgument(fmt::format("crypto/aes: invalid key size {}", key.size()));
  }
  if (iv.size() != kIVSize) {
    return Status::InvalidArgument(
        fmt::format("cipher: IV length must equal block size, got {}", iv.size()));
  }
  ThreadCipher& tc = ThisThreadCipher();
  if (tc.ctx == nullptr) return Status::Internal("cipher: cannot allocate a cipher context");
  const auto* uiv = reinterpret_cast<const unsigned char*>(iv.data());
  if (tc.key.size() == key.size() && CRYPTO_memcmp(tc.key.data(), key.data(), key.size()) == 0) {
    // Same key (hence same cipher): keep the schedule, restart the counter.
    if (EVP_EncryptInit_ex(tc.ctx, nullptr, nullptr, nullptr, uiv) != 1) {
      return OpenSSLError("cipher: init");
    }
  } else {
    if (!tc.key.empty()) OPENSSL_cleanse(tc.key.data(), tc.key.size());
    tc.key.clear();
    if (EVP_EncryptInit_ex(tc.ctx, cipher, nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), uiv) != 1) {
      return OpenSSLError("cipher: init");
    }
    tc.key.assign(key.data(), key.size());
  }
  *out = tc.ctx;
  return Status();
}

// Runs the keyed context over src into dst, chunk by chunk.
Status Run(EVP_CIPHER_CTX* ctx, char* dst, std::string_view src) {
  size_t done = 0;
  while (done < src.size()) {
    size_t n = std::min(kChunk, src.size() - done);
    int outl = 0;
    if (EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(dst + done), &outl,
                          reinterpret_cast<const unsigned char*>(src.data() + done),
                          static_cast<int>(n)) != 1 ||
        static_cast<size_t>(outl) != n) {
      return OpenSSLError("cipher: update");
    }
    done += n;
  }
  return Status();
}

}  // namespace

Status XORBlock(char* dst, std::string_view src, std::string_view key, std::string_view iv) {
  EVP_CIPHER_CTX* ctx = nullptr;
  VALLOW_RETURN_IF_ERROR(Begin(key, iv, &ctx));
  // Counter mode is a stream cipher: Update produces every byte, and there
  // is no final block to collect.
  return Run(ctx, dst, src);
}

Result<std::string> XORBlockAllocate(std::string_view src, std::string_view key,
                                     std::string_view iv) {
  std::string out(src.size(), '\0');
  VALLOW_RETURN_IF_ERROR(XORBlock(out.data(), src, key, iv));
  return out;
}

Status XORBlockStream(std::string* w, std::string_view src, std::string_view key,
                      std::string_view iv) {
  EVP_CIPHER_CTX* ctx = nullptr;
  Status s = Begin(key, iv, &ctx);
  if (!s.ok()) return Wrap(s, "XORBlockStream");
  size_t old = w->size();
  w->resize(old + src.size());
  s = Run(ctx, w->data() + old, src);
  if (!s.ok()) {
    w->resize(old);
    return Wrap(s, "XORBlockStream");
  }
  return Status();
}

Status RandomBytes(char* buf, size_t n) {
  while (n > 0) {
    int k = static_cast<int>(std::min<size_t>(n, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buf), k) != 1) {
      return OpenSSLError("random source");
    }
    buf += k;
    n -= static_cast<size_t>(k);
  }
  return Status();
}

Result<std::string> GenerateIV() {
  std::string iv(kIVSize, '\0');
  VALLOW_RETURN_IF_ERROR(RandomBytes(iv.data(), iv.size()));
  return iv;
}

}  // namespace vallow::y
