#pragma once

// Syntax checks that a YAML 1.1 reader (libyaml) makes and yaml-cpp 0.7 leaves out. The
// configuration decoder runs them before yaml-cpp reads the tree, so that a malformed file is
// refused instead of read as something it does not say.

#include <string_view>

#include "utils/result.hpp"

namespace config {

/// Refuses, with "yaml: line N: problem", a text that:
///  - is not well-formed UTF-8, or holds a character that YAML 1.1 does not allow (control
///    characters other than tab and line breaks, DEL, C1 controls but U+0085, U+FFFE, U+FFFF);
///  - has a tab in the indentation of a blank or comment line in the block context (not inside
///    a scalar or a flow collection), which yaml-cpp skips as it does a blank;
///  - opens with a directive other than %YAML or %TAG, or with directives but no "---";
///  - leaves a quoted scalar of the first document unclosed at the end of the text;
///  - goes on after the first document's root node with anything but "---" (a key after a
///    top-level sequence, say, which yaml-cpp would silently drop).
/// Only the first document is read, as the decoder reads it. Texts that yaml-cpp cannot read
/// at all pass here, so that its own error is the one reported.
utils::Status CheckYamlSyntax(std::string_view text);

}  // namespace config
