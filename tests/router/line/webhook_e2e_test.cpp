// The webhook of the real executable, over loopback, with a real PostgreSQL behind it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "router/line/signature.hpp"
#include "support/pg_fixture.hpp"
#include "support/process.hpp"
#include "support/support.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// PgConfigYaml gets this secret for the child and Sign uses it here, so both sides must keep the
// same value. A new secret or kNoEvents must still give a signature with "+" or "/", or the
// ASSERT_NE in AnswersEveryOutcome fails.
const std::string kSecret = "s3cr3t";  // its signature of kNoEvents holds "+"
const std::string kNoEvents = R"({"events":[]})";
const std::string kSuccess = R"({"message":"success"})";
const std::string kSignFail = R"({"message":"sign verify fail"})";
const std::string kInternal = R"({"message":"internal error"})";

std::string Sign(const std::string& body) { return *line::LineSignature(kSecret, body); }

// A port that was free a moment ago, on the loopback interface.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves sin_port at 0, which makes bind pick a free port; getsockname then
  // reads the chosen number back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The socket is already closed here, so another process can take the port before the child binds
  // it; SetUpTestSuite therefore asks for a new port on each attempt.
  return ntohs(address.sin_port);
}

// Status 0 stands for an unreachable server or a reply that does not start with "HTTP/1.1 ", so it
// never equals a status the tests expect.
struct Answer {
  int status = 0;
  std::string body;
};

// Sends `request` whole over a new connection and reads the answer to its end (the request
// asks for the connection to close); none when the server cannot be reached.
std::optional<std::string> Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The ten seconds bound each single send or recv, not the whole exchange.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection is normal while the child is still starting; WaitUntilServing takes the
  // nullopt and tries again.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char chunk[4096];
  // recv gives 0 once the server closes and -1 on an error or time-out, and both end the loop with
  // whatever has arrived. A request without "Connection: close" could thus hold the test until the
  // time-out.
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
    response.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return response;
}

Answer Parse(const std::string& response) {
  Answer answer;
  // rfind with position 0 tests only the start of the text. In "HTTP/1.1 200 OK" the code begins
  // at offset 9, so substr(9, 3) gives "200".
  if (response.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::stoi(response.substr(9, 3));
  std::size_t head_end = response.find("\r\n\r\n");
  // The 4 skips the blank line's "\r\n\r\n". The rest is taken as it came, with no decoding of a
  // chunked body.
  if (head_end != std::string::npos) answer.body = response.substr(head_end + 4);
  return answer;
}

// Each extra header is a whole "Name: value" line without its line end, which is added here.
// Content-Length counts the bytes of the body, so an empty one sends 0.
std::string PostRequest(const std::string& path, const std::string& body,
                        const std::vector<std::string>& extra_headers) {
  std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const std::string& header : extra_headers) request += header + "\r\n";
  return request + "\r\n" + body;
}

