// Fuzzes the key-registry reader: arbitrary bytes as a registry file give a
// clean error or a registry whose keys are all reachable, never a crash.
//
// Input: byte 0 bit 0 selects the fixed master key (else none); the rest is
// the file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "key_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vallow::KeyRegistryOptions o;
  o.InMemory = true;
  if (data[0] & 1) o.EncryptionKey = std::string(32, '\x2a');
  vallow::KeyRegistry reg(o);
  std::string contents(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!reg.readKeyRegistry(contents).ok()) return 0;
  for (const auto& dk : reg.DataKeys()) {
    if (dk->key_id() > reg.NextKeyID() || dk->created_at() > reg.LastCreated()) std::abort();
    auto again = reg.DataKey(dk->key_id());
    if (dk->key_id() != 0 && (!again.ok() || *again != dk)) std::abort();
  }
  return 0;
}
