#pragma once

// Measures of YAML source text that the syntax checks need beside yaml-cpp's events, which
// give where a node starts but not where it ends. Positions are byte offsets into `text`.

#include <cstddef>
#include <string_view>

namespace config::yaml_text {

/// The line that holds `pos`: its first byte, and the position of its line break (or the end).
struct LineSpan {
  std::size_t begin;
  std::size_t end;
};
LineSpan LineAt(std::string_view text, std::size_t pos);

/// Whether the line [begin, end) holds nothing but blanks and perhaps a comment.
bool IsBlankOrComment(std::string_view text, LineSpan line);

/// Whether a tab comes before the first character of the line that is not a blank.
bool HasTabInIndentation(std::string_view text, LineSpan line);

/// Where a node's content starts: past its properties (tag, anchor) and the blanks after them.
std::size_t SkipProperties(std::string_view text, std::size_t pos);

/// The position after the quoted scalar whose opening quote is at `pos`; npos when the text
/// ends before its closing quote.
std::size_t QuotedScalarEnd(std::string_view text, std::size_t pos);

/// The end of the lines that belong to the plain scalar starting at `begin`, given that the next
/// node starts at `next`: its own lines and the blank lines after them, up to and with the first
/// comment (whose line the scalar's scanner reads too), and up to a line that starts with no
/// indentation unless the scalar is the document's root. Never past `next`.
std::size_t PlainScalarEnd(std::string_view text, std::size_t begin, std::size_t next,
                           bool is_root);

/// The end of the lines that belong to the block scalar whose indicator ("|" or ">") is at
/// `begin`: the lines after it that are blank or indented deeper than the indicator's line.
/// Never past `next`.
std::size_t BlockScalarEnd(std::string_view text, std::size_t begin, std::size_t next);

/// The position after the bracket that closes the flow collection opening at `begin`, skipping
/// quoted scalars and comments; `next` when it is not found before `next`.
std::size_t FlowCollectionEnd(std::string_view text, std::size_t begin, std::size_t next);

}  // namespace config::yaml_text
