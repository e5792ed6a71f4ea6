// JSON binding: the input is the body of a POST with Content-Type application/json.
#include <cstddef>
#include <cstdint>

#include "bind_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bindfuzz::BindBody("application/json", data, size);
  return 0;
}
