// Form binding: method, Content-Type, query and body from the input, one per line (the body
// takes the rest); URL-encoded bodies, queries, and bodies the form decoder must leave alone.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bind_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bindfuzz::BindProfile(bindfuzz::SplitRequest(bytes, {}, 0), {}, [](const bindfuzz::Profile&) {});
  return 0;
}
