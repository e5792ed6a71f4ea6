#include "web/later.hpp"

#include <boost/asio/post.hpp>
#include <exception>

#include "utils/thread_state.hpp"
#include "web/io_thread.hpp"
#include "web/json.hpp"

namespace web {

LaterFallback LaterFallback::JSON(int status, const boost::json::value& body) {
  return {status, "application/json; charset=utf-8", EncodeJson(body)};
}

Laters::Hold Laters::Take() {
  held_.fetch_add(1);
  return Hold(shared_from_this());
}

void Laters::Release() {
  if (held_.fetch_sub(1) != 1 || !awaited_.load()) return;
  // The last count, and a drain waits: it is told on the thread, wherever this runs.
  std::lock_guard<std::mutex> held(lock_);
  if (context_ == nullptr) return;
  boost::asio::post(*context_, [self = shared_from_this()] { self->CheckAllReleased(); });
}

void Laters::Post(utils::Task fn) {
  Hold counted = Take();
  std::lock_guard<std::mutex> held(lock_);
  if (context_ == nullptr) return;  // the thread has ended: `fn` goes unrun, after the lock
  boost::asio::post(*context_, [fn = std::move(fn), counted = std::move(counted)]() mutable {
    try {
      fn();
    } catch (...) {
      // As a task that throws: the process ends, with what the thread gathered written.
      if (utils::ThreadState* state = utils::ThreadState::Current()) state->output.Flush();
      std::terminate();
    }
  });
}

void Laters::WhenAllReleased(boost::asio::any_completion_handler<void()> done) {
  all_released_.swap(done);
  awaited_.store(true);
  CheckAllReleased();
}

void Laters::CheckAllReleased() {
  if (Held() != 0 || !all_released_ || context_ == nullptr) return;
  boost::asio::post(*context_, std::exchange(all_released_, nullptr));
}

void Laters::Close() {
  {
    std::lock_guard<std::mutex> held(lock_);
    context_ = nullptr;
  }
  all_released_ = nullptr;
}

LaterState::LaterState(Response& response, IoThread* thread, std::chrono::milliseconds limit,
                       LaterFallback fallback)
    : response_(&response),
      thread_(thread),
      limit_(limit),
      fallback_(std::move(fallback)),
      hold_(thread != nullptr ? thread->Laters().Take() : Laters::Hold()) {}

bool LaterState::OnItsThread() const {
  return thread_ == nullptr || IoThread::Current() == thread_;
}

bool LaterState::GiveFallback() {
  return Give([this](Response& response) {
    AnswerData(response, fallback_.status, fallback_.content_type, std::move(fallback_.body));
  });
}

void LaterState::AfterAnswer(std::function<void(const Response&)> report) {
  if (!done_) {
    reports_.push_back(std::move(report));
  } else if (response_ != nullptr) {
    report(*response_);
  }
}

void LaterState::Finish() {
  done_ = true;
  // Reports may add none of their own, but take them out all the same before any runs.
  std::vector<std::function<void(const Response&)>> reports = std::move(reports_);
  for (auto& report : reports) report(*response_);
  Wake();
}

void LaterState::Detach() {
  done_ = true;
  response_ = nullptr;
  reports_.clear();
  Wake();
}

void LaterState::WhenAnswered(boost::asio::any_completion_handler<void()> resume) {
  // A swap, not a move assignment: Boost 1.81's assignment wraps the handler in another one.
  resume_.swap(resume);
  if (done_) Wake();
}

void LaterState::Wake() {
  if (!resume_) return;
  boost::asio::post(thread_->Context(), std::exchange(resume_, nullptr));
}

void LaterState::Post(utils::Task fn) {
  if (Laters* laters = hold_.Get()) return laters->Post(std::move(fn));
  fn();
}

bool Later::Answer(int status, std::string_view content_type, std::string body) const {
  return state_->Give(
      [&](Response& response) { AnswerData(response, status, content_type, std::move(body)); });
}

bool Later::JSON(int status, const boost::json::value& body) const {
  return state_->Give([&](Response& response) { AnswerJson(response, status, body); });
}

}  // namespace web
