#pragma once

namespace testing_support {

/// Counts itself in `alive` while it lives, and so do its copies and what it is moved into: a
/// capture destroyed twice shows as surely as one leaked. Put one in a task to see how often
/// its capture was destroyed.
class LiveCount {
 public:
  explicit LiveCount(int& alive) : alive_(&alive) { ++*alive_; }
  LiveCount(const LiveCount& other) : alive_(other.alive_) { ++*alive_; }
  LiveCount(LiveCount&& other) noexcept : alive_(other.alive_) { ++*alive_; }
  LiveCount& operator=(const LiveCount&) = delete;
  LiveCount& operator=(LiveCount&&) = delete;
  ~LiveCount() { --*alive_; }

 private:
  int* alive_;
};

}  // namespace testing_support
