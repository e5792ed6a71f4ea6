#include "web/binding/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "utils/write.hpp"
#include "web/headers.hpp"

namespace web::binding {
namespace {

// The request's temporary upload files; removing them is tied to the request's store, which
// ends with the request.
class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    for (const std::string& path : paths_) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }

  /// Writes `content` to a new temporary file and returns its path.
  utils::Result<std::string> Store(std::string_view content) {
    std::error_code error;
    const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
    if (error) return Failure(error.message());
    std::string path = (directory / "cardbot-upload-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return Failure(std::strerror(errno));
    paths_.push_back(path);
    const bool written = utils::WriteAll(fd, content);
    const int saved_errno = errno;
    ::close(fd);
    if (!written) return Failure(std::strerror(saved_errno));
    return path;
  }

 private:
  static utils::Error Failure(std::string_view why) {
    return utils::Error{"form: cannot store an uploaded file: " + std::string(why)};
  }

  std::vector<std::string> paths_;
};

constexpr std::string_view kTempFilesKey = "web.binding.upload_files";

TempFiles& TempFilesOf(web::Context& ctx) {
  if (const std::any* stored = ctx.Get(kTempFilesKey))
    return *std::any_cast<std::shared_ptr<TempFiles>>(*stored);
  auto files = std::make_shared<TempFiles>();
  TempFiles& result = *files;
  ctx.Set(std::string(kTempFilesKey), std::move(files));
  return result;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] != '%') {
      out.push_back(text[i]);
    } else {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return out;
}

// Splits `text` at the first `separator`; the second part is empty when there is none.
std::pair<std::string_view, std::string_view> SplitAt(std::string_view text, char separator) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

// Reads a quoted string at the start of `text` (which begins with '"'), backslash escapes
// included; `text` is left after the closing quote.
std::string ReadQuoted(std::string_view& text) {
  std::string value;
  std::size_t i = 1;
  for (; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    value.push_back(text[i]);
  }
  text.remove_prefix(std::min(i + 1, text.size()));
  return value;
}

// One part's headers that matter here.
struct PartHead {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
};

PartHead ParsePartHead(std::string_view headers) {
  PartHead head;
  while (!headers.empty()) {
    const std::size_t line_end = std::min(headers.find("\r\n"), headers.size());
    const auto [name, value] = SplitAt(headers.substr(0, line_end), ':');
    headers.remove_prefix(std::min(line_end + 2, headers.size()));
    if (EqualsIgnoreCase(Trim(name), "Content-Type")) head.content_type = std::string(Trim(value));
    if (!EqualsIgnoreCase(Trim(name), "Content-Disposition")) continue;
    head.name = HeaderParam(value, "name");
    std::string filename = HeaderParam(value, "filename");
    if (!filename.empty()) head.filename = std::move(filename);
  }
  return head;
}

utils::Error Malformed() { return utils::Error{"form: malformed multipart body"}; }

// Adds one file part to `form`, in memory while `memory_left` allows, else in a temporary file.
utils::Status AddFile(web::Context& ctx, MultipartForm& form, PartHead head,
                      std::string_view content, std::size_t& memory_left) {
  FormFile file{std::move(*head.filename), std::move(head.content_type), content.size(), {}, {}};
  if (content.size() <= memory_left) {
    memory_left -= content.size();
    file.content = std::string(content);
  } else {
    utils::Result<std::string> path = TempFilesOf(ctx).Store(content);
    if (!path) return path.error();
    file.temp_path = std::move(*path);
  }
  form.files[head.name].push_back(std::move(file));
  return std::nullopt;
}

}  // namespace

utils::Result<Pairs> ParseUrlEncoded(std::string_view text) {
  Pairs pairs;
  while (!text.empty()) {
    auto [pair, rest] = SplitAt(text, '&');
    text = rest;
    if (pair.empty()) continue;
    const auto [raw_name, raw_value] = SplitAt(pair, '=');
    std::optional<std::string> name = UrlDecode(raw_name);
    std::optional<std::string> value = UrlDecode(raw_value);
    if (!name || !value) return utils::Error{"form: malformed escape"};
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

std::string HeaderParam(std::string_view header_value, std::string_view key) {
  std::string_view rest = SplitAt(header_value, ';').second;
  while (!rest.empty()) {
    rest = Trim(rest);
    const std::size_t name_end = std::min(rest.find_first_of("=;"), rest.size());
    const std::string_view name = Trim(rest.substr(0, name_end));
    rest.remove_prefix(name_end);
    std::string value;
    if (!rest.empty() && rest.front() == '=') {
      rest = Trim(rest.substr(1));
      if (!rest.empty() && rest.front() == '"') {
        value = ReadQuoted(rest);
      } else {
        value = std::string(Trim(rest.substr(0, rest.find(';'))));
        rest.remove_prefix(std::min(rest.find(';'), rest.size()));
      }
    }
    if (EqualsIgnoreCase(name, key)) return value;
    rest = SplitAt(rest, ';').second;
  }
  return {};
}

utils::Result<MultipartForm> ParseMultipart(web::Context& ctx, std::string_view body,
                                            std::string_view boundary, std::size_t memory_limit) {
  const std::string dash_boundary = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash_boundary;
  // The first delimiter opens the body or follows a preamble.
  std::size_t at = 0;
  if (body.starts_with(dash_boundary)) {
    at = dash_boundary.size();
  } else {
    at = body.find(delimiter);
    if (at == std::string_view::npos) return Malformed();
    at += delimiter.size();
  }
  MultipartForm form;
  std::size_t memory_left = memory_limit;
  while (true) {
    if (body.substr(at, 2) == "--") return form;
    at = body.find_first_not_of(" \t", at);
    if (at == std::string_view::npos || body.substr(at, 2) != "\r\n") return Malformed();
    at += 2;
    // Headers, then a blank line; a part without headers starts with the blank line.
    const std::size_t head_end = body.substr(at, 2) == "\r\n" ? at : body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return Malformed();
    const std::size_t content_start = head_end + (head_end == at ? 2 : 4);
    const std::size_t content_end = body.find(delimiter, content_start);
    if (content_end == std::string_view::npos) return Malformed();
    PartHead head = ParsePartHead(body.substr(at, head_end - at));
    const std::string_view content = body.substr(content_start, content_end - content_start);
    if (head.filename && !head.name.empty()) {
      if (auto error = AddFile(ctx, form, std::move(head), content, memory_left)) return *error;
    } else if (!head.name.empty()) {
      form.values.emplace_back(std::move(head.name), std::string(content));
    }
    at = content_end + delimiter.size();
  }
}

utils::Result<std::string> FormFile::Contents() const {
  if (temp_path.empty()) return content;
  std::ifstream in(temp_path, std::ios::binary);
  if (!in) return utils::Error{"form: cannot open the uploaded file " + filename};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace web::binding
