#include "web/response_writer.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "utils/stamp.hpp"
#include "web/headers.hpp"

namespace web {
namespace {

void AppendNumber(std::string& out, std::size_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// The engine writes these itself.
bool IsFramingHeader(std::string_view name) {
  return EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Date") ||
         EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Transfer-Encoding");
}

void AppendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  AppendNumber(out, static_cast<std::size_t>(status));
  out += ' ';
  auto known = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  if (known != boost::beast::http::status::unknown) {
    out.append(boost::beast::http::obsolete_reason(known));
  }
  out.append("\r\n");
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

std::string_view HttpDate::Now() {
  // To the second: the clock as of its last tick does, at a fifth of a precise reading's cost.
  std::time_t now = std::chrono::system_clock::to_time_t(utils::CoarseWallNow());
  if (now != second_) {
    second_ = now;
    text_ = Format(now);
  }
  return text_;
}

std::string HttpDate::Format(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

void WriteAnswer(const Response& response, const AnswerFraming& framing, std::string_view date,
                 std::string& out) {
  int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
  bool has_body = StatusAllowsBody(status);
  out.clear();
  AppendStatusLine(out, status);
  for (const auto& [name, value] : response.headers) {
    if (!IsFramingHeader(name)) AppendHeader(out, name, value);
  }
  AppendHeader(out, "Date", date);
  if (has_body) {
    out.append("Content-Length: ");
    AppendNumber(out, response.body.size());
    out.append("\r\n");
  }
  if (framing.close) {
    out.append("Connection: close\r\n");
  } else if (framing.keep_alive) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  if (has_body && !framing.head_only) out.append(response.body);
}

void WriteRefusal(int status, std::string_view date, std::string& out) {
  Response refusal;
  refusal.status = status;
  refusal.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  auto known = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  refusal.body =
      std::to_string(status) + " " + std::string(boost::beast::http::obsolete_reason(known));
  WriteAnswer(refusal, AnswerFraming{.close = true}, date, out);
}

}  // namespace web
