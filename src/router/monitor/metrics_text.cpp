/*
 * Builds a metrics page by appending to one string, text_, which only grows. Family writes a
 * family's two comment lines and the caller then adds its samples; nothing here checks that order.
 * Both Sample overloads and Histogram write the name and labels through Head, which also leaves
 * the blank before the value.
 */
#include "router/monitor/metrics_text.hpp"

#include <charconv>
#include <cmath>

namespace monitor {
namespace {

// Backslash and line feed escaped, and in a label value the double quote too.
void AppendEscaped(std::string& out, std::string_view text, bool quoted) {
  for (char c : text) {
    if (c == '\\' || (quoted && c == '"')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

}  // namespace

// NaN and the infinities are handled first because std::to_chars spells them in lower case. The
// shortest text of a finite double has at most 24 characters, so the buffer holds it.
std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
  return std::string(buffer, end);
}

void MetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ");
  AppendEscaped(text_, help, false);
  text_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void MetricsText::Head(std::string_view name, Labels labels, const Label* extra) {
  text_.append(name);
  if (labels.size() == 0 && extra == nullptr) {
    text_ += ' ';
    return;
  }
  // The separator opens the braces before the first label and is a comma from then on.
  char separator = '{';
  auto append = [&](const Label& label) {
    text_ += separator;
    text_.append(label.first).append("=\"");
    AppendEscaped(text_, label.second, true);
    text_ += '"';
    separator = ',';
  };
  for (const Label& label : labels) append(label);
  if (extra != nullptr) append(*extra);
  text_ += "} ";
}

void MetricsText::Sample(std::string_view name, Labels labels, std::uint64_t value) {
  Head(name, labels, nullptr);
  text_.append(std::to_string(value)).append("\n");
}

void MetricsText::Sample(std::string_view name, Labels labels, double value) {
  Head(name, labels, nullptr);
  text_.append(FormatValue(value)).append("\n");
}

// Turns separate counts into running totals: bounds {0.1, 1} with counts {2, 3, 1} give buckets 2,
// 5 and, for +Inf, 6, which is also _count. A missing count adds 0.
void MetricsText::Histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                            std::span<const std::uint64_t> counts, double sum) {
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    cumulative += i < counts.size() ? counts[i] : 0;
    const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
    // Label holds views, so `le` must stay a named string until Head returns.
    const Label extra{"le", le};
    Head(bucket, labels, &extra);
    text_.append(std::to_string(cumulative)).append("\n");
  }
  Sample(std::string(name) + "_sum", labels, sum);
  Sample(std::string(name) + "_count", labels, cumulative);
}

}  // namespace monitor
