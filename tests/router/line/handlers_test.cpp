#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "modules/config/config.hpp"
#include "router/line/line.hpp"
#include "router/line/metrics.hpp"
#include "router/line/signature.hpp"
#include "support/stdout_capture.hpp"
#include "web/io_thread.hpp"

namespace line {
namespace {

const std::string kSecret = "s3cr3t";  // its signature of kNoEvents holds "+"
const std::string kNoEvents = R"({"events":[]})";
const std::string kSuccess = R"({"message":"success"})";
const std::string kSignFail = R"({"message":"sign verify fail"})";
const std::string kInternal = R"({"message":"internal error"})";
const std::string kBodyReadFail = R"({"message":"body read fail"})";
const std::string kBodyTypeError = R"({"message":"body type error"})";

std::string Sign(const std::string& body, const std::string& secret = kSecret) {
  return *LineSignature(secret, body);
}

struct Outcome {
  int status;
  std::string body;
};

// Keeps the tasks it is given, so that a test sees what a request started and can run it later.
class KeepingExecutor final : public utils::Executor {
 public:
  void Submit(std::span<Task> tasks) override {
    for (Task& task : tasks) kept.push_back(std::move(task));
  }
  void RunKept() { RunOldest(kept.size()); }
  void RunOldest(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) kept[i]();
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::vector<Task> kept;
};

// One request through a chain of the framework's handlers, as the engine runs it.
class WebhookChainTest : public testing::Test {
 protected:
  void SetUp() override { config::CurrentConfig.Line.Secret = kSecret; }

  Outcome Run(const web::HandlersChain& chain, std::string body,
              std::vector<std::pair<std::string, std::string>> headers) {
    headers_ = std::move(headers);
    web::Request request;
    request.method = "POST";
    request.path = "/line";
    request.body = std::move(body);
    for (const auto& [name, value] : headers_) request.headers.push_back({name, value});
    web::Response response;
    web::Context ctx(request, response, chain, serving_);
    ctx.Next();
    return {response.status, response.body};
  }

  Outcome Post(std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    return Run(WebhookChain(events_), std::move(body), std::move(headers));
  }

  Outcome PostSigned(const std::string& body) {
    return Post(body, {{"X-Line-Signature", Sign(body)}});
  }

