#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "web/binding/binding.hpp"

// Filling a record from a decoded input, the one place where values meet field kinds and rules.
namespace web::binding {

/// How the input spells its values.
enum class Spelling {
  kTyped,  // JSON and MessagePack: members hold values of their own kind
  kText,   // forms and XML: every member is a list of texts (or, in XML, of nested objects)
};

/// Uploaded files by field name, in the order they came.
using FileMap = std::map<std::string, std::vector<FormFile>, std::less<>>;

/// Fills the declared fields of `record` from the members of `input`, then checks each field's
/// rules. Members that no field names are ignored; a field the input lacks keeps its value.
/// The error names the field (dotted for nested records, "[i]" for list elements). File fields
/// take (move) their file out of `files`.
utils::Status Fill(const FieldList& fields, void* record, const boost::json::object& input,
                   Spelling spelling, FileMap* files = nullptr);

/// Reads the body whole, parses its first value with `parse` and fills the target's fields from
/// it in the typed spelling. `decoder` opens the error texts; `top` names the value that the body
/// must hold ("an object"); a null value fills nothing (the rules are still checked).
utils::Status DecodeTyped(web::Context& ctx, const Target& target, std::string_view decoder,
                          std::string_view top,
                          utils::Result<boost::json::value> (*parse)(std::string_view body));

/// The error for a record without declared fields, for decoders that need them.
utils::Error NoDeclaredFields(std::string_view decoder);

}  // namespace web::binding