// One cardbot for the whole suite: starting it (and its database) is the slow part.
class WebhookE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<support::TempDir>();
    std::string db = support::CreateDatabase();
    for (int attempt = 0; attempt < 3 && server_ == nullptr; ++attempt) {
      port_ = FreePort();
      // This has to be written before the child starts, as the directory becomes its working
      // directory and the port changes with each attempt.
      dir_->Write("config.yml", support::PgConfigYaml(db, port_, kSecret));
      auto child =
          std::make_unique<support::ChildProcess>(support::kCardbotBin, std::vector<std::string>{},
                                                  support::ProcessOptions{.workDir = dir_->Path()});
      // Only a child that answers is kept. Otherwise the local pointer destroys it at the end of
      // the iteration, and server_ stays null after three failed attempts.
      if (WaitUntilServing()) server_ = std::move(child);
    }
  }

  static void TearDownTestSuite() {
    // The child goes before the directory it runs in.
    server_.reset();  // kills and reaps the child
    dir_.reset();
  }

  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may dereference
  // server_ without a check.
  void SetUp() override { ASSERT_NE(server_, nullptr) << "cardbot did not start serving"; }

  // Polls GET "/" until it answers "Hello" (ten seconds at most).
  static bool WaitUntilServing() {
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> response =
          Exchange(port_, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
      if (response && Parse(*response).body == "Hello") return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  static Answer Post(const std::string& path, const std::string& body,
                     const std::vector<std::string>& headers) {
    std::optional<std::string> response = Exchange(port_, PostRequest(path, body, headers));
    return response ? Parse(*response) : Answer{};
  }

  static Answer PostSigned(const std::string& body) {
    return Post("/line", body, {"X-Line-Signature: " + Sign(body)});
  }

  // Waits until standard output holds `text`; returns whether it did.
  static bool WaitForStdout(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    // The search covers all the output returned, including lines printed before the call. As the
    // tests share one child, each needs event types of its own, or it could match another test's
    // line.
    while (server_->Output(support::Stream::kStdout).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }

  // GoogleTest builds a new fixture object for each test, so what the suite shares has to be
  // static.
  static inline std::unique_ptr<support::TempDir> dir_;
  static inline std::unique_ptr<support::ChildProcess> server_;
  static inline int port_ = 0;
};

struct OutcomeCase {
  const char* name;
  std::string path;
  std::string body;
  std::vector<std::string> headers;
  int status;
  std::string answer;
};

std::string Header(const std::string& value) { return "X-Line-Signature: " + value; }

// Turns standard Base64 into the URL-safe alphabet and keeps the padding: "a+b/c=" becomes
// "a-b_c=".
std::string UrlSafe(std::string text) {
  for (char& ch : text) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  return text;
}

TEST_F(WebhookE2E, AnswersEveryOutcome) {
  const std::string right = Sign(kNoEvents);
  const std::string fraction = R"({"events":[{"type":"message","timestamp":1.5}]})";
  const std::string three =
      R"({"events":[{"type":"three-1"},{"type":"three-2"},{"type":"three-3"}]})";
  const std::string with_null = R"({"events":[{"type":"pair-1"},null,{"type":"pair-2"}]})";
  // A 32-byte digest encodes to 44 characters, the last being "=", so substr(0, 43) drops just the
  // padding. The rows expecting 500 carry a right signature: they pass verification and fail on
  // the body, while a wrong signature gives 403.
  const std::vector<OutcomeCase> cases = {
      {"RightSignature", "/line", kNoEvents, {Header(right)}, 200, kSuccess},
      {"TrailingSlashPath", "/line/", kNoEvents, {Header(right)}, 200, kSuccess},
      {"HeaderNameInLowerCase", "/line", kNoEvents, {"x-line-signature: " + right}, 200, kSuccess},
      {"NoHeader", "/line", kNoEvents, {}, 403, kSignFail},
      {"EmptyHeader", "/line", kNoEvents, {"X-Line-Signature:"}, 403, kSignFail},
      {"SignatureOfAnotherBody", "/line/", kNoEvents, {Header(Sign("{}"))}, 403, kSignFail},
      {"UrlSafeAlphabet", "/line", kNoEvents, {Header(UrlSafe(right))}, 403, kSignFail},
      {"NoPadding", "/line", kNoEvents, {Header(right.substr(0, 43))}, 403, kSignFail},
      {"EmptyBody", "/line", "", {Header(Sign(""))}, 500, kInternal},
      {"BodyNull", "/line", "null", {Header(Sign("null"))}, 200, kSuccess},
      {"NotJson", "/line/", "not json", {Header(Sign("not json"))}, 500, kInternal},
      {"FractionalTimestamp", "/line", fraction, {Header(Sign(fraction))}, 500, kInternal},
      {"ThreeEvents", "/line", three, {Header(Sign(three))}, 200, kSuccess},
      {"EventNullEvent", "/line/", with_null, {Header(Sign(with_null))}, 200, kSuccess},
  };
  // Without a "+" or "/" to replace, the UrlSafeAlphabet row would send the right signature and
  // wrongly expect 403.
  ASSERT_NE(UrlSafe(right), right);
  for (const OutcomeCase& c : cases) {
    Answer answer = Post(c.path, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.answer) << c.name;
  }
  // One task per non-empty event.
  for (const char* type : {"three-1", "three-2", "three-3", "pair-1", "pair-2"}) {
    // Polling allows for a task that prints only after the 200 has been sent.
    EXPECT_TRUE(WaitForStdout("line webhook type not match (" + std::string(type) + ")")) << type;
  }
}

// Every event type but "message" is reported on standard output, with no line break.
TEST_F(WebhookE2E, ReportsTypesOtherThanMessage) {
  // The second event has no type and is expected as "()"; "Message" shows that letter case counts.
  const std::string body =
      R"({"events":[{"type":"abc"},{"replyToken":"r"},{"type":"Message"},{"type":"message"}]})";
  EXPECT_EQ(PostSigned(body).status, 200);
  for (const char* text : {"line webhook type not match (abc)", "line webhook type not match ()",
                           "line webhook type not match (Message)"}) {
    EXPECT_TRUE(WaitForStdout(text)) << text;
  }
  // Read after the waits above, so the "(abc)" line is certain to be in the text searched for a
  // line break.
  std::string out = server_->Output(support::Stream::kStdout);
  EXPECT_EQ(out.find("(abc)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("line webhook type not match (message)"), std::string::npos) << out;
}

// A request that fails verification starts no task.
TEST_F(WebhookE2E, UnverifiedEventsAreNotReported) {
  // The signature is valid for the secret but was made over "{}", so only the mismatch with the
  // body can cause the 403.
  EXPECT_EQ(Post("/line", R"({"events":[{"type":"unverified"}]})", {Header(Sign("{}"))}).status,
            403);
  // The verified request afterwards is reported; the unverified one never was.
  EXPECT_EQ(PostSigned(R"({"events":[{"type":"verified"}]})").status, 200);
  // An absent line cannot be waited for, so the later event's line marks when to search the
  // output.
  EXPECT_TRUE(WaitForStdout("line webhook type not match (verified)"));
  EXPECT_EQ(server_->Output(support::Stream::kStdout).find("(unverified)"), std::string::npos);
}

}  // namespace
