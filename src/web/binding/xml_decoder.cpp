#include <boost/json/value.hpp>
#include <pugixml.hpp>

#include "web/binding/decoders.hpp"
#include "web/binding/fill.hpp"

namespace web::binding {
namespace {

namespace json = boost::json;

constexpr int kMaxDepth = 32;

bool HasChildElements(const pugi::xml_node& node) {
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element) return true;
  }
  return false;
}

// The attributes and child elements of `element` in the text spelling: each name holds the
// list of its attributes' values and its children, a child with elements of its own as an
// object, any other as its text.
utils::Result<json::object> ElementObject(const pugi::xml_node& element, int depth) {
  if (depth > kMaxDepth) return utils::Error{"xml: elements nested too deep"};
  json::object object;
  const auto append = [&](const char* name, json::value value) {
    json::value& slot = object[name];
    if (!slot.is_array()) slot.emplace_array();
    slot.get_array().push_back(std::move(value));
  };
  for (const pugi::xml_attribute& attribute : element.attributes())
    append(attribute.name(), attribute.value());
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    if (!HasChildElements(child)) {
      append(child.name(), child.text().get());
      continue;
    }
    utils::Result<json::object> nested = ElementObject(child, depth + 1);
    if (!nested) return nested.error();
    append(child.name(), std::move(*nested));
  }
  return object;
}

}  // namespace

utils::Status DecodeXml(web::Context& ctx, const Target& target) {
  if (target.fields == nullptr) return NoDeclaredFields("xml");
  utils::Result<std::string> body = ctx.ReadBody();
  if (!body) return body.error();
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(body->data(), body->size());
  if (!parsed) return utils::Error{std::string("xml: ") + parsed.description()};
  const pugi::xml_node root = document.document_element();
  if (!root) return utils::Error{"xml: no root element"};
  utils::Result<json::object> input = ElementObject(root, 1);
  if (!input) return input.error();
  return Fill(*target.fields, target.record, *input, Spelling::kText);
}

}  // namespace web::binding
