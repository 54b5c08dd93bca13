/*
 * Hashes bytes two independent ways, so keys colliding in one hash can still be told apart.
 */
#include "cache/cache.h"

#include <xxhash.h>

#include <random>

#include "y/checksum.h"

namespace vallow::cache {

namespace {
const uint64_t mem_hash_seed = [] {
  std::random_device rd;
  // Each draw is 32 bits wide; without the cast, shifting by 32 would be undefined.
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}();
}  // namespace

uint64_t MemHash(std::string_view b) {
  return XXH3_64bits_withSeed(b.data(), b.size(), mem_hash_seed);
}

KeyHash HashBytes(std::string_view b) { return {MemHash(b), y::XXHash64(b, 0)}; }

}  // namespace vallow::cache
