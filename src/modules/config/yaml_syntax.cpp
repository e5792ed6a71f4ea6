#include "modules/config/yaml_syntax.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "modules/config/yaml_text.hpp"
#include "utils/utf8.hpp"

namespace config {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

utils::Error SyntaxErrorAt(std::string_view text, std::size_t pos, std::string_view problem) {
  const auto line = std::count(text.begin(), text.begin() + std::min(pos, text.size()), '\n') + 1;
  return utils::Error{"yaml: line " + std::to_string(line) + ": " + std::string(problem)};
}

// The YAML 1.1 character set (its production c-printable) and line breaks.
bool IsYamlCharacter(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

utils::Status CheckCharacters(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = utils::Utf8SequenceLength(text.substr(pos));
    if (length == 0) return SyntaxErrorAt(text, pos, "invalid UTF-8");
    if (!IsYamlCharacter(utils::DecodeUtf8(text.substr(pos), length))) {
      return SyntaxErrorAt(text, pos, "control characters are not allowed");
    }
    pos += length;
  }
  return std::nullopt;
}

// What the lines ahead of the first token hold.
struct Preamble {
  bool has_directives = false;
};

// Whether the line is a directive: "%" at its very start, where no scalar goes on.
bool IsDirective(std::string_view text, yaml_text::LineSpan line) {
  return line.begin < line.end && text[line.begin] == '%';
}

// Sees whether directives come before the first token.
Preamble ReadPreamble(std::string_view text) {
  Preamble preamble;
  for (std::size_t pos = 0; pos < text.size();) {
    const yaml_text::LineSpan line = yaml_text::LineAt(text, pos);
    if (IsDirective(text, line)) {
      preamble.has_directives = true;
    } else if (!yaml_text::IsBlankOrComment(text, line)) {
      break;
    }
    pos = line.end + 1;
  }
  return preamble;
}

bool StartsWithDocumentStart(std::string_view text, std::size_t pos) {
  return text.substr(std::min(pos, text.size())).starts_with("---");
}

// A stretch of the text that a scalar or a flow collection covers, where a line break does not
// return the scanner to the block context's rules.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// Checks the first document's events against the text: an explicit start after directives,
// every quoted scalar closed, every implicit key of a block mapping followed by ":". Notes the
// spans that scalars and flow collections cover, for the tab check of the lines between them.
class FirstDocument : public YAML::EventHandler {
 public:
  FirstDocument(std::string_view text, bool needs_explicit_start)
      : text_(text), needs_explicit_start_(needs_explicit_start) {}

  /// The first problem found, if any.
  const utils::Status& Problem() const { return problem_; }

  /// Closes the last node's span at `end`, where the document ends; then the spans, in order.
  const std::vector<Span>& Covered(std::size_t end) {
    ClosePending(end);
    return covered_;
  }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (needs_explicit_start_ && !StartsWithDocumentStart(text_, mark.pos)) {
      Report(mark.pos, "did not find expected <document start>");
    }
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string&) override {
    const bool is_key = Node(mark, false);
    const std::size_t content = yaml_text::SkipProperties(text_, mark.pos);
    if (content >= text_.size() || InFlow()) return;
    const char first = text_[content];
    if (first == '"' || first == '\'') {
      std::size_t end = yaml_text::QuotedScalarEnd(text_, content);
      if (end == std::string_view::npos) {
        Report(text_.size(), "found unexpected end of stream while scanning a quoted scalar");
        end = text_.size();
      }
      covered_.push_back({content, end});
    } else if (first == '|' || first == '>') {
      pending_ = Pending{Pending::kBlockScalar, content};
    } else if (!is_key) {
      pending_ = Pending{Pending::kPlainScalar, content, open_.empty()};
    }
  }
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { Node(mark, true); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { Node(mark, false); }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value style) override {
    Node(mark, false);
    Push(mark, style, false);
  }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value style) override {
    Node(mark, false);
    Push(mark, style, true);
  }
  void OnSequenceEnd() override { Pop(); }
  void OnMapEnd() override { Pop(); }
  void OnDocumentEnd() override {}

 private:
  // A collection whose entries are being read.
  struct Open {
    bool is_flow = false;
    bool is_map = false;
    bool is_block_map = false;
    bool expects_key = false;  // in a mapping: the next node is a key
    int key_pos = -1;          // in a mapping: where the last key starts
    std::size_t begin = 0;     // where the collection starts
  };
  // A node whose span ends where the next node starts (or the document ends).
  struct Pending {
    enum Kind { kPlainScalar, kBlockScalar, kFlowCollection } kind;
    std::size_t begin;
    bool is_root = false;  // the document's root node
  };

  bool InFlow() const {
    return std::any_of(open_.begin(), open_.end(), [](const Open& open) { return open.is_flow; });
  }

  void Push(const YAML::Mark& mark, YAML::EmitterStyle::value style, bool is_map) {
    const bool is_flow = style == YAML::EmitterStyle::Flow;
    open_.push_back({.is_flow = is_flow,
                     .is_map = is_map,
                     .is_block_map = is_map && !is_flow,
                     .expects_key = is_map,
                     .begin = yaml_text::SkipProperties(text_, mark.pos)});
  }

  void Pop() {
    const Open closed = open_.back();
    open_.pop_back();
    if (closed.is_flow && !InFlow()) pending_ = Pending{Pending::kFlowCollection, closed.begin};
  }

  // Every node as it begins; true when it is a key. yaml-cpp reads a line "key" with no ":"
  // inside a block mapping as a key whose null value sits at the key's own position; a value
  // that is really there, or left out after ":" or "? key", starts further on.
  bool Node(const YAML::Mark& mark, bool is_null) {
    ClosePending(mark.pos);
    if (open_.empty() || !open_.back().is_map) return false;
    Open& map = open_.back();
    const bool is_key = map.expects_key;
    if (is_key) {
      map.key_pos = mark.pos;
    } else if (is_null && mark.pos == map.key_pos && map.is_block_map) {
      Report(mark.pos, "could not find expected ':'");
    }
    map.expects_key = !map.expects_key;
    return is_key;
  }

  void ClosePending(std::size_t next) {
    if (!pending_) return;
    const std::size_t begin = pending_->begin;
    switch (pending_->kind) {
      case Pending::kPlainScalar:
        covered_.push_back(
            {begin, yaml_text::PlainScalarEnd(text_, begin, next, pending_->is_root)});
        break;
      case Pending::kBlockScalar:
        covered_.push_back({begin, yaml_text::BlockScalarEnd(text_, begin, next)});
        break;
      case Pending::kFlowCollection:
        covered_.push_back({begin, yaml_text::FlowCollectionEnd(text_, begin, next)});
        break;
    }
    pending_.reset();
  }

  void Report(std::size_t pos, std::string_view problem) {
    if (!problem_) problem_ = SyntaxErrorAt(text_, pos, problem);
  }

  std::string_view text_;
  bool needs_explicit_start_;
  std::vector<Open> open_;
  std::optional<Pending> pending_;
  std::vector<Span> covered_;
  utils::Status problem_;
};

