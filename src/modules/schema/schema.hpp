#pragma once

// The embedded asset store: the schema scripts and their version list, carried in the
// executable as gzip streams and handed out by name, decompressed afresh on every call.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace schema {

/// One entry of the version list: a script's file name (relative to "schema/") and its version.
struct VersionInfo {
  std::string File;
  std::int64_t Version = 0;
};

/// The version list: `Versions` are applied in their order; `Test` is read and never applied.
struct DBVersion {
  std::vector<VersionInfo> Versions;
  std::vector<VersionInfo> Test;
};

/// Produces an asset's decompressed bytes, or the reason it cannot.
using Loader = std::function<utils::Result<std::string>()>;
/// Asset names ("schema/main.sql") to their loaders.
using AssetTable = std::map<std::string, Loader, std::less<>>;

/// The table of the embedded assets, complete before main() runs and never changed.
const AssetTable& Assets();

/// Decompresses `gzip`, the stored stream of the asset `name`; fails with
/// "Read <name quoted>: <reader's error>".
utils::Result<std::string> LoadAsset(std::string_view name, std::span<const unsigned char> gzip);

/// Looks `name` up in `table` after turning every backslash into "/", and calls its loader.
/// Fails with "Asset <name> not found" or "Asset <name> can't read by error: <loader's error>",
/// naming the asset as the caller wrote it. The bytes are the caller's own.
utils::Result<std::string> FindAsset(const AssetTable& table, std::string_view name);

/// FindAsset over the embedded assets.
utils::Result<std::string> Asset(std::string_view name);

/// The text of the script `name` (a file name as the version list gives it, read as
/// "schema/<name>"); fails with "name is empty" or with Asset's error.
utils::Result<std::string> ReadSchema(std::string_view name);

/// Decodes a version list from JSON: the members "versions" and "test" (a missing one or null
/// reads as an empty list), any other member ignored; entries {"file": text, "version": int64}.
utils::Result<DBVersion> DecodeVersions(std::string_view json);

/// The embedded version list "schema/dbVersion.json", decoded anew on every call.
utils::Result<DBVersion> ReadVersions();

/// The embedded version list of the durable event store's tables, "schema/storeVersion.json",
/// decoded anew on every call.
utils::Result<DBVersion> ReadStoreVersions();

}  // namespace schema