  KeepingExecutor events_;
  web::IoThread* serving_ = nullptr;  // the I/O thread the requests are served by, if any

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
};

struct SignatureCase {
  const char* name;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string answer;
};

std::string UrlSafe(std::string text) {
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::vector<SignatureCase> SignatureCases() {
  const std::string right = Sign(kNoEvents);
  // The cases below that rewrite the alphabet mean something only if the signature uses it.
  EXPECT_NE(UrlSafe(right), right);
  return {
      {"RightSignature", kNoEvents, {{"X-Line-Signature", right}}, 200, kSuccess},
      {"HeaderNameInLowerCase", kNoEvents, {{"x-line-signature", right}}, 200, kSuccess},
      {"FirstOfRepeatedHeaderCounts",
       kNoEvents,
       {{"X-Line-Signature", right}, {"X-Line-Signature", "x"}},
       200,
       kSuccess},
      {"NoHeader", kNoEvents, {}, 403, kSignFail},
      {"EmptyHeader", kNoEvents, {{"X-Line-Signature", ""}}, 403, kSignFail},
      {"SignatureOfAnotherBody", kNoEvents, {{"X-Line-Signature", Sign("{}")}}, 403, kSignFail},
      {"SignatureUnderAnotherSecret",
       kNoEvents,
       {{"X-Line-Signature", Sign(kNoEvents, "other")}},
       403,
       kSignFail},
      {"UrlSafeAlphabet", kNoEvents, {{"X-Line-Signature", UrlSafe(right)}}, 403, kSignFail},
      {"NoPadding", kNoEvents, {{"X-Line-Signature", right.substr(0, 43)}}, 403, kSignFail},
      {"LaterRepeatedHeaderIgnored",
       kNoEvents,
       {{"X-Line-Signature", "x"}, {"X-Line-Signature", right}},
       403,
       kSignFail},
      {"SignedEmptyBody", "", {{"X-Line-Signature", Sign("")}}, 500, kInternal},
      {"SignedNull", "null", {{"X-Line-Signature", Sign("null")}}, 200, kSuccess},
      {"SignedNotJson", "events", {{"X-Line-Signature", Sign("events")}}, 500, kInternal},
      {"SignedFractionalTimestamp",
       R"({"events":[{"type":"message","timestamp":1.5}]})",
       {{"X-Line-Signature", Sign(R"({"events":[{"type":"message","timestamp":1.5}]})")}},
       500,
       kInternal},
      {"UnsignedNotJson", "events", {}, 403, kSignFail},
  };
}

TEST_F(WebhookChainTest, AnswersEveryOutcome) {
  for (const SignatureCase& c : SignatureCases()) {
    Outcome outcome = Post(c.body, c.headers);
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.body, c.answer) << c.name;
  }
}

// The secret comes from the configuration on every request, not once.
TEST_F(WebhookChainTest, ReadsTheSecretOnEveryRequest) {
  const std::string signature = Sign(kNoEvents, "rotated");
  EXPECT_EQ(Post(kNoEvents, {{"X-Line-Signature", signature}}).status, 403);
  config::CurrentConfig.Line.Secret = "rotated";
  EXPECT_EQ(Post(kNoEvents, {{"X-Line-Signature", signature}}).status, 200);
}

// With no secret configured, a signature under the empty key proves nothing.
TEST_F(WebhookChainTest, RefusesEveryRequestWithoutASecret) {
  config::CurrentConfig.Line.Secret.clear();
  Outcome outcome = Post(kNoEvents, {{"X-Line-Signature", Sign(kNoEvents, "")}});
  EXPECT_EQ(outcome.status, 403);
  EXPECT_EQ(outcome.body, kSignFail);
}

// Chains put together without GetRawBody, or with something else under `rawbody`.
TEST_F(WebhookChainTest, WithoutAUsableRawBodyAnswersBadRequest) {
  const web::Handler put_number = [](web::Context& ctx) { ctx.Set("rawbody", 42); };
  const web::Handler verify = context::PatchCtx(VerifyLine);
  const web::Handler webhook =
      context::PatchCtx([this](context::Context& c) { LineWebhook(c, events_); });
  const std::vector<std::pair<std::string, std::string>> signed_header = {
      {"X-Line-Signature", Sign(kNoEvents)}};
  struct Case {
    const char* name;
    web::HandlersChain chain;
    std::string answer;
  };
  const Case cases[] = {
      {"VerifyWithoutRawBody", {verify, webhook}, kBodyReadFail},
      {"WebhookWithoutRawBody", {webhook}, kBodyReadFail},
      {"VerifyWithNumber", {put_number, verify, webhook}, kBodyTypeError},
      {"WebhookWithNumber", {put_number, webhook}, kBodyTypeError},
  };
  for (const Case& c : cases) {
    Outcome outcome = Run(c.chain, kNoEvents, signed_header);
    EXPECT_EQ(outcome.status, 400) << c.name;
    EXPECT_EQ(outcome.body, c.answer) << c.name;
  }
}

std::string Diagnostic(const std::string& type) {
  return "line webhook type not match (" + type + ")";
}

// Every diagnostic in `expected` appears exactly once, and nothing else.
void ExpectDiagnostics(const testing_support::StdoutCapture& out,
                       const std::vector<std::string>& expected) {
  std::size_t size = 0;
  for (const std::string& d : expected) size += d.size();
  std::string text = out.WaitForSize(size);
  EXPECT_EQ(text.size(), size) << text;
  for (const std::string& d : expected) {
    std::size_t at = text.find(d);
    ASSERT_NE(at, std::string::npos) << d << " missing from " << text;
    text.erase(at, d.size());
  }
}

// The answer comes before any task has run: the tasks are only handed to the executor.
TEST_F(WebhookChainTest, StartsOneTaskPerEventWithoutWaitingForThem) {
  testing_support::StdoutCapture out;
  Outcome outcome = PostSigned(R"({"events":[{"type":"a"},{"type":"b"},{"type":"c"}]})");
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.body, kSuccess);
  EXPECT_EQ(events_.kept.size(), 3u);
  EXPECT_EQ(out.Text(), "");
  events_.RunKept();
  ExpectDiagnostics(out, {Diagnostic("a"), Diagnostic("b"), Diagnostic("c")});
}

TEST_F(WebhookChainTest, SkipsNullEntriesAndMessageEvents) {
  testing_support::StdoutCapture out;
  Outcome outcome =
      PostSigned(R"({"events":[{"type":"x"},null,{"type":"message"},{},{"type":"Message"}]})");
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(events_.kept.size(), 4u);  // the null entry starts no task
  events_.RunKept();
  ExpectDiagnostics(out, {Diagnostic("x"), Diagnostic(""), Diagnostic("Message")});
}

// A body of `events` events whose types (noted in `types`, in order) and texts are its own and
// too long to sit in a record, so that a task that read another body's event, or the bytes of a
// body since overwritten, would print another type.
std::string DistinctBody(int n, int events, std::vector<std::string>& types) {
  std::string body = R"({"events":[)";
  for (int e = 0; e < events; ++e) {
    const std::string type = "type " + std::to_string(n) + "." + std::to_string(e) +
                             std::string(20 + (n + e) % 9, static_cast<char>('a' + n % 26));
    types.push_back(type);
    body += std::string(e == 0 ? "" : ",") + R"({"type":")" + type + R"(","source":{"userId":"U)" +
            std::string(40, static_cast<char>('a' + (n + e) % 26)) + R"("},"message":{"text":")" +
            std::string((n * 7 + e) % 300, 'm') + R"("}})";
  }
  return body + "]}";
}

