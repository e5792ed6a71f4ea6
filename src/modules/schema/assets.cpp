/*
 * Serves the embedded assets by name from a table of loaders. Building the table decompresses
 * nothing: a lookup through Asset and FindAsset runs the entry's loader, which unzips the bytes,
 * and each layer puts the asset's name before an error from below.
 */
#include "modules/schema/embedded.hpp"
#include "modules/schema/gunzip.hpp"
#include "modules/schema/schema.hpp"
#include "utils/quote.hpp"

namespace schema {
namespace {

AssetTable BuildEmbeddedTable() {
  AssetTable table;
  for (const EmbeddedFile& file : EmbeddedFiles()) {
    // The copy of `file` holds only views, so the loader stays valid after the loop while the
    // bytes are not duplicated.
    table.emplace(std::string(file.name), [file] { return LoadAsset(file.name, file.gzip); });
  }
  return table;
}

// Builds the table while the process initialises; the embedded bytes it refers to are
// constant-initialised, so they are there before any dynamic initialisation.
[[maybe_unused]] const AssetTable& kTableAtStart = Assets();

}  // namespace

const AssetTable& Assets() {
  static const AssetTable table = BuildEmbeddedTable();
  return table;
}

utils::Result<std::string> LoadAsset(std::string_view name, std::span<const unsigned char> gzip) {
  utils::Result<std::string> bytes = Gunzip(gzip);
  if (!bytes) return utils::Error{"Read " + utils::Quote(name) + ": " + bytes.error().text};
  return bytes;
}

utils::Result<std::string> FindAsset(const AssetTable& table, std::string_view name) {
  std::string key(name);
  // Only the key changes: "schema\main.sql" finds "schema/main.sql", while errors keep the
  // caller's spelling.
  std::replace(key.begin(), key.end(), '\\', '/');
  auto entry = table.find(key);
  if (entry == table.end()) return utils::Error{"Asset " + std::string(name) + " not found"};
  utils::Result<std::string> bytes = entry->second();
  if (!bytes) {
    return utils::Error{"Asset " + std::string(name) +
                        " can't read by error: " + bytes.error().text};
  }
  return bytes;
}

utils::Result<std::string> Asset(std::string_view name) { return FindAsset(Assets(), name); }

}  // namespace schema
