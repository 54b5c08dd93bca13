// AES-CTR over table-block (4 KiB) and large (1 MiB) buffers: the engine's
// XORBlock beside two plain OpenSSL EVP loops over one context: one that
// keys the context for every block (BM_OpenSSLCTR) and one that schedules
// the key once and sets only each block's IV (BM_OpenSSLCTRKeyOnce, the
// fastest use of EVP and the one to compare with). Key sizes 16 and 32.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "y/encrypt.h"

namespace {

// Deterministic filler, so repeated runs encrypt the same bytes. The product is taken in size_t
// before the shift, and the cast keeps its low 8 bits: for i = 1, 2654435761 >> 13 is 324027,
// whose low byte is 187.
std::string Data(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 2654435761u >> 13);
  return s;
}

// Each length other than 16 selects AES-256, which reads 32 key bytes through a bare pointer, so
// callers must pass exactly 16 or 32.
const EVP_CIPHER* Cipher(size_t key_len) {
  return key_len == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
}

void BM_XORBlock(benchmark::State& state) {
  const std::string src = Data(state.range(0));
  const std::string key(state.range(1), 'k');
  const std::string iv(16, 'i');
  // Allocated once, before the loop, so that only the encryption is timed.
  std::string dst(src.size(), '\0');
  for (auto _ : state) {
    if (!vallow::y::XORBlock(dst.data(), src, key, iv).ok()) state.SkipWithError("XORBlock");
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * src.size());
}

void BM_OpenSSLCTR(benchmark::State& state) {
  const std::string src = Data(state.range(0));
  const std::string key(state.range(1), 'k');
  const std::string iv(16, 'i');
  std::string dst(src.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = Cipher(key.size());
  for (auto _ : state) {
    int outl = 0, finl = 0;
    // Passing cipher and key again makes OpenSSL redo the key schedule in each iteration, which is
    // the cost this row includes.
    EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(dst.data()), &outl,
                      reinterpret_cast<const unsigned char*>(src.data()),
                      static_cast<int>(src.size()));
    // CTR is a stream mode without padding: the update has already written src.size() bytes and
    // this adds none, so dst needs no spare block.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(dst.data()) + outl, &finl);
    benchmark::DoNotOptimize(dst.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * src.size());
}

void BM_OpenSSLCTRKeyOnce(benchmark::State& state) {
  const std::string src = Data(state.range(0));
  const std::string key(state.range(1), 'k');
  const std::string iv(16, 'i');
  std::string dst(src.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The null IV leaves the context keyed but not ready to encrypt; the loop supplies the IV.
  EVP_EncryptInit_ex(ctx, Cipher(key.size()), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  for (auto _ : state) {
    int outl = 0, finl = 0;
    // Null cipher and key keep the expanded key in ctx. Setting the IV restarts the counter, so
    // each iteration produces the same output.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr,
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(dst.data()), &outl,
                      reinterpret_cast<const unsigned char*>(src.data()),
                      static_cast<int>(src.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(dst.data()) + outl, &finl);
    benchmark::DoNotOptimize(dst.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * src.size());
}

// Registers four rows, both sizes with both key lengths. The order matters: the benchmarks read
// range(0) as the buffer size and range(1) as the key length.
void Args(benchmark::internal::Benchmark* b) {
  for (int64_t size : {4096, 1 << 20}) {
    for (int64_t key : {16, 32}) b->Args({size, key});
  }
  b->ArgNames({"bytes", "key"});
}

BENCHMARK(BM_XORBlock)->Apply(Args);
BENCHMARK(BM_OpenSSLCTR)->Apply(Args);
BENCHMARK(BM_OpenSSLCTRKeyOnce)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
