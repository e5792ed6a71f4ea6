// Raw bytes fed to one connection of the real server code (web::Session) over an in-memory
// stream (instant_stream.hpp), behind the service's route table and middleware: the session must end, and what it
// writes must be a clean sequence of HTTP/1.1 answers, each framed by its Content-Length.
// The first input byte picks how the rest is cut into reads, since buffering bugs hide at read
// boundaries (see ReadCuts): reads of a few bytes, from the start or from any offset on.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "modules/config/config.hpp"
#include "router/routes/routes.hpp"
#include "instant_stream.hpp"
#include "web/access_log.hpp"
#include "web/io_thread.hpp"
#include "web/recovery.hpp"
#include "web/session.hpp"

namespace {

namespace http = boost::beast::http;
using fuzzcheck::Check;

void Discard(std::string_view) {}

// The service's routes behind its middleware (reports discarded), and two more that reach the
// paths a request body and a failing handler take.
std::unique_ptr<web::Engine> MakeEngine() {
  auto engine = std::make_unique<web::Engine>();
  engine->Use(web::AccessLog(web::AccessLogOptions{.sink = Discard}));
  engine->Use(web::Recovery(web::RecoveryOptions{.sink = Discard}));
  // The tasks run on the in-memory session's loop, behind each answer: the fuzzer sees them all.
  static web::IoThreadExecutor events;
  routes::SetRoutes(*engine, events);
  engine->POST("/echo", {[](web::Context& c) { c.Data(200, "text/plain", *c.ReadBody()); }});
  engine->GET("/throw", {[](web::Context&) -> void { throw std::runtime_error("handler"); }});
  return engine;
}

// Small limits, so that short inputs reach the 413 and 431 answers.
const web::ServerSettings kSettings{.header_limit = 2048, .body_limit = 4096};

const web::Engine& Engine() {
  static const std::unique_ptr<web::Engine> engine = MakeEngine();
  return *engine;
}

// How the first input byte cuts the rest into reads: below 0x80, into reads of that many
// bytes plus one; from 0x80 to 0xBF, the same with its low six bits, after a first read of as
// many bytes as the next two bytes give (big-endian), so that the cuts may begin anywhere; from
// 0xC0, as many as are there. At most kCutReads reads are cut so, and the rest comes as the
// session asks for it: a read costs the session about 1.7 us here, and 16 KiB in 1-byte reads
// took 28 ms where one read takes 0.7 ms.
constexpr std::size_t kCutReads = 64;

struct ReadCuts {
  std::size_t lead = 0;       // bytes before the cut reads
  std::size_t read_size = 0;  // bytes per cut read
  std::size_t cut_reads = 0;  // how many cut reads
  std::size_t header = 1;     // input bytes that say so
};

ReadCuts CutsOf(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t first = data[0];
  if (first < 0x80) return {.read_size = first + 1u, .cut_reads = kCutReads};
  if (first >= 0xC0) return {};
  const std::size_t lead = size < 3 ? 0 : std::size_t{data[1]} << 8 | data[2];
  return {.lead = lead, .read_size = (first & 0x3Fu) + 1, .cut_reads = kCutReads, .header = 3};
}

struct Run {
  std::string output;  // everything the session wrote
  bool ended = false;  // whether the session let go of everything (else the time ran out)
};

// Serves `input` on one session, in reads cut as `cuts` says; the client closes after the input.
// One I/O context and thread serve every input of the process.
Run Serve(std::string_view input, const ReadCuts& cuts) {
  static web::IoThread thread(web::kDefaultTaskBound, Engine().ThreadSlots());
  boost::asio::io_context& context = thread.Context();
  context.restart();
  auto wire = std::make_shared<fuzzhttp::Wire>();
  wire->input = input;
  wire->lead = cuts.lead;
  wire->read_size = cuts.read_size;
  wire->cut_reads = cuts.cut_reads;
  {
    web::IoThread::Bind bound(thread);
    const web::SessionEnv env{Engine(), kSettings, thread};
    web::Session<fuzzhttp::InstantStream>::Start(
        fuzzhttp::InstantStream(context.get_executor(), wire), env, "198.51.100.7");
    // Until the session has let go of its stream, not until the context runs out of work: the
    // thread's sweep of quiet connections keeps a timer armed for a while after the last one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (wire.use_count() > 1 && context.run_one_until(deadline) != 0) {
    }
    context.poll();  // the tasks queued behind the last answer
  }
  return {std::move(wire->output), wire.use_count() == 1};
}

}  // namespace

// The check of the answers lives in fuzzcheck's namespace, which the fuzz build leaves without
// coverage (coverage_ignorelist.txt, with Beast's response parser): it reads what the session
// wrote, not the input.
namespace fuzzcheck {
namespace {

namespace http = boost::beast::http;

// Reads the framing of one answer and keeps only its start line: what CheckAnswers checks.
// (Beast's response_parser also stored every field and the body, which cost a fifth of a run
// of pipelined requests.)
class AnswerReader : public http::basic_parser<false> {
 public:
  int status = 0;
  int version = 0;

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::system::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int v,
                        boost::system::error_code&) override {
    status = code;
    version = v;
  }
  void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view,
                     boost::system::error_code&) override {}
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

// Splits `output` into answers; each must be a complete HTTP/1.1 message. An answer to HEAD
// carries a Content-Length without its body, so when the input may hold one the framing of
// what follows cannot be told and is not checked. Out of line, as coverage instruments a
// function together with what was inlined into it.
[[gnu::noinline]] void CheckAnswers(std::string_view output, bool may_hold_head) {
  if (may_hold_head) return;
  while (!output.empty()) {
    AnswerReader reader;
    reader.eager(true);
    reader.body_limit(1 << 20);
    boost::system::error_code error;
    const std::size_t used = reader.put(boost::asio::buffer(output.data(), output.size()), error);
    Check(!error && reader.is_done(), "each answer is a complete HTTP message");
    Check(reader.version == 11, "answers are HTTP/1.1");
    Check(reader.status >= 100 && reader.status <= 599, "the status is valid");
    output.remove_prefix(used);
  }
}

}  // namespace
}  // namespace fuzzcheck

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config::CurrentConfig.Line.Secret = "fuzz-secret";
  Engine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ReadCuts cuts = CutsOf(data, size);
  const std::size_t header = std::min(cuts.header, size);
  const std::string_view input(reinterpret_cast<const char*>(data) + header, size - header);

  const Run run = Serve(input, cuts);
  Check(run.ended, "the session ends when the client has closed");
  fuzzcheck::CheckAnswers(run.output, input.find("HEAD") != std::string_view::npos);
  return 0;
}
