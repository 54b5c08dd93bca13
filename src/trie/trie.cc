/*
 * Keeps a trie of byte patterns and finds those that match the start of a key. Ignore-bytes text
 * is first parsed into one flag per prefix byte. Insertion and removal then share FixPath, which
 * uses those flags to choose between the wildcard child and the child for the exact byte at each
 * depth. A lookup follows both kinds of child at once and collects ids as it goes down. Walks use
 * explicit vectors in place of recursion, so stack use does not grow with pattern length.
 */
#include "trie/trie.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "y/error.h"

namespace vallow::trie {

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Empty pieces are kept: "1," gives "1" and "", and an empty input gives one empty piece, so
// callers can read parts[0] without a size check.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A non-negative decimal position.
Result<uint64_t> ParsePosition(std::string_view text) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Checked before the range error, so digits followed by other text count as bad syntax even when
  // the number is too large. from_chars takes no leading space or plus sign, hence the trimming by
  // callers.
  if (text.empty() || ec == std::errc::invalid_argument || ptr != text.data() + text.size()) {
    return Status::InvalidArgument(fmt::format("parsing \"{}\": invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) {
    return Status::InvalidArgument(fmt::format("parsing \"{}\": value out of range", text));
  }
  return v;
}

}  // namespace

Result<std::vector<bool>> ParseIgnoreBytes(std::string_view text, size_t limit) {
  std::vector<bool> flags(limit, false);
  text = Trim(text);
  if (text.empty()) return flags;
  for (std::string_view raw : Split(text, ',')) {
    std::string_view item = Trim(raw);
    std::vector<std::string_view> parts = Split(item, '-');
    // A leading '-' is a negative start.
    if (parts.size() > 2 || (parts.size() == 2 && Trim(parts[0]).empty())) {
      return Status::InvalidArgument(fmt::format("Invalid range: {}", item));
    }
    VALLOW_ASSIGN_OR_RETURN(uint64_t start, ParsePosition(Trim(parts[0])));
    uint64_t end = start;
    if (parts.size() == 2) {
      // For "1-" the second part is empty, so the error comes from ParsePosition and not from the
      // range check above.
      VALLOW_ASSIGN_OR_RETURN(end, ParsePosition(Trim(parts[1])));
    }
    // An end below the start flags nothing; positions at or past `limit`
    // are never compared.
    for (uint64_t i = start; i <= end && i < limit; ++i) flags[i] = true;
  }
  return flags;
}

Trie::Trie() : root_(std::make_unique<Node>()) {}
Trie::~Trie() {
  // Free iteratively: a long pattern would otherwise recurse once per byte
  // in the nodes' destructors.
  std::vector<std::unique_ptr<Node>> stack;
  stack.push_back(std::move(root_));
  while (!stack.empty()) {
    std::unique_ptr<Node> n = std::move(stack.back());
    stack.pop_back();
    // Taking the children out first leaves only null pointers in n, so destroying n at the end of
    // this pass frees a single node.
    for (auto& [b, child] : n->children) stack.push_back(std::move(child));
    if (n->ignore) stack.push_back(std::move(n->ignore));
  }
}

void Trie::Add(std::string_view prefix, uint64_t id) {
  FixPath(prefix, std::vector<bool>(prefix.size(), false), id, true);
}

Status Trie::AddMatch(const vallowpb4::Match& match, uint64_t id) {
  return Fix(match.prefix(), match.ignore_bytes(), id, true);
}

Status Trie::Delete(std::string_view prefix, uint64_t id) {
  FixPath(prefix, std::vector<bool>(prefix.size(), false), id, false);
  return Status();
}

Status Trie::DeleteMatch(const vallowpb4::Match& match, uint64_t id) {
  return Fix(match.prefix(), match.ignore_bytes(), id, false);
}

// Parsing finishes before the trie is touched, so a bad text changes nothing. Passing the prefix
// size as the limit gives FixPath a flag for each byte it indexes.
Status Trie::Fix(std::string_view prefix, std::string_view ignore_bytes, uint64_t id, bool add) {
  Result<std::vector<bool>> flags = ParseIgnoreBytes(ignore_bytes, prefix.size());
  if (!flags.ok()) {
    return y::Wrapf(flags.status(), "while parsing ignore bytes: {}", ignore_bytes);
  }
  FixPath(prefix, *flags, id, add);
  return Status();
}

void Trie::FixPath(std::string_view prefix, const std::vector<bool>& ignore, uint64_t id,
                   bool add) {
  // path[i] is the node reached after i bytes; kept for pruning.
  std::vector<Node*> path;
  path.reserve(prefix.size() + 1);
  Node* cur = root_.get();
  path.push_back(cur);
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Points at the owning slot, not the node, so that the creation step below can fill a wildcard
    // or a plain child alike.
    std::unique_ptr<Node>* next;
    if (ignore[i]) {
      next = &cur->ignore;
    } else {
      auto b = static_cast<uint8_t>(prefix[i]);
      // Removal looks up with find because operator[] would leave an empty slot behind for a
      // missing byte.
      if (!add) {
        auto it = cur->children.find(b);
        if (it == cur->children.end()) return;
        next = &it->second;
      } else {
        next = &cur->children[b];
      }
    }
    if (!*next) {
      if (!add) return;
      *next = std::make_unique<Node>();
    }
    cur = next->get();
    path.push_back(cur);
  }
  if (add) {
    cur->ids.push_back(id);
    return;
  }
  cur->ids.erase(std::remove(cur->ids.begin(), cur->ids.end(), id), cur->ids.end());
  // Prune bottom-up along the path. Every other branch already leads to an
  // id (insertion always ends in one, removal prunes), so pruning this path
  // is the same as pruning the whole trie.
  for (size_t depth = prefix.size(); depth > 0; --depth) {
    Node* n = path[depth];
    // A node still in use keeps all its ancestors in use too, so the climb can stop here. With
    // "ab" and "abcd" stored, removing "abcd" frees depths 4 and 3 and stops at 2, which holds an
    // id. The root is not a candidate, as the loop ends at depth 1.
    if (!n->Empty()) break;
    Node* parent = path[depth - 1];
    if (ignore[depth - 1]) {
      parent->ignore.reset();
    } else {
      parent->children.erase(static_cast<uint8_t>(prefix[depth - 1]));
    }
  }
}

std::set<uint64_t> Trie::Get(std::string_view key) const {
  std::set<uint64_t> out;
  // Breadth-first over the nodes that match the first i bytes of the key.
  std::vector<const Node*> frontier{root_.get()};
  std::vector<const Node*> next;
  for (size_t i = 0;; ++i) {
    // Ids are taken before the length check, so patterns ending at the root or exactly at the end
    // of the key are included.
    for (const Node* n : frontier) out.insert(n->ids.begin(), n->ids.end());
    if (i == key.size()) break;
    next.clear();
    // Both branches can match the same byte: with "a" plain and position 0 ignored elsewhere, key
    // "a" continues in two nodes. A node has one parent, so none enters the frontier twice.
    for (const Node* n : frontier) {
      if (n->ignore) next.push_back(n->ignore.get());
      auto it = n->children.find(static_cast<uint8_t>(key[i]));
      if (it != n->children.end()) next.push_back(it->second.get());
    }
    if (next.empty()) break;
    frontier.swap(next);
  }
  return out;
}

size_t Trie::NodeCount() const {
  size_t count = 0;
  std::vector<const Node*> stack{root_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    ++count;
    for (const auto& [b, child] : n->children) stack.push_back(child.get());
    if (n->ignore) stack.push_back(n->ignore.get());
  }
  return count;
}

}  // namespace vallow::trie
