#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "web/context.hpp"

namespace web {

/// The head of `request` as received, without its body: the request line and every field, the
/// value of Authorization replaced by "*".
std::string RequestHeadForReport(const Request& request);

/// Where the recovery middleware reports and how it tells the time.
struct RecoveryOptions {
  /// Takes each whole report; the default writes it to standard error in one write.
  std::function<void(std::string_view)> sink;
  std::function<std::chrono::system_clock::time_point()> wall_clock;
};

/// The recovery middleware with the default options.
Handler Recovery();
/// The recovery middleware, the only place that catches every failure of the handlers behind
/// it. It reports the failure (date and time, the request's head, the exception's type and
/// message, the call stack where it was caught) and answers 500 with an empty body, unless an
/// answer was already written, which then stands. Serving goes on.
Handler Recovery(RecoveryOptions options);

}  // namespace web
