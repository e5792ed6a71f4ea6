#include "utils/write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

namespace {

// A pipe whose reading end a thread drains into `received` until the writing end closes.
class DrainedPipe {
 public:
  DrainedPipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    // A small pipe, so that a large write comes back short at least once.
    ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    reader_ = std::thread([this] {
      char buffer[1000];
      ssize_t n;
      while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
    });
  }
  ~DrainedPipe() { Finish(); }

  int WriteEnd() const { return fds_[1]; }
  // Closes the writing end and waits for the reader to see the end.
  void Finish() {
    if (!reader_.joinable()) return;
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
  }

  std::string received;

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
};

TEST(WriteAll, WritesEverythingOrSaysWhyNot) {
  // Through short writes: every byte arrives, in order.
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  {
    DrainedPipe pipe;
    EXPECT_TRUE(utils::WriteAll(pipe.WriteEnd(), big));
    pipe.Finish();
    EXPECT_TRUE(pipe.received == big) << pipe.received.size() << " bytes arrived";
  }
  // Nothing to write succeeds without a write.
  EXPECT_TRUE(utils::WriteAll(-1, ""));
  // A descriptor that is not open.
  errno = 0;
  EXPECT_FALSE(utils::WriteAll(-1, "x"));
  EXPECT_EQ(errno, EBADF);
  // A pipe whose reader has gone.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_FALSE(utils::WriteAll(fds[1], "x"));
  EXPECT_EQ(errno, EPIPE);
  std::signal(SIGPIPE, previous);
  ::close(fds[1]);
}

}  // namespace
