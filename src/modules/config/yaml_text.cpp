/*
 * Finds where YAML nodes end by scanning the raw source forward from their start. Plain and block
 * scalars are followed line by line with LineAt and NextLine, while flow collections are read
 * character by character, with QuotedScalarEnd jumping over quoted parts. For these three kinds
 * the caller passes the start of the following node as next, and the result never exceeds it.
 * FirstDocument turns the results into spans, which exempt the lines they cover from the checks on
 * tabs and directives.
 */
#include "modules/config/yaml_text.hpp"

#include <algorithm>

namespace config::yaml_text {
namespace {

constexpr std::string_view kBlanks = " \t\r";

bool IsBlankAt(std::string_view text, std::size_t pos) {
  return pos < text.size() && kBlanks.find(text[pos]) != std::string_view::npos;
}

// Whether a comment starts in [begin, end): a "#" at the start or after a blank.
bool HasComment(std::string_view text, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] == '#' && (i == begin || IsBlankAt(text, i - 1))) return true;
  }
  return false;
}

std::size_t NextLine(LineSpan line, std::size_t limit) { return std::min(line.end + 1, limit); }

}  // namespace

LineSpan LineAt(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  // The search starts one before pos so that a position on a line break belongs to the line it
  // ends: with "ab", a break and "cd", position 2 gives {0, 2} and position 3 gives {3, 5}. At 0
  // the subtraction would wrap and find a later break.
  const std::size_t before = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  const std::size_t begin = before == std::string_view::npos ? 0 : before + 1;
  return {begin, std::min(text.find('\n', pos), text.size())};
}

bool IsBlankOrComment(std::string_view text, LineSpan line) {
  const std::size_t first =
      text.substr(line.begin, line.end - line.begin).find_first_not_of(kBlanks);
  return first == std::string_view::npos || text[line.begin + first] == '#';
}

bool HasTabInIndentation(std::string_view text, LineSpan line) {
  for (std::size_t i = line.begin; i < line.end && IsBlankAt(text, i); ++i) {
    if (text[i] == '\t') return true;
  }
  return false;
}

std::size_t SkipProperties(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == '!' || text[pos] == '&')) {
    // Clamping turns npos into the text's size, so a property with nothing after it yields
    // text.size(), which callers must check before indexing.
    pos = std::min(text.find_first_of(" \t\r\n", pos), text.size());
    pos = std::min(text.find_first_not_of(" \t\r\n", pos), text.size());
  }
  return pos;
}

std::size_t QuotedScalarEnd(std::string_view text, std::size_t pos) {
  const char quote = text[pos];
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;  // an escape: the next character is never the closing quote
    } else if (text[i] == quote) {
      if (quote != '\'' || i + 1 >= text.size() || text[i + 1] != '\'') return i + 1;
      ++i;  // '' is a quote inside a single-quoted scalar
    }
  }
  return std::string_view::npos;
}

std::size_t PlainScalarEnd(std::string_view text, std::size_t begin, std::size_t next,
                           bool is_root) {
  LineSpan line = LineAt(text, begin);
  if (HasComment(text, begin, line.end)) return std::min(line.end, next);
  for (std::size_t pos = NextLine(line, next); pos < next; pos = NextLine(line, next)) {
    line = LineAt(text, pos);
    // Inside a collection, the scalar's lines are indented deeper than the collection.
    if (!is_root && !IsBlankOrComment(text, line) && !IsBlankAt(text, line.begin)) {
      return line.begin;
    }
    if (HasComment(text, line.begin, line.end)) return std::min(line.end, next);
  }
  return next;
}

std::size_t BlockScalarEnd(std::string_view text, std::size_t begin, std::size_t next) {
  LineSpan line = LineAt(text, begin);
  const std::size_t header_indent = text.find_first_not_of(' ', line.begin) - line.begin;
  for (std::size_t pos = NextLine(line, next); pos < next; pos = NextLine(line, next)) {
    line = LineAt(text, pos);
    // Blank lines do not end the scalar, however little they are indented; a line starting with
    // "#" is judged by its indentation like other text.
    if (IsBlankOrComment(text, line) && !HasComment(text, line.begin, line.end)) continue;
    const std::size_t indent = text.find_first_not_of(' ', line.begin) - line.begin;
    if (indent <= header_indent) return line.begin;
  }
  return next;
}

std::size_t FlowCollectionEnd(std::string_view text, std::size_t begin, std::size_t next) {
  int depth = 0;
  for (std::size_t i = begin; i < next; ++i) {
    const char c = text[i];
    // A quote opens a quoted scalar only where a token can start; the apostrophe in [it's] is
    // plain text and must not hide the closing bracket.
    const bool token_start =
        i == begin || std::string_view("[{,: \t\r\n").find(text[i - 1]) != std::string_view::npos;
    if ((c == '"' || c == '\'') && token_start) {
      const std::size_t end = QuotedScalarEnd(text, i);
      if (end == std::string_view::npos || end > next) return next;
      // The loop's increment then lands just after the closing quote.
      i = end - 1;
    } else if (c == '#' && (i == begin || IsBlankAt(text, i - 1) || text[i - 1] == '\n')) {
      i = LineAt(text, i).end;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return i + 1;
    }
  }
  return next;
}

}  // namespace config::yaml_text
