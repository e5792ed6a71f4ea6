#include "web/target.hpp"

namespace web {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path part of an absolute-form target ("http://host/path"), or the target itself.
std::string_view PathOfTarget(std::string_view target) {
  if (target.empty() || target.front() == '/') return target;
  std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return target;
  std::size_t path_start = target.find('/', scheme_end + 3);
  return path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
}

}  // namespace

bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

bool SetTarget(Request& request, std::string_view target) {
  request.target = target;
  std::size_t question = target.find('?');
  std::string_view before_query = target.substr(0, question);
  request.raw_query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  std::string_view path = PathOfTarget(before_query);
  if (path.empty()) path = "/";
  return PercentDecode(path, request.path);
}

}  // namespace web
