#pragma once

#include <string>
#include <string_view>

namespace utils {

/// Cleans a "/"-separated path textually, without the file system: runs of "/" become one,
/// "." elements go, ".." removes the element before it (dropped at the root, kept at the
/// start of a relative path), no trailing "/" except for "/" itself, and "" becomes ".".
std::string CleanPath(std::string_view path);

/// The working directory, or the empty text when it cannot be found.
std::string WorkingDir();

/// `path` made absolute (against the working directory) and clean. A path whose first
/// character is "~" has every "~" replaced with the home directory when that is not empty.
/// The empty path gives the working directory.
std::string ParsePath(std::string_view path);

/// The environment variable HOME as it stands; empty when unset.
std::string UserHomeDir();

/// Whether `path` (resolved with ParsePath, symbolic links followed) names an entry; a
/// directory counts only when `allowDirectory`. Any failed status query gives false.
bool CheckExists(std::string_view path, bool allowDirectory);

}  // namespace utils
