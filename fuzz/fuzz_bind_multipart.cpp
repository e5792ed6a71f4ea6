// Multipart binding: the input's first line is the parameter list of a multipart/form-data
// Content-Type (boundary=...), the rest is the body of a POST. Files beyond a few bytes go to
// temporary files, which must all be gone once the request has ended.
#include <dirent.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "bind_fixture.hpp"

namespace {

// The temporary directory of this process, where uploads spill; empty between requests.
std::filesystem::path upload_dir;
// The same, open for listing: opening it anew after every request (std::filesystem::is_empty)
// cost a seventh of a run, where rewinding costs a seek.
DIR* upload_listing = nullptr;

}  // namespace

namespace fuzzcheck {
namespace {

// Whether the upload directory holds nothing but "." and "..", as it is now.
bool NoUploadLeft() {
  ::rewinddir(upload_listing);
  while (const dirent* entry = ::readdir(upload_listing)) {
    const char* name = entry->d_name;
    if (name[0] != '.' || (name[1] != '\0' && (name[1] != '.' || name[2] != '\0'))) return false;
  }
  return true;
}

}  // namespace
}  // namespace fuzzcheck

namespace {

// Where to make it: in memory (/dev/shm) when the machine has it. On a disk file system
// creating, removing and listing the spilled files cost more than the decoding itself.
std::filesystem::path ScratchParent() {
  std::error_code error;
  if (std::filesystem::is_directory("/dev/shm", error)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = (ScratchParent() / "cardbot-fuzz-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  upload_dir = dir;
  upload_listing = ::opendir(dir.c_str());
  if (upload_listing == nullptr) std::abort();
  ::setenv("TMPDIR", dir.c_str(), 1);
  std::atexit([] { std::filesystem::remove_all(upload_dir); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bindfuzz::RequestParts given;
  bindfuzz::RequestParts parts = bindfuzz::SplitRequest(bytes, given, 2);
  // SplitRequest took the first line as the query: it is the Content-Type's parameter list.
  parts.content_type = "multipart/form-data; " + parts.query;
  parts.query.clear();
  web::binding::Options options;
  options.multipart_memory = 16;
  bindfuzz::BindProfile(std::move(parts), options, [](const bindfuzz::Profile&) {
    fuzzcheck::Check(fuzzcheck::NoUploadLeft(), "no upload file outlives its request");
  });
  return 0;
}
