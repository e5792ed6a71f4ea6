#include "modules/config/yaml_document.hpp"

#include <yaml.h>

#include <algorithm>
#include <unordered_map>

namespace config::yaml {
namespace {

utils::Error ErrorAt(std::size_t line, std::string_view problem) {
  return utils::Error{"yaml: line " + std::to_string(line) + ": " + std::string(problem)};
}

// The line that holds byte `offset`: libyaml's reader reports an offset instead of a mark.
// Lines end as libyaml's marks count them: LF, CR (alone or before LF), NEL, LS and PS. Byte by
// byte, with no call per byte: a reader error may come at the end of a long text.
std::size_t LineAtOffset(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const std::size_t size = before.size();
  const auto at = [&](std::size_t i) { return i < size ? before[i] : '\0'; };
  for (std::size_t i = 0; i < size; ++i) {
    switch (before[i]) {
      case '\n':
        ++line;
        break;
      case '\r':
        if (at(i + 1) != '\n') ++line;
        break;
      case '\xc2':  // NEL
        if (at(i + 1) == '\x85') ++line;
        break;
      case '\xe2':  // LS, PS
        if (at(i + 1) == '\x80' && (at(i + 2) == '\xa8' || at(i + 2) == '\xa9')) ++line;
        break;
      default:
        break;
    }
  }
  return line;
}

// libyaml's error in the decoder's form: its problem, then what it was reading at the time.
utils::Error SyntaxError(const yaml_parser_t& parser, std::string_view text) {
  if (parser.problem == nullptr) return utils::Error{"yaml: out of memory"};
  std::string problem = parser.problem;
  if (parser.context != nullptr) problem += std::string(" ") + parser.context;
  const std::size_t line = parser.error == YAML_READER_ERROR
                               ? LineAtOffset(text, parser.problem_offset)
                               : parser.problem_mark.line + 1;
  return ErrorAt(line, problem);
}

std::string TextOf(const yaml_char_t* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// Builds the nodes of each document from the parser's events, one event at a time.
class Composer {
 public:
  explicit Composer(Document& out) : out_(out) {}

  utils::Status Take(const yaml_event_t& event) {
    const std::size_t line = event.start_mark.line + 1;
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        anchors_.clear();  // an anchor counts within its own document, and so do its aliases
        aliased_nodes_ = 0;
        return std::nullopt;
      case YAML_DOCUMENT_END_EVENT:
        ++documents_;
        return std::nullopt;
      case YAML_ALIAS_EVENT:
        return Alias(TextOf(event.data.alias.anchor), line);
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event.data.scalar;
        Node& node = NewNode(Node::Kind::Scalar, scalar.tag, line);
        node.text.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
        node.plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
        if (utils::Status error = Anchor(scalar.anchor, node, {1, 0}, true, line)) return error;
        Add(node, {1, 0});
        return std::nullopt;
      }
      case YAML_SEQUENCE_START_EVENT:
        return Open(Node::Kind::Sequence, event.data.sequence_start.anchor,
                    event.data.sequence_start.tag, line);
      case YAML_MAPPING_START_EVENT:
        return Open(Node::Kind::Mapping, event.data.mapping_start.anchor,
                    event.data.mapping_start.tag, line);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        Close();
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

 private:
  // What a node stands for once its aliases are expanded: how many nodes, and how many levels
  // of collections.
  struct Extent {
    std::size_t nodes;
    std::size_t height;
  };
  struct OpenCollection {
    Node* node;
    Extent extent;
    std::string anchor;
  };
  struct Anchored {
    const Node* node;
    Extent extent;
    bool complete;  // false while its collection is still open
  };

  Node& NewNode(Node::Kind kind, const yaml_char_t* tag, std::size_t line) {
    Node& node = out_.nodes.emplace_back();
    node.kind = kind;
    node.tag = TextOf(tag);
    node.line = line;
    node.order = out_.nodes.size();
    return node;
  }

  utils::Status Anchor(const yaml_char_t* anchor, const Node& node, Extent extent, bool complete,
                       std::size_t line) {
    if (anchor == nullptr) return std::nullopt;
    const auto [it, added] =
        anchors_.try_emplace(TextOf(anchor), Anchored{&node, extent, complete});
    if (added) return std::nullopt;
    return ErrorAt(line, "found duplicate anchor \"" + it->first + "\"; first occurrence on line " +
                             std::to_string(it->second.node->line));
  }

  utils::Status Open(Node::Kind kind, const yaml_char_t* anchor, const yaml_char_t* tag,
                     std::size_t line) {
    if (open_.size() >= kMaxDepth) return ErrorAt(line, kTooDeep);
    Node& node = NewNode(kind, tag, line);
    // Registered before its content, so that an alias inside it finds it and is refused.
    if (utils::Status error = Anchor(anchor, node, {1, 1}, false, line)) return error;
    open_.push_back({&node, {1, 1}, TextOf(anchor)});
    return std::nullopt;
  }

  void Close() {
    const OpenCollection done = open_.back();
    open_.pop_back();
    if (!done.anchor.empty()) anchors_.at(done.anchor) = {done.node, done.extent, true};
    Add(*done.node, done.extent);
  }

  utils::Status Alias(const std::string& anchor, std::size_t line) {
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return ErrorAt(line, "found undefined alias \"" + anchor + "\"");
    const Anchored& target = it->second;
    if (!target.complete) return ErrorAt(line, kRecursiveAlias);
    if (open_.size() + target.extent.height > kMaxDepth) return ErrorAt(line, kTooDeep);
    // Only what aliases add counts against the bound: the nodes written in the file cost what
    // the file's own length costs.
    aliased_nodes_ += target.extent.nodes;
    if (aliased_nodes_ > kMaxExpandedNodes) return ErrorAt(line, kTooLarge);
    Add(*target.node, target.extent);
    return std::nullopt;
  }

  // Puts a finished node into the collection that holds it, or makes it the root.
  void Add(const Node& node, Extent extent) {
    if (open_.empty()) {
      if (documents_ == 0) out_.root = &node;
      return;
    }
    OpenCollection& parent = open_.back();
    parent.node->items.push_back(&node);
    parent.extent.nodes += extent.nodes;
    parent.extent.height = std::max(parent.extent.height, extent.height + 1);
  }

  Document& out_;
  std::vector<OpenCollection> open_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::size_t aliased_nodes_ = 0;  // the nodes that the document's aliases stand for
  int documents_ = 0;
};

// libyaml's parser over a text that outlives it.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
};

class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  yaml_event_t* get() { return &event_; }

 private:
  yaml_event_t event_{};
};

}  // namespace

utils::Status ReadYaml(std::string_view text, Document& out) {
  Parser parser(text);
  Composer composer(out);
  for (;;) {
    Event event;
    if (!yaml_parser_parse(parser.get(), event.get())) return SyntaxError(*parser.get(), text);
    if (event.get()->type == YAML_STREAM_END_EVENT) return std::nullopt;
    if (utils::Status error = composer.Take(*event.get())) return error;
  }
}

}  // namespace config::yaml
