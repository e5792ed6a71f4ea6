// Signs a webhook body with the channel secret of a cardbot configuration and POSTs it to a
// running service, as the LINE platform would; prints the answer's status line and body.
// Speaks http and https (the system's certificate authorities, or those of --ca-file), so that
// a TLS proxy in front of the service can be tried with it too. The secret is never printed.
// Failures are one line each: what failed, where, and the system's reason, followed by a
// "what to do:" line where the usual cause is known.

#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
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
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

// One text-message event in the platform's published webhook format.
constexpr const char* kSampleBody =
    R"({"destination":"U00000000000000000000000000000000","events":[{"type":"message",)"
    R"("message":{"type":"text","id":"468789577898262530","quoteToken":"q3Plxr4AgKd",)"
    R"("text":"Hello, cardbot"},"webhookEventId":"01H810YECXQQZ37VAXPF6H9E6T",)"
    R"("deliveryContext":{"isRedelivery":false},"timestamp":1692251666727,)"
    R"("source":{"type":"user","userId":"U11111111111111111111111111111111"},)"
    R"("replyToken":"38ef843bde154d9b91c21320ffd17a0f","mode":"active"}]})";

// The package's configuration; scripts/send-webhook passes the checkout's own instead.
constexpr const char* kDefaultConfig = "/etc/cardbot/config.yml";

constexpr const char* kUsage =
    "usage: cardbot-send-webhook [-c CONFIG] [-u URL] [--ca-file FILE] [BODY_FILE | -]\n"
    "  -c CONFIG       the configuration whose line.secret signs the body\n"
    "                  (default /etc/cardbot/config.yml)\n"
    "  -u URL          where to POST, http:// or https:// (default\n"
    "                  http://127.0.0.1:PORT/line, PORT from the configuration)\n"
    "  --ca-file FILE  for https: trust the certificate authorities in FILE (PEM) instead of\n"
    "                  the system's\n"
    "  BODY_FILE       the JSON body to send; - reads standard input; none sends a sample\n"
    "                  text-message event\n";

struct Arguments {
  std::string config = kDefaultConfig;
  std::string url;
  std::string ca_file;
  std::optional<std::string> body_file;
};

std::optional<Arguments> ParseArguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string* value = arg == "-c"          ? &args.config
                         : arg == "-u"        ? &args.url
                         : arg == "--ca-file" ? &args.ca_file
                                              : nullptr;
    if (value != nullptr && i + 1 < argc) {
      *value = argv[++i];
    } else if (value != nullptr || (arg.size() > 1 && arg[0] == '-') || args.body_file) {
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

int Fail(const std::string& text, const std::string& what_to_do = "") {
  std::cerr << "cardbot-send-webhook: " << text << "\n";
  if (!what_to_do.empty()) std::cerr << "  what to do: " << what_to_do << "\n";
  return 1;
}

// Where the request goes, taken apart once.
struct Target {
  bool tls = false;
  std::string host;     // for the resolver, the certificate check and SNI
  std::string port;     // the URL's, else the scheme's
  std::string address;  // host:port, for messages
  std::string host_header;
  std::string path;  // path and query
};

std::optional<Target> ParseTarget(const std::string& text) {
  auto url = boost::urls::parse_uri(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) {
    return std::nullopt;
  }
  Target target;
  target.tls = url->scheme() == "https";
  target.host = url->host_address();
  target.port = url->has_port() ? std::string(url->port()) : (target.tls ? "443" : "80");
  target.address = std::string(url->encoded_host()) + ":" + target.port;
  target.host_header = url->encoded_host_and_port();
  target.path = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
  if (url->has_query()) target.path += "?" + std::string(url->encoded_query());
  return target;
}

// Sends the signed request on an open stream and prints the answer; 0 when it is 200.
template <typename Stream>
int Exchange(Stream& stream, const Target& target, const std::string& signature, std::string body,
             const std::string& config) {
  boost::system::error_code ec;
  http::request<http::string_body> request(http::verb::post, target.path, 11);
  request.set(http::field::host, target.host_header);
  request.set(http::field::content_type, "application/json; charset=utf-8");
  request.set("X-Line-Signature", signature);
  request.set(http::field::connection, "close");
  request.body() = std::move(body);
  request.prepare_payload();
  http::write(stream, request, ec);
  if (ec) return Fail("cannot send the request to " + target.address + ": " + ec.message());

  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, ec);
  if (ec) {
    // A port that speaks HTTPS closes plain HTTP without a byte of answer.
    const bool maybe_tls_port = !target.tls && ec == http::error::end_of_stream;
    return Fail("no answer from " + target.address + ": " + ec.message(),
                maybe_tls_port ? "if that port speaks HTTPS (a tls section), use https://" +
                                     target.host_header + target.path
                               : "");
  }
  std::cout << "HTTP " << response.result_int() << " " << response.reason() << "\n"
            << response.body() << "\n"
            << std::flush;
  if (response.result() == http::status::forbidden) {
    return Fail("the service refused the signature: its line.secret differs from the one in " +
                config + " (or it has none)");
  }
  return response.result_int() == 200 ? 0 : 1;
}

