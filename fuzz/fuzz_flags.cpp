// Bytes split at NUL into an argument list, parsed by the command-line rules: either options or
// how the process ends (status 2 with the usage text), never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "modules/options/options.hpp"

namespace {

std::vector<std::string> SplitAtNul(std::string_view bytes) {
  std::vector<std::string> args;
  if (bytes.empty()) return args;
  for (;;) {
    const std::size_t end = bytes.find('\0');
    args.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) return args;
    bytes.remove_prefix(end + 1);
  }
}

// A configuration path can only come from an argument: whole, or after the '=' of a flag.
bool ComesFromAnArgument(const std::string& path, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == path || arg.ends_with("=" + path)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args =
      SplitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string program = "cardbot";
  const options::ParseOutcome outcome = options::ParseFlags(program, args);
  if (const auto* exit = std::get_if<options::ParseExit>(&outcome)) {
    fuzzcheck::Check(exit->exitStatus == 2, "a refused command line ends with status 2");
    fuzzcheck::Check(exit->usage == options::UsageText(program), "the usage text comes along");
    return 0;
  }
  const auto& parsed = std::get<options::Options>(outcome);
  fuzzcheck::Check(!args.empty() || parsed == options::Options{}, "no arguments, no options");
  fuzzcheck::Check(parsed.Config.empty() || ComesFromAnArgument(parsed.Config, args),
                   "the configuration path is one of the arguments");
  return 0;
}
