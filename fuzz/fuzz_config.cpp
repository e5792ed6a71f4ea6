// YAML text in, a Config or an error out: the decoder must never crash, hang or throw, and
// every error it gives is one of its documented "yaml: ..." texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "modules/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view yaml(reinterpret_cast<const char*>(data), size);
  config::Config first;
  const utils::Status error = config::DecodeConfig(yaml, first);
  if (error) fuzzcheck::Check(error->text.starts_with("yaml: "), "error text starts with yaml:");

  // Decoding keeps no state between calls: the same text gives the same record and error.
  config::Config second;
  const utils::Status again = config::DecodeConfig(yaml, second);
  fuzzcheck::Check(first == second, "same record on a second decode");
  fuzzcheck::Check(again.has_value() == error.has_value() && (!error || again->text == error->text),
                   "same error on a second decode");
  return 0;
}
