// Signs a webhook body with the channel secret of a cardbot configuration and POSTs it to a
// running service, as the LINE platform would; prints the answer's status line and body.
// The secret is never printed. Failures are one line each: what failed, where, and the
// system's reason.

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "modules/config/config.hpp"
#include "router/line/signature.hpp"

namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// One text-message event in the platform's published webhook format.
constexpr const char* kSampleBody =
    R"({"destination":"U00000000000000000000000000000000","events":[{"type":"message",)"
    R"("message":{"type":"text","id":"468789577898262530","quoteToken":"q3Plxr4AgKd",)"
    R"("text":"Hello, cardbot"},"webhookEventId":"01H810YECXQQZ37VAXPF6H9E6T",)"
    R"("deliveryContext":{"isRedelivery":false},"timestamp":1692251666727,)"
    R"("source":{"type":"user","userId":"U11111111111111111111111111111111"},)"
    R"("replyToken":"38ef843bde154d9b91c21320ffd17a0f","mode":"active"}]})";

constexpr const char* kUsage =
    "usage: send-webhook [-c CONFIG] [-u URL] [BODY_FILE | -]\n"
    "  -c CONFIG  the configuration whose line.secret signs the body (default .local/config.yml)\n"
    "  -u URL     where to POST (default http://127.0.0.1:PORT/line, PORT from the config)\n"
    "  BODY_FILE  the JSON body to send; - reads standard input; none sends a sample\n"
    "             text-message event\n";

struct Arguments {
  std::string config = ".local/config.yml";
  std::string url;
  std::optional<std::string> body_file;
};

std::optional<Arguments> ParseArguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "-c" || arg == "-u") && i + 1 < argc) {
      (arg == "-c" ? args.config : args.url) = argv[++i];
    } else if (arg == "-h" || arg == "--help" || (arg.size() > 1 && arg[0] == '-') ||
               args.body_file) {
      return std::nullopt;
    } else {
      args.body_file = arg;
    }
  }
  return args;
}

std::optional<std::string> ReadBody(const std::optional<std::string>& file) {
  if (!file) return std::string(kSampleBody);
  std::ifstream in;
  std::istream* source = &std::cin;
  if (*file != "-") {
    in.open(*file, std::ios::binary);
    if (!in) return std::nullopt;
    source = &in;
  }
  return std::string(std::istreambuf_iterator<char>(*source), {});
}

int Fail(const std::string& text) {
  std::cerr << "send-webhook: " << text << "\n";
  return 1;
}

// Signs `body` with `secret`, POSTs it to `url` and prints the answer's status line and body;
// 0 when the answer is 200. A failure on the way prints the address and the system's reason.
int Post(const boost::urls::url_view& url, const std::string& secret, std::string body) {
  boost::asio::io_context io;
  boost::system::error_code ec;
  const std::string host(url.host_address());
  const std::string port = url.has_port() ? std::string(url.port()) : "80";
  const std::string address = std::string(url.encoded_host()) + ":" + port;

  // Connect.
  tcp::resolver resolver(io);
  tcp::resolver::results_type endpoints = resolver.resolve(host, port, ec);
  if (ec) return Fail("cannot resolve " + address + ": " + ec.message());
  tcp::socket socket(io);
  boost::asio::connect(socket, endpoints, ec);
  if (ec) return Fail("cannot connect to " + address + ": " + ec.message());

  // Sign and send the request.
  std::string target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) target += "?" + std::string(url.encoded_query());
  http::request<http::string_body> request(http::verb::post, target, 11);
  request.set(http::field::host, std::string(url.encoded_host_and_port()));
  request.set(http::field::content_type, "application/json; charset=utf-8");
  request.set("X-Line-Signature", *line::LineSignature(secret, body));
  request.set(http::field::connection, "close");
  request.body() = std::move(body);
  request.prepare_payload();
  http::write(socket, request, ec);
  if (ec) return Fail("cannot send the request to " + address + ": " + ec.message());

  // Print the answer.
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, ec);
  if (ec) return Fail("no answer from " + address + ": " + ec.message());
  std::cout << "HTTP " << response.result_int() << " " << response.reason() << "\n"
            << response.body() << "\n";
  return response.result_int() == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Arguments> args = ParseArguments(argc, argv);
  if (!args) {
    std::cerr << kUsage;
    return 2;
  }
  if (utils::Status error = config::LoadConfig({args->config})) {
    return Fail(args->config + ": " + error->text);
  }
  const std::string& secret = config::CurrentConfig.Line.Secret;
  if (secret.empty()) return Fail(args->config + ": line.secret is empty");
  if (args->url.empty()) {
    args->url = "http://127.0.0.1:" + std::to_string(config::CurrentConfig.Port) + "/line";
  }
  auto url = boost::urls::parse_uri(args->url);
  if (!url || url->scheme() != "http" || url->host().empty()) {
    return Fail("not an http URL: " + args->url);
  }
  std::optional<std::string> body = ReadBody(args->body_file);
  if (!body) return Fail("cannot read " + *args->body_file);

  return Post(*url, secret, std::move(*body));
}