// The TLS client settings: the peer's certificate must chain to a trusted authority and name
// the host.
std::optional<std::string> SetUpTls(ssl::context& context, const std::string& ca_file) {
  boost::system::error_code ec;
  if (ca_file.empty()) {
    context.set_default_verify_paths(ec);
  } else {
    context.load_verify_file(ca_file, ec);
  }
  if (ec) {
    return "cannot load the certificate authorities" +
           (ca_file.empty() ? std::string(" of the system") : " in " + ca_file) + ": " +
           ec.message();
  }
  context.set_verify_mode(ssl::verify_peer);
  return std::nullopt;
}

// What mends a handshake that failed on the peer's certificate: most often an authority of the
// operator's own that the system does not trust, or a URL that names another host.
std::string HandshakeHint(SSL* ssl, const Target& target, const std::string& ca_file) {
  if (SSL_get_verify_result(ssl) == X509_V_OK) return "";
  if (ca_file.empty()) {
    return "if the certificate comes from an authority of your own, name that authority's "
           "certificate with --ca-file FILE";
  }
  return "the certificate must come from an authority in " + ca_file + " and name " + target.host;
}

// Connects to `target`, over TLS for https, and runs the exchange.
int Post(const Target& target, const std::string& ca_file, const std::string& signature,
         std::string body, const std::string& config) {
  boost::asio::io_context io;
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  tcp::resolver::results_type endpoints = resolver.resolve(target.host, target.port, ec);
  if (ec) return Fail("cannot resolve " + target.address + ": " + ec.message());
  if (!target.tls) {
    tcp::socket socket(io);
    boost::asio::connect(socket, endpoints, ec);
    if (ec) return Fail("cannot connect to " + target.address + ": " + ec.message());
    return Exchange(socket, target, signature, std::move(body), config);
  }

  ssl::context context(ssl::context::tls_client);
  if (std::optional<std::string> error = SetUpTls(context, ca_file)) return Fail(*error);
  ssl::stream<tcp::socket> stream(io, context);
  stream.set_verify_callback(ssl::host_name_verification(target.host));
  // Name the host for servers that keep several certificates on one address.
  SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str());
  boost::asio::connect(stream.lowest_layer(), endpoints, ec);
  if (ec) return Fail("cannot connect to " + target.address + ": " + ec.message());
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) {
    return Fail("TLS handshake with " + target.address + " failed: " + ec.message(),
                HandshakeHint(stream.native_handle(), target, ca_file));
  }
  return Exchange(stream, target, signature, std::move(body), config);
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
  std::optional<Target> target = ParseTarget(args->url);
  if (!target) return Fail("not an http or https URL: " + args->url);
  std::optional<std::string> body = ReadBody(args->body_file);
  if (!body) return Fail("cannot read " + *args->body_file);

  const std::string signature = *line::LineSignature(secret, *body);
  return Post(*target, args->ca_file, signature, std::move(*body), args->config);
}
