#include "utils/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace utils {
namespace {

// Splits on "/" and applies "." and ".." to the elements; empty elements (runs of "/") vanish.
std::vector<std::string_view> CleanElements(std::string_view path, bool rooted) {
  std::vector<std::string_view> kept;
  size_t leadingDotDots = 0;  // ".." that a relative path cannot resolve and keeps
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (kept.size() > leadingDotDots) {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(element);
      ++leadingDotDots;
    }
  }
  return kept;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::string cleaned = rooted ? "/" : "";
  bool first = true;
  for (std::string_view element : CleanElements(path, rooted)) {
    if (!first) cleaned += '/';
    cleaned += element;
    first = false;
  }
  return cleaned.empty() ? "." : cleaned;
}

std::string WorkingDir() {
  std::vector<char> buffer(256);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

std::string ParsePath(std::string_view path) {
  if (path.empty()) return CleanPath(WorkingDir());

  std::string expanded(path);
  std::string home = UserHomeDir();
  if (expanded.front() == '~' && !home.empty()) {
    // Every "~", not only the leading one, stands for the home directory.
    std::string replaced;
    for (char c : expanded) {
      if (c == '~') {
        replaced += home;
      } else {
        replaced += c;
      }
    }
    expanded = std::move(replaced);
  }

  if (expanded.front() == '/') return CleanPath(expanded);
  // Without a working directory the path stays relative rather than turning into "/path".
  std::string workingDir = WorkingDir();
  if (workingDir.empty()) return CleanPath(expanded);
  return CleanPath(workingDir + "/" + expanded);
}

std::string UserHomeDir() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? "" : home;
}

bool CheckExists(std::string_view path, bool allowDirectory) {
  struct stat status {};
  if (::stat(ParsePath(path).c_str(), &status) != 0) return false;
  return allowDirectory || !S_ISDIR(status.st_mode);
}

}  // namespace utils
