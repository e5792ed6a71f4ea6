#pragma once

// The configuration file's YAML, read with libyaml's event parser and composed into nodes. An
// alias shares the node of its anchor instead of copying it, and the reader refuses a document
// that nests too deep or whose aliases stand for too many nodes, so that a hostile file neither
// exhausts the stack of the code that walks it nor makes that walk endless.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace config::yaml {

struct Node {
  enum class Kind { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  std::string tag;        // the tag written on the node, resolved; empty when it has none
  std::string text;       // a scalar's value
  bool plain = false;     // a plain scalar, whose form decides its tag
  std::size_t line = 0;   // where the node starts, from 1
  std::size_t order = 0;  // the node's place in the file, for reporting in the file's order
  // A sequence's items; a mapping's keys and values, alternating. An alias's node may occur
  // more than once, here and elsewhere.
  std::vector<const Node*> items;
};

/// The first document of a file: its root node is null when the file holds no document.
struct Document {
  std::deque<Node> nodes;
  const Node* root = nullptr;
};

// The bounds of a document, past which it is refused with one of the texts below: the levels
// of collections inside one another, and the nodes that its aliases add once each is replaced
// by its anchor's node (the nodes written count only through the file's length). An alias
// inside the node of its own anchor never ends.
inline constexpr std::size_t kMaxDepth = 100;
inline constexpr std::size_t kMaxExpandedNodes = 10000;
inline constexpr std::string_view kTooDeep =
    "the document nests collections deeper than 100 levels";
inline constexpr std::string_view kTooLarge = "aliases expand the document past 10000 nodes";
inline constexpr std::string_view kRecursiveAlias = "an alias refers to the node that holds it";

/// Reads every document of `text` and keeps the first in `out`. A file that is not well-formed
/// YAML 1.1 gives "yaml: line N: " and libyaml's description of the problem; an alias to an
/// anchor not defined before it in its document, an anchor defined twice in one document, or a
/// document past the bounds gives "yaml: line N: " and a text of the composer's own.
utils::Status ReadYaml(std::string_view text, Document& out);

}  // namespace config::yaml
