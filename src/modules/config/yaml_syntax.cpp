#include "modules/config/yaml_syntax.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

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

// Walks the blank, comment and directive lines that come before the first token.
utils::Result<Preamble> ReadPreamble(std::string_view text) {
  Preamble preamble;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    const std::size_t first = line.find_first_not_of(" \t\r");
    const std::string_view lead = line.substr(0, std::min(first, line.size()));
    if (first != line.npos && line[first] != '#' && !(first == 0 && line[0] == '%')) break;
    if (lead.find('\t') != lead.npos) {
      return SyntaxErrorAt(text, start, "found character that cannot start any token");
    }
    if (first == 0 && line[0] == '%') {
      const std::string_view name = line.substr(1, line.find_first_of(" \t\r") - 1);
      if (name != "YAML" && name != "TAG") {
        return SyntaxErrorAt(text, start, "found unknown directive name");
      }
      preamble.has_directives = true;
    }
    start = end + 1;
  }
  return preamble;
}

// The position after the quoted scalar whose opening quote is at `pos`, or npos when the text
// ends before its closing quote.
std::size_t QuotedScalarEnd(std::string_view text, std::size_t pos) {
  const char quote = text[pos];
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;  // an escape: the next character is never the closing quote
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;  // '' is a quote inside a single-quoted scalar
      } else {
        return i + 1;
      }
    }
  }
  return std::string_view::npos;
}

// Where a node's content starts: past its properties (tag, anchor) and the blanks after them.
std::size_t SkipProperties(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == '!' || text[pos] == '&')) {
    pos = std::min(text.find_first_of(" \t\r\n", pos), text.size());
    pos = std::min(text.find_first_not_of(" \t\r\n", pos), text.size());
  }
  return pos;
}

bool StartsWithDocumentStart(std::string_view text, std::size_t pos) {
  return text.substr(std::min(pos, text.size())).starts_with("---");
}

// Checks the first document's events against the text: an explicit start after directives,
// every quoted scalar closed, every implicit key of a block mapping followed by ":".
class FirstDocument : public YAML::EventHandler {
 public:
  FirstDocument(std::string_view text, bool needs_explicit_start)
      : text_(text), needs_explicit_start_(needs_explicit_start) {}

  /// The first problem found, if any.
  const utils::Status& Problem() const { return problem_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (needs_explicit_start_ && !StartsWithDocumentStart(text_, mark.pos)) {
      Report(mark.pos, "did not find expected <document start>");
    }
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string&) override {
    Node(mark, false);
    const std::size_t content = SkipProperties(text_, mark.pos);
    if (content >= text_.size() || (text_[content] != '"' && text_[content] != '\'')) return;
    if (QuotedScalarEnd(text_, content) == std::string_view::npos) {
      Report(text_.size(), "found unexpected end of stream while scanning a quoted scalar");
    }
  }
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { Node(mark, true); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { Node(mark, false); }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Node(mark, false);
    open_.push_back({});
  }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value style) override {
    Node(mark, false);
    open_.push_back({.is_block_map = style == YAML::EmitterStyle::Block, .expects_key = true});
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapEnd() override { open_.pop_back(); }
  void OnDocumentEnd() override {}

 private:
  // A collection whose entries are being read.
  struct Open {
    bool is_block_map = false;
    bool expects_key = false;  // in a mapping: the next node is a key
    int key_pos = -1;          // in a mapping: where the last key starts
  };

  // Every node as it begins. yaml-cpp reads a line "key" with no ":" inside a block mapping as
  // a key whose null value sits at the key's own position; a value that is really there, or
  // left out after ":" or "? key", starts further on.
  void Node(const YAML::Mark& mark, bool is_null) {
    if (open_.empty() || !open_.back().is_block_map) return;
    Open& map = open_.back();
    if (map.expects_key) {
      map.key_pos = mark.pos;
    } else if (is_null && mark.pos == map.key_pos) {
      Report(mark.pos, "could not find expected ':'");
    }
    map.expects_key = !map.expects_key;
  }

  void Report(std::size_t pos, std::string_view problem) {
    if (!problem_) problem_ = SyntaxErrorAt(text_, pos, problem);
  }

  std::string_view text_;
  bool needs_explicit_start_;
  std::vector<Open> open_;
  utils::Status problem_;
};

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
  NextDocumentStart next;
  try {
    if (!parser.HandleNextDocument(next)) return std::nullopt;
  } catch (const NextDocumentStart::Stop&) {
    if (StartsWithDocumentStart(text, next.Position())) return std::nullopt;
    return SyntaxErrorAt(text, next.Position(), "did not find expected <document start>");
  } catch (const YAML::Exception& error) {
    // The token right after the first document is not one.
    return SyntaxErrorAt(text, static_cast<std::size_t>(std::max(error.mark.pos, 0)), error.msg);
  }
  return std::nullopt;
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
  utils::Result<Preamble> preamble = ReadPreamble(text);
  if (!preamble) return preamble.error();
  return CheckDocuments(text, *preamble);
}

}  // namespace config
