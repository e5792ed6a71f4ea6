#include "utils/thread_state.hpp"

#include <utility>

namespace utils {
namespace {

// The one per-thread pointer of this layer: everything it points to has an owner elsewhere.
thread_local ThreadState* current_state = nullptr;

}  // namespace

ThreadState::ThreadState(std::function<void()> schedule_flush)
    : output(std::move(schedule_flush)) {}

ThreadState* ThreadState::Current() { return current_state; }

ThreadState::Bind::Bind(ThreadState& state) : state_(state), outer_(current_state) {
  current_state = &state;
}

ThreadState::Bind::~Bind() {
  state_.output.Flush();
  current_state = outer_;
}

}  // namespace utils
