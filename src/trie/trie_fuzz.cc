// Fuzzes the ignore-bytes parser and the trie: the input's first line is an
// ignore-bytes text, the rest a prefix. The pattern is added, looked up with
// the prefix itself (which must match when the text parses), and removed,
// after which the trie must be empty again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trie/trie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view text = in.substr(0, nl);
  std::string_view prefix = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  vallowpb4::Match m;
  m.set_prefix(std::string(prefix));
  m.set_ignore_bytes(std::string(text));
  vallow::trie::Trie t;
  vallow::Status s = t.AddMatch(m, 1);
  if (!s.ok()) {
    if (t.NodeCount() != 1) std::abort();
    return 0;
  }
  if (t.Get(prefix).count(1) != 1) std::abort();
  if (!t.DeleteMatch(m, 1).ok()) std::abort();
  if (t.NodeCount() != 1 || !t.Get(prefix).empty()) std::abort();
  return 0;
}
