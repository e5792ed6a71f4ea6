#include "web/quiet_ring.hpp"

#include <malloc.h>

namespace web {

void QuietWatch::Unlink() {
  if (!Linked()) return;
  prev_->next_ = next_;
  next_->prev_ = prev_;
  prev_ = next_ = nullptr;
}

QuietRing::QuietRing(boost::asio::io_context& context, ExchangePool& exchanges)
    : exchanges_(exchanges), timer_(context) {
  head_.prev_ = head_.next_ = &head_;
}

QuietRing::~QuietRing() {
  while (!Empty()) head_.next_->Unlink();
  head_.prev_ = head_.next_ = nullptr;
}

void QuietRing::Leave(QuietWatch& watch) {
  if (!watch.Linked()) return;
  watch.Unlink();
  --watched_;
}

void QuietRing::Watch(QuietWatch& watch) {
  Leave(watch);
  ++watched_;
  watch.since_ = sweeps_;
  watch.prev_ = head_.prev_;
  watch.next_ = &head_;
  head_.prev_->next_ = &watch;
  head_.prev_ = &watch;
  if (!sweeping_) ArmSweep();
}

void QuietRing::ArmSweep() {
  sweeping_ = true;
  timer_.expires_after(kGap);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) Sweep();
  });
}

void QuietRing::Sweep() {
  ++sweeps_;
  // Those that began to wait before the sweep before this one have been quiet a whole gap.
  while (!Empty() && head_.next_->since_ + 2 <= sweeps_) {
    QuietWatch& quiet = *head_.next_;
    Leave(quiet);
    last_quiet_ = std::chrono::steady_clock::now();
    quiet.on_quiet_(quiet.owner_);
  }
  sweeping_ = false;
  if (!Empty()) {
    ArmSweep();
    return;
  }
  // Every warm connection has gone quiet: the burst has passed, and the thread needs the
  // spares of a quiet time only. What the others held is free, but resident until the
  // allocator hands it back.
  exchanges_.Shrink(kQuietSpares);
  if (exchanges_.TakeDropped()) malloc_trim(0);
}

}  // namespace web
