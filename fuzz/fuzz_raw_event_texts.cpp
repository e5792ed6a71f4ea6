// The events' texts of a webhook body as received (lineobj::RawEventTexts): on any bytes the walk
// ends inside them without a crash; and for a body that ParseWebhookBody accepts, it gives one text
// per entry of the record, in order and apart, each without white space around it, `null` exactly
// for a null entry, which parses alone as the very value that the DOM of the whole body holds at
// that place of its `events` (fuzz_webhook_body holds the entries to that DOM).
//
// Doubles compare within a relative 1e-12: Boost.JSON 1.81 reads some numbers of many digits a
// unit in the last place apart depending on the bytes that follow them (`65.4184467440755616`
// alone in an object and inside `events` differ so), which no text boundary can change.
#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "modules/lineobj/lineobj.hpp"

namespace {

namespace json = boost::json;
using fuzzcheck::Check;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `text` read as one JSON value; `valid` false when it is not one.
json::value Parsed(std::string_view text, bool& valid) {
  json::parse_options options;
  options.max_depth = 1024;
  boost::system::error_code error;
  json::value value = json::parse(text, error, {}, options);
  valid = !error;
  return value;
}

// Whether two values are the same, doubles within the parser's own error (see the top).
bool Same(const json::value& a, const json::value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const json::object& x = a.get_object();
    const json::object& y = b.get_object();
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& m, const auto& n) {
      return m.key() == n.key() && Same(m.value(), n.value());
    });
  }
  if (a.is_array()) {
    const json::array& x = a.get_array();
    const json::array& y = b.get_array();
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), Same);
  }
  if (!a.is_double()) return a == b;
  const double x = a.get_double();
  const double y = b.get_double();
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  if (x == y) return std::signbit(x) == std::signbit(y);
  return std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
}

// The elements of the body's `events` (the last member of that name, as the DOM keeps it), or
// none when it has none.
json::array EventsOf(std::string_view body) {
  bool valid = false;
  json::value document = Parsed(body, valid);
  Check(valid, "an accepted body is valid JSON");
  json::value* events =
      document.is_object() ? document.get_object().if_contains("events") : nullptr;
  return events != nullptr && events->is_array() ? std::move(events->get_array()) : json::array();
}

// One text against the element it must be and the entry it was read into.
void CheckText(std::string_view text, const json::value& element,
               const lineobj::EventObject* entry) {
  Check(!text.empty() && !IsSpace(text.front()) && !IsSpace(text.back()),
        "a text has no white space around it");
  Check((text == "null") == (entry == nullptr), "a text is null exactly for a null entry");
  bool valid = false;
  const json::value value = Parsed(text, valid);
  Check(valid && Same(value, element), "a text is the element of events");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> texts;
  const bool walked = lineobj::RawEventTexts(body, texts);
  const std::optional<lineobj::HookEvent> hook = lineobj::ParseWebhookBody(body);
  if (!hook) return 0;

  Check(walked, "an accepted body is walked through");
  Check(texts.size() == hook->Events.size(), "one text per entry");
  const json::array elements = EventsOf(body);
  Check(elements.size() == texts.size(), "one text per element of events");
  const char* free_from = body.data();  // where the next text may begin
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Check(texts[i].data() >= free_from && texts[i].data() + texts[i].size() <= body.data() + size,
          "the texts lie in the body, in order, apart");
    free_from = texts[i].data() + texts[i].size();
    CheckText(texts[i], elements[i], hook->Events[i].get());
  }
  return 0;
}
