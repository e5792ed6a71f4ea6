#pragma once

// The record and the request of the request-binding fuzz targets: a record with a field of
// every kind and rules on most, bound from a request whose parts come from the fuzzer.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "web/binding/binding.hpp"
#include "web/context.hpp"

namespace bindfuzz {

namespace binding = web::binding;
using fuzzcheck::Check;

struct Address {
  std::string city;
  std::int64_t zip = 0;
  static const binding::FieldList& Fields() {
    static const binding::FieldList fields = {
        binding::Text("city", &Address::city).OneOf({"Tokyo", "Osaka"}),
        binding::Integer("zip", &Address::zip).Min(0).Max(99999),
    };
    return fields;
  }
};

struct Profile {
  std::string name;
  std::int64_t age = 0;
  double score = 0;
  bool active = false;
  std::vector<std::string> tags;
  std::vector<std::int64_t> lucky;
  std::vector<double> weights;
  std::vector<bool> flags;
  Address address;
  binding::FormFile avatar;
  static const binding::FieldList& Fields() {
    static const binding::FieldList fields = {
        binding::Text("name", &Profile::name).Required().Max(8),
        binding::Integer("age", &Profile::age).Min(0).Max(150),
        binding::Float("score", &Profile::score).Min(-1).Max(1),
        binding::Bool("active", &Profile::active),
        binding::TextList("tags", &Profile::tags).Max(4),
        binding::IntegerList("lucky", &Profile::lucky),
        binding::FloatList("weights", &Profile::weights).Min(1),
        binding::BoolList("flags", &Profile::flags),
        binding::Record("address", &Profile::address),
        binding::File("avatar", &Profile::avatar),
    };
    return fields;
  }
};

/// Whether `text` keeps a rule of at most `max` characters: a UTF-8 text has at most `max` code
/// points, and any text at most 4 bytes a character, so that no byte slips past the count.
inline bool KeepsMaxCharacters(std::string_view text, std::size_t max) {
  if (text.size() > 4 * max) return false;
  if (!fuzzcheck::IsUtf8(text)) return true;
  std::size_t code_points = 0;
  for (std::size_t i = 0; i < text.size(); ++code_points) i += fuzzcheck::Utf8Length(text, i);
  return code_points <= max;
}

/// A successful bind leaves a record that keeps every declared rule.
inline void CheckRulesHold(const Profile& p) {
  Check(!p.name.empty() && KeepsMaxCharacters(p.name, 8), "name: required, at most 8 characters");
  Check(p.age >= 0 && p.age <= 150, "age: within 0..150");
  Check(std::isfinite(p.score) && p.score >= -1 && p.score <= 1, "score: within -1..1");
  Check(p.tags.size() <= 4, "tags: at most 4 elements");
  Check(p.weights.empty() || std::all_of(p.weights.begin(), p.weights.end(),
                                         [](double w) { return std::isfinite(w); }),
        "weights: finite numbers");
  Check(p.address.city.empty() || p.address.city == "Tokyo" || p.address.city == "Osaka",
        "address.city: one of the choices");
  Check(p.address.zip >= 0 && p.address.zip <= 99999, "address.zip: within 0..99999");
  const auto contents = p.avatar.Contents();
  Check(contents.ok() && contents->size() == p.avatar.size, "avatar: its bytes are readable");
}

/// The parts of a request that the binding reads.
struct RequestParts {
  std::string method = "POST";
  std::string content_type;
  std::string query;
  std::string body;
};

/// Splits `bytes` into the fields of `RequestParts` in the order method, content type, query,
/// body, each but the body ending at a line break; the first `skip` fields are left as given.
inline RequestParts SplitRequest(std::string_view bytes, RequestParts parts, int skip) {
  std::string* lines[] = {&parts.method, &parts.content_type, &parts.query};
  for (int i = skip; i < 3; ++i) {
    const std::size_t end = std::min(bytes.find('\n'), bytes.size());
    *lines[i] = std::string(bytes.substr(0, end));
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
  }
  parts.body = std::string(bytes);
  return parts;
}

/// Binds a Profile from `parts` through a Context, as a handler would, and checks the rules on
/// success. `on_done` runs after the request (its Context) has ended.
template <class AfterRequest>
void BindProfile(RequestParts parts, const binding::Options& options, AfterRequest on_done) {
  Profile profile;
  {
    web::Request request;
    request.method = parts.method;
    request.target = "/bind";
    request.path = "/bind";
    request.raw_query = parts.query;
    request.headers.push_back({"Content-Type", parts.content_type});
    request.body = std::move(parts.body);
    web::Response response;
    const web::HandlersChain chain;
    web::Context ctx(request, response, chain);
    const utils::Status error = binding::Bind(ctx, binding::MakeTarget(profile), options);
    if (!error) CheckRulesHold(profile);
    if (error) Check(!error->text.empty(), "an error says what failed");
  }
  on_done(profile);
}

/// Binds a Profile from a POST whose body is `data` and whose Content-Type is `content_type`.
inline void BindBody(std::string content_type, const std::uint8_t* data, std::size_t size) {
  RequestParts parts;
  parts.content_type = std::move(content_type);
  parts.body.assign(reinterpret_cast<const char*>(data), size);
  BindProfile(std::move(parts), {}, [](const Profile&) {});
}

}  // namespace bindfuzz