// The problem of a line outside every scalar and flow collection, if any. There a line break
// puts the scanner at the start of a line in the block context, where only blanks may indent:
// libyaml refuses a tab there even on a line with nothing else, which yaml-cpp skips as a
// blank; and a "%" at the start is a directive, whose name libyaml checks and yaml-cpp does not.
std::optional<std::string_view> LineProblem(std::string_view text, yaml_text::LineSpan line) {
  if (IsDirective(text, line)) {
    const std::string_view directive = text.substr(line.begin + 1, line.end - line.begin - 1);
    const std::string_view name = directive.substr(0, directive.find_first_of(" \t\r"));
    if (name != "YAML" && name != "TAG") return "found unknown directive name";
  } else if (yaml_text::IsBlankOrComment(text, line) &&
             yaml_text::HasTabInIndentation(text, line)) {
    return "found character that cannot start any token";
  }
  return std::nullopt;
}

// Checks the lines of [0, end) that no span in `covered` (in order) reaches into.
utils::Status CheckLinesOutsideNodes(std::string_view text, std::size_t end,
                                     const std::vector<Span>& covered) {
  auto span = covered.begin();
  for (std::size_t pos = 0; pos < end;) {
    const yaml_text::LineSpan line = yaml_text::LineAt(text, pos);
    while (span != covered.end() && span->end <= line.begin) ++span;
    const bool inside = span != covered.end() && span->begin <= line.begin;
    if (!inside) {
      if (std::optional<std::string_view> problem = LineProblem(text, line)) {
        return SyntaxErrorAt(text, line.begin, *problem);
      }
    }
    pos = line.end + 1;
  }
  return std::nullopt;
}

// Notes where the document after the first one starts, and stops the parser there: what
// follows is never read.
class NextDocumentStart : public YAML::EventHandler {
 public:
  struct Stop {};

  /// The position of the next document's first token.
  std::size_t Position() const { return position_; }

  [[noreturn]] void OnDocumentStart(const YAML::Mark& mark) override {
    position_ = static_cast<std::size_t>(mark.pos);
    throw Stop{};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  std::size_t position_ = 0;
};

// The events of the first document, then the first token after it.
utils::Status CheckDocuments(std::string_view text, const Preamble& preamble) {
  std::stringstream input{std::string(text)};
  YAML::Parser parser(input);
  FirstDocument first(text, preamble.has_directives);
  try {
    if (!parser.HandleNextDocument(first)) return std::nullopt;
  } catch (const YAML::Exception&) {
    return std::nullopt;  // yaml-cpp refuses it too, with its own message
  }
  if (first.Problem()) return first.Problem();
  std::size_t end = text.size();  // of the first document and what follows it
  NextDocumentStart next;
  try {
    parser.HandleNextDocument(next);
  } catch (const NextDocumentStart::Stop&) {
    end = next.Position();
    if (!StartsWithDocumentStart(text, end)) {
      return SyntaxErrorAt(text, end, "did not find expected <document start>");
    }
  } catch (const YAML::Exception& error) {
    // The token right after the first document is not one.
    return SyntaxErrorAt(text, static_cast<std::size_t>(std::max(error.mark.pos, 0)), error.msg);
  }
  return CheckLinesOutsideNodes(text, end, first.Covered(end));
}

}  // namespace

utils::Status CheckYamlSyntax(std::string_view text) {
  // yaml-cpp reads UTF-16 and UTF-32 too; only UTF-8 is checked here.
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
      text.starts_with(std::string_view("\0\0", 2))) {
    return std::nullopt;
  }
  if (utils::Status problem = CheckCharacters(text)) return problem;
  // yaml-cpp's positions start after a byte order mark.
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  return CheckDocuments(text, ReadPreamble(text));
}

}  // namespace config
