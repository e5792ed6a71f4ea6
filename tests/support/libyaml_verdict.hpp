#pragma once

// libyaml's own document loader as the oracle of the configuration reader's syntax checks: the
// config tests and the config fuzz target ask it whether a text is a well-formed YAML 1.1 stream.

#include <yaml.h>

#include <string_view>

namespace support {

/// Whether libyaml loads every document of `text`: parser, scanner and reader errors, aliases
/// to undefined anchors and anchors defined twice in a document all refuse it.
inline bool LibyamlLoads(std::string_view text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  bool loaded = false;
  for (;;) {
    yaml_document_t document;
    if (!yaml_parser_load(&parser, &document)) break;
    const bool streamEnded = yaml_document_get_root_node(&document) == nullptr;
    yaml_document_delete(&document);
    if (streamEnded) {
      loaded = true;
      break;
    }
  }
  yaml_parser_delete(&parser);
  return loaded;
}

}  // namespace support
