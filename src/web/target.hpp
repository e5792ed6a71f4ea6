#pragma once

#include <string>
#include <string_view>

#include "web/context.hpp"

namespace web {

/// `text` with every "%XX" replaced by the byte it stands for, into `out`; false (and `out`
/// unspecified) when a "%" is not followed by two hex digits.
bool PercentDecode(std::string_view text, std::string& out);

/// Sets the target of `request`: `target` itself, the percent-decoded path (of an origin-form
/// target, or the path of an absolute-form one) and the raw query after the first "?". The views
/// point into `target`. False when the path does not decode.
bool SetTarget(Request& request, std::string_view target);

}  // namespace web
