/*
 * Builds API answers from a fixed table of named entries, each a status with a default body.
 * GetRes takes the status from the entry and lets BodyOf choose between the payload and the
 * default, while DefaultRes hands out the shared entry itself. Both look names up through Entry,
 * which falls back to InternalError.
 */
#include "modules/apimsg/apimsg.hpp"

#include <functional>
#include <utility>

namespace apimsg {
namespace {

boost::json::value MessageBody(std::string message) {
  return boost::json::object{{"message", std::move(message)}};
}

using Catalogue = std::map<std::string, ResObject, std::less<>>;

Catalogue BuildCatalogue() {
  Catalogue catalogue;
  const auto add = [&](std::string name, std::int64_t status, std::string message) {
    // emplace keeps the first entry if a name is added twice.
    catalogue.emplace(std::move(name), ResObject{status, MessageBody(std::move(message))});
  };
  add("Success", 200, "success");
  add("InternalError", 500, "internal error");
  add("NotFound", 400, "not found");
  add("DataFormat", 400, "data format error");
  add("LoginFirst", 401, "login first");
  add("Forbidden", 403, "forbidden");
  return catalogue;
}

// Built on first use (thread-safe) and never changed afterwards.
const Catalogue& TheCatalogue() {
  static const Catalogue catalogue = BuildCatalogue();
  return catalogue;
}

const ResObject& Entry(std::string_view name) {
  const Catalogue& catalogue = TheCatalogue();
  auto found = catalogue.find(name);
  // BuildCatalogue must keep this entry, since the result is dereferenced unchecked.
  if (found == catalogue.end()) found = catalogue.find("InternalError");
  return found->second;
}

// The body that `payload` gives, `fallback` for the kinds that keep the default.
boost::json::value BodyOf(Payload&& payload, const boost::json::value& fallback) {
  if (auto* text = std::get_if<std::string>(&payload)) return MessageBody(std::move(*text));
  if (auto* values = std::get_if<ValueMap>(&payload)) return std::move(*values);
  if (auto* texts = std::get_if<TextMap>(&payload)) {
    boost::json::object body;
    body.reserve(texts->size());
    // Map keys are const and get copied; only the values can be moved.
    for (auto& [key, value] : *texts) body.emplace(key, std::move(value));
    return body;
  }
  // Reached by an empty payload and by Other; returns a copy, so callers cannot alter the
  // catalogue through it.
  return fallback;
}

}  // namespace

const ResObject& DefaultRes(std::string_view name) { return Entry(name); }

ResObject GetRes(std::string_view name, Payload payload) {
  const ResObject& entry = Entry(name);
  return ResObject{entry.Status, BodyOf(std::move(payload), entry.Obj)};
}

}  // namespace apimsg
