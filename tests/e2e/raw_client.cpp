/*
 * Speaks HTTP/1.1 over a bare loopback socket, so that a test decides which bytes go out, when,
 * and how the connection ends. Received bytes gather in `pending_`, and TakeAnswer cuts whole
 * answers off its front, so several answers may arrive in one read. The socket is non-blocking
 * once connected: sending and reading try first and then poll() up to one deadline for the whole
 * call. A client that could not connect holds fd -1, on which reads report a closed connection.
 */
#include "e2e/raw_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>

namespace abuse {
namespace {

using Clock = std::chrono::steady_clock;

// Compares without regard to case, as HTTP field names need. The casts matter: std::tolower is
// undefined for a negative char.
bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Takes the three characters from offset 9: "HTTP/1.1 200 OK" gives 200. A short head, another
// protocol or fewer than three digits, as in "2x0", gives 0.
int StatusOf(std::string_view head) {
  // "HTTP/1.1 200 OK"
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return 0;
  int status = 0;
  auto [end, ec] = std::from_chars(head.data() + 9, head.data() + 12, status);
  return ec == std::errc() && end == head.data() + 12 ? status : 0;
}

// Milliseconds left until `deadline`, at least 0, for poll().
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A negative time-out would make poll() wait without end, hence the floor of 0 once the deadline
  // has passed.
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

std::optional<std::string> HttpAnswer::Field(std::string_view name) const {
  std::string_view rest = head;
  for (std::size_t eol = rest.find("\r\n"); eol != std::string_view::npos;
       eol = rest.find("\r\n")) {
    // Dropping a line before looking skips the status line on the first pass. The last field has
    // no "\r\n" after it, and substr() then takes the rest. The first field of that name wins.
    rest.remove_prefix(eol + 2);
    std::string_view line = rest.substr(0, rest.find("\r\n"));
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && SameLetters(line.substr(0, colon), name)) {
      return std::string(TrimBlanks(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

bool HttpAnswer::SaysClose() const {
  std::optional<std::string> connection = Field("Connection");
  return connection && SameLetters(*connection, "close");
}

// Takes one whole answer off the front of `bytes`, or leaves them untouched when more must arrive.
// With a head of 34 bytes and "Content-Length: 5" the body starts at 38, so 43 bytes are needed.
std::optional<HttpAnswer> TakeAnswer(std::string& bytes) {
  std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  HttpAnswer answer;
  answer.head = bytes.substr(0, head_end);
  answer.status = StatusOf(answer.head);
  // Stays 0 without a readable Content-Length: the body is then empty, and what follows the head
  // is left in `bytes`.
  std::size_t length = 0;
  if (std::optional<std::string> field = answer.Field("Content-Length")) {
    std::from_chars(field->data(), field->data() + field->size(), length);
  }
  std::size_t body_at = head_end + 4;
  if (bytes.size() < body_at + length) return std::nullopt;
  answer.body = bytes.substr(body_at, length);
  bytes.erase(0, body_at + length);
  return answer;
}

RawClient::RawClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) return;
  // Bounds a connect that waits for a full backlog.
  timeval limit{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Close();
    return;
  }
  // TCP_NODELAY sends small writes at once, which SendByteByByte relies on. Non-blocking mode
  // comes only after connect(), which is meant to wait.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

RawClient::~RawClient() { Close(); }

RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

RawClient& RawClient::operator=(RawClient&& other) noexcept {
  if (this != &other) {
    Close();
    // The source is left with -1, so its destructor does not close the descriptor that now belongs
    // here.
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

bool RawClient::Send(std::string_view bytes, Timeout timeout) {
  auto deadline = Clock::now() + timeout;
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // whole test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd wait{fd_, POLLOUT, 0};
    if (::poll(&wait, 1, MillisecondsLeft(deadline)) <= 0) return false;
  }
  return bytes.empty();
}

bool RawClient::SendByteByByte(std::string_view bytes, std::chrono::microseconds pause) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!Send(bytes.substr(i, 1))) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

// Reads before it polls, so bytes already there are taken even when the deadline has passed. A
// reset connection counts as closed, like an orderly end.
RawClient::ReadResult RawClient::ReadSome(Clock::time_point deadline) {
  if (fd_ < 0) return ReadResult::kClosed;
  for (;;) {
    char chunk[16 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      pending_.append(chunk, static_cast<std::size_t>(n));
      return ReadResult::kData;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return ReadResult::kClosed;
    }
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, MillisecondsLeft(deadline)) <= 0) return ReadResult::kTimedOut;
  }
}

std::optional<HttpAnswer> RawClient::ReadAnswer(Timeout timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Looks at the kept bytes first: an answer that came along with the one before needs no
    // further read, even after the peer has closed.
    if (std::optional<HttpAnswer> answer = TakeAnswer(pending_)) return answer;
    if (ReadSome(deadline) != ReadResult::kData) return std::nullopt;
  }
}

bool RawClient::WaitForClose(Timeout timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    switch (ReadSome(deadline)) {
      // Data on the way does not extend the deadline, and it stays in `pending_` for a later
      // ReadAnswer.
      case ReadResult::kData:
        break;
      case ReadResult::kClosed:
        return true;
      case ReadResult::kTimedOut:
        return false;
    }
  }
}

// May be called again: fd -1 marks a closed client. Bytes already received are kept.
void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::Reset() {
  if (fd_ < 0) return;
  // Lingering for 0 s makes close() drop unsent data and send a reset instead of the orderly end,
  // so it must be set before Close().
  linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

}  // namespace abuse
