#include "web/deadlines.hpp"

#include <algorithm>

#include "utils/stamp.hpp"

namespace web {

Deadlines::Deadlines(boost::asio::io_context& context) : timer_(context.get_executor()) {}

Deadlines::~Deadlines() {
  for (const auto& line : lines_) line->watches.clear();
}

Deadlines::Line& Deadlines::LineOf(Clock::duration timeout) {
  for (const auto& line : lines_) {
    if (line->timeout == timeout) return *line;
  }
  return *lines_.emplace_back(std::make_unique<Line>(timeout));
}

bool Deadlines::AllEmpty() const {
  return std::all_of(lines_.begin(), lines_.end(),
                     [](const auto& line) { return line->watches.empty(); });
}

void Deadlines::Set(DeadlineWatch& watch, Clock::duration timeout) {
  // The coarse clock never goes back, so the line stays in deadline order.
  watch.at_ = utils::CoarseSteadyNow() + timeout;
  if (watch.is_linked()) watch.unlink();
  LineOf(timeout).watches.push_back(watch);
  if (watch.at_ < armed_for_) Arm(watch.at_);
}

void Deadlines::Clear(DeadlineWatch& watch) {
  if (!watch.is_linked()) return;
  watch.unlink();
  if (armed_for_ != Clock::time_point::max() && AllEmpty()) {
    timer_.cancel();
    armed_for_ = Clock::time_point::max();
  }
}

void Deadlines::Arm(Clock::time_point at) {
  armed_for_ = at;
  timer_.expires_at(at);  // cancels the wait before, if one is outstanding
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) Expire();
  });
}

void Deadlines::Expire() {
  armed_for_ = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  // By index: a watch told may set a deadline of a new time-out, and so add a line.
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    NodeList<DeadlineWatch>& watches = lines_[i]->watches;
    while (!watches.empty() && watches.front().at_ <= now) {
      DeadlineWatch& expired = watches.front();
      watches.pop_front();
      expired.on_expire_(expired.owner_);
    }
  }
  Clock::time_point earliest = Clock::time_point::max();
  for (const auto& line : lines_) {
    if (!line->watches.empty()) earliest = std::min(earliest, line->watches.front().at_);
  }
  if (earliest < armed_for_) Arm(earliest);
}

}  // namespace web