// Runs `chain` on `body`, signed, in `request`: one storage for every request, as a
// connection's exchange has.
int PostInto(web::Request& request, const web::HandlersChain& chain, const std::string& body) {
  request.method = "POST";
  request.path = "/line";
  request.body = body;
  const std::string signature = Sign(body);  // the headers are views
  request.headers = {{"X-Line-Signature", signature}};
  web::Response response;
  web::Context ctx(request, response, chain);
  ctx.Next();
  return response.status;
}

// The diagnostics of the first `count` of `types`, in order.
std::string DiagnosticsOf(const std::vector<std::string>& types, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += Diagnostic(types[i]);
  return text;
}

// Tasks run after their answers, while later requests are read into the same request storage and
// their records into the same I/O thread's storage, and some only once that thread has gone:
// every task still sees its own event.
TEST_F(WebhookChainTest, EveryTaskSeesItsOwnEventWhateverWasReadSince) {
  const web::HandlersChain chain = WebhookChain(events_);
  std::vector<std::string> types;
  testing_support::StdoutCapture out;
  {
    web::IoThread thread;
    const web::IoThread::Bind bound(thread);
    web::Request request;
    for (int i = 0; i < 150; ++i) {  // more bodies than a thread keeps storage for
      ASSERT_EQ(PostInto(request, chain, DistinctBody(i, 1, types)), 200) << i;
      if (i % 10 == 9) events_.RunOldest(5);  // their storage comes back while others wait
    }
  }
  events_.RunKept();
  const std::string expected = DiagnosticsOf(types, types.size());
  EXPECT_EQ(out.WaitForSize(expected.size()), expected);
}

