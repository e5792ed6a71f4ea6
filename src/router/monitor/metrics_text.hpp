#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace monitor {

/// One label of a sample: name and value.
using Label = std::pair<std::string_view, std::string_view>;
/// The labels of a sample, in the order they are written.
using Labels = std::initializer_list<Label>;

/// The Content-Type of the Prometheus text exposition format that MetricsText writes.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

/// Writes metric families in the Prometheus text exposition format 0.0.4: a family's HELP and
/// TYPE lines, then its samples. Label values and help texts are escaped as the format asks;
/// names are the caller's, who keeps them to [a-zA-Z_:][a-zA-Z0-9_:]*.
class MetricsText {
 public:
  /// Starts a family: "# HELP NAME HELP" and "# TYPE NAME TYPE" (counter, gauge, histogram).
  void Family(std::string_view name, std::string_view type, std::string_view help);
  /// One sample line, "NAME{LABELS} VALUE", with an integer value.
  void Sample(std::string_view name, Labels labels, std::uint64_t value);
  /// One sample line with a value that need not be whole.
  void Sample(std::string_view name, Labels labels, double value);
  /// The samples of one histogram series: NAME_bucket for each upper bound in `bounds` and
  /// "+Inf", then NAME_sum and NAME_count. `counts` holds one count per bound and a last one
  /// for what lies above every bound, each counted once (not cumulated yet).
  void Histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                 std::span<const std::uint64_t> counts, double sum);

  /// The text written so far.
  const std::string& Text() const { return text_; }

 private:
  void Head(std::string_view name, Labels labels, const Label* extra);

  std::string text_;
};

/// `value` as the format writes a sample value: the shortest text that reads back exactly,
/// "+Inf", "-Inf" or "NaN".
std::string FormatValue(double value);

}  // namespace monitor
