#include "web/quiet_ring.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace web {

QuietRing::QuietRing(boost::asio::io_context& context, ExchangePool& exchanges)
    : exchanges_(exchanges), timer_(context) {}

QuietRing::~QuietRing() {
  watches_.clear();
}

void QuietRing::Unlink(QuietWatch& watch) {
  watch.unlink();
  --watched_;
}

void QuietRing::Leave(QuietWatch& watch) {
  if (!watch.is_linked()) return;
  Unlink(watch);
  if (owed_ != 0) --owed_;
}

void QuietRing::Watch(QuietWatch& watch) {
  if (watch.is_linked()) Unlink(watch);
  ++watched_;
  watch.since_ = sweeps_;
  watches_.push_back(watch);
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
  while (!watches_.empty() && watches_.front().since_ + 2 <= sweeps_) {
    QuietWatch& quiet = watches_.front();
    Unlink(quiet);
    owed_ = std::min(owed_ + kAnsweredPerQuiet, kMostOwed);
    quiet.on_quiet_(quiet.owner_);
  }
  sweeping_ = false;
  if (!watches_.empty()) {
    ArmSweep();
    return;
  }
  // Every warm connection has gone quiet: the burst has passed, and the thread needs the
  // spares of a quiet time only. Those just told give their exchanges back as their cut reads
  // complete, which are queued now: so the spares shrink behind them, unless a connection
  // waits warm again by then. No malloc_trim: it walks the whole heap on the I/O thread, and
  // without it 10,000 idle connections held the same 0.65 KiB each (bench/README.md).
  boost::asio::post(timer_.get_executor(), [this] {
    if (watches_.empty()) exchanges_.Shrink(kQuietSpares);
  });
}

}  // namespace web