// The same on the service's executor, whose thread runs a turn of its loop now and then while
// bodies of 1 to 23 events come: its queue wraps round and grows while earlier bodies' tasks
// wait, and the thread ends with the last bodies' tasks queued. The tasks that ran did so in the
// order of their events, body after body, each with its own event; the rest went unrun with the
// thread.
TEST_F(WebhookChainTest, OnItsThreadTasksRunInTheOrderOfTheirEventsAndTheRestGoWithIt) {
  web::IoThreadExecutor executor;
  const web::HandlersChain chain = WebhookChain(executor);
  std::vector<std::string> types;
  std::size_t left = 0;
  testing_support::StdoutCapture out;
  {
    web::IoThread thread;
    const web::IoThread::Bind bound(thread);
    web::Request request;
    for (int i = 0; i < 160; ++i) {
      ASSERT_EQ(PostInto(request, chain, DistinctBody(i, 1 + i % 23, types)), 200) << i;
      if (i < 140 && i % 5 == 4) thread.Context().run_one();
    }
    left = thread.Tasks().Waiting();
    ASSERT_GT(left, 0u);
  }
  const std::string expected = DiagnosticsOf(types, types.size() - left);
  EXPECT_EQ(out.WaitForSize(expected.size()), expected);
}

// What the webhook counted in `thread`'s counters: each outcome, then each event type.
std::vector<std::uint64_t> Counts(const web::IoThread& thread) {
  std::vector<std::uint64_t> counts;
  const WebhookCounters* counters = thread.Slot<WebhookCounters>();
  if (counters == nullptr) return counts;
  for (const web::Counter& body : counters->bodies) counts.push_back(body.Get());
  for (const web::Counter& event : counters->events) counts.push_back(event.Get());
  return counts;
}

std::size_t EventCount(std::string_view type) {
  const auto* at = std::find(kEventTypes.begin(), kEventTypes.end(), type);
  return kBodyOutcomes.size() + static_cast<std::size_t>(at - kEventTypes.begin());
}

// Each body counts once by its outcome, and the events of answered ones by type (a type not
// listed as "other"), in the counters of the thread that serves the request: not in those of a
// thread merely bound to the caller, and nowhere without one.
TEST_F(WebhookChainTest, CountsInTheCountersOfTheThreadThatServesTheRequest) {
  web::Engine engine;
  Register(engine, events_);
  web::IoThread serving(web::kDefaultTaskBound, engine.ThreadSlots());
  web::IoThread bound(web::kDefaultTaskBound, engine.ThreadSlots());
  const web::IoThread::Bind bind(bound);
  const std::vector<std::uint64_t> none = Counts(bound);
  ASSERT_EQ(none.size(), kBodyOutcomes.size() + kEventTypes.size());

  Post(kNoEvents, {{"X-Line-Signature", Sign(kNoEvents)}});  // off an I/O thread: not counted
  serving_ = &serving;
  std::vector<std::uint64_t> expected = none;
  for (const SignatureCase& c : SignatureCases()) {
    Post(c.body, c.headers);
    const BodyOutcome outcome = c.status == 200   ? BodyOutcome::kAnswered
                                : c.status == 403 ? BodyOutcome::kSignatureRefused
                                                  : BodyOutcome::kBodyRefused;
    ++expected[static_cast<std::size_t>(outcome)];
  }
  const std::string events =
      R"({"events":[{"type":"message"},null,{"type":"follow"},{"type":"madeUp"},)"
      R"({"type":"message"},{"type":"Message"}]})";
  PostSigned(events);
  ++expected[static_cast<std::size_t>(BodyOutcome::kAnswered)];
  expected[EventCount("message")] += 2;
  expected[EventCount("follow")] += 1;
  expected[EventCount("other")] += 2;
  Run({context::PatchCtx([this](context::Context& c) { LineWebhook(c, events_); })}, kNoEvents,
      {});  // no raw body: refused
  ++expected[static_cast<std::size_t>(BodyOutcome::kBodyRefused)];

  EXPECT_EQ(Counts(serving), expected);
  EXPECT_EQ(Counts(bound), none);
}

// Refused and unreadable bodies start nothing.
TEST_F(WebhookChainTest, NoTaskForARefusedOrUnreadableBody) {
  const std::string body = R"({"events":[{"type":"a"}]})";
  EXPECT_EQ(Post(body, {{"X-Line-Signature", Sign("{}")}}).status, 403);
  EXPECT_EQ(PostSigned(R"({"events":[{"type":"a"},)").status, 500);
  EXPECT_TRUE(events_.kept.empty());
}

}  // namespace
}  // namespace line
