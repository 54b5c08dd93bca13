// Trie: the byte-wise prefix index of subscription patterns.
//
// A pattern is a key prefix in which chosen byte positions match any byte.
// Each pattern is stored as a path from the root: a plain position follows
// the child for its byte, an ignored position follows the node's `ignore`
// child. The ids of the subscribers whose pattern ends at a node are kept in
// that node; an id may appear more than once (one subscriber, one pattern
// added twice). Get(key) returns the ids of every pattern that is a prefix of
// the key, with ignored positions matching any byte.
//
// Ownership: the trie owns its nodes. Removal prunes nodes that no longer
// lead to any id, so the trie's size follows the live patterns.
//
// Thread safety: none. The owner (the publisher) serialises every call with
// its own lock.
#ifndef VALLOW_TRIE_TRIE_H_
#define VALLOW_TRIE_TRIE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/status.h"
#include "pb/vallowpb4.pb.h"

namespace vallow::trie {

// Parses an ignore-bytes text ("1, 3-4") into one flag per position; true
// means the byte at that position matches any byte. Items are positions or
// inclusive ranges, separated by commas; spaces around items and numbers are
// allowed; an empty text ignores nothing. Flags are kept only for positions
// below `limit` (the prefix length): positions past the prefix can never be
// compared, so a huge position must not cost memory. The result has
// exactly `limit` entries.
// Errors: "Invalid range: <item>" for an item with more than one '-', or a
// negative start; `parsing "<text>": invalid syntax` for a non-number.
Result<std::vector<bool>> ParseIgnoreBytes(std::string_view text, size_t limit);

class Trie {
 public:
  // A trie with an empty root: no children, no ignore child, no ids.
  Trie();
  ~Trie();
  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;

  // Adds a pattern without ignored positions.
  void Add(std::string_view prefix, uint64_t id);
  // Adds `match`'s prefix with its ignore bytes. Fails (adding nothing) when
  // the ignore bytes do not parse: "while parsing ignore bytes: <text>".
  Status AddMatch(const vallowpb4::Match& match, uint64_t id);

  // Ids of every pattern that matches a prefix of `key`.
  std::set<uint64_t> Get(std::string_view key) const;

  // Removes every occurrence of `id` at the end of `prefix`'s path, then
  // prunes. A path that does not exist is not an error.
  Status Delete(std::string_view prefix, uint64_t id);
  Status DeleteMatch(const vallowpb4::Match& match, uint64_t id);

  // Number of nodes including the root; for tests of pruning.
  size_t NodeCount() const;

 private:
  struct Node {
    std::map<uint8_t, std::unique_ptr<Node>> children;
    std::unique_ptr<Node> ignore;
    std::vector<uint64_t> ids;

    bool Empty() const { return children.empty() && !ignore && ids.empty(); }
  };

  // Shared walk of insertion and removal.
  Status Fix(std::string_view prefix, std::string_view ignore_bytes, uint64_t id, bool add);
  void FixPath(std::string_view prefix, const std::vector<bool>& ignore, uint64_t id, bool add);

  std::unique_ptr<Node> root_;
};

}  // namespace vallow::trie

#endif  // VALLOW_TRIE_TRIE_H_
