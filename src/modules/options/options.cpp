/*
 * Turns the command line into options, or into the text and status the process ends with. RegFlag
 * calls ParseFlags, whose Parser moves one cursor over the arguments until one ends the flags or
 * fails, looking each name up in kFlags, the table that also feeds the usage text. Parsing only
 * returns a value; storing CurrentOptions, printing and exiting are left to RegFlag.
 */
#include "modules/options/options.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "utils/log.hpp"
#include "utils/quote.hpp"
#include "utils/text.hpp"

namespace options {

Options CurrentOptions;

namespace {

// One declared flag. The table is kept in alphabetical order of names: the usage text lists
// the flags in that order.
struct Flag {
  std::string_view name;
  std::string_view usage;
  bool isSwitch;  // takes no separate argument; "=value" must be a truth value
};

constexpr std::array<Flag, 3> kFlags{{
    {"config", "config file path (default {PWD}/config.yml)", false},
    {"dbtool", "run deploy database script", true},
    {"f", "config file path (short) (default {PWD}/config.yml)", false},
}};

const Flag* FindFlag(std::string_view name) {
  for (const Flag& flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// What one argument did to the parse.
enum class Step { kContinue, kStop, kFailed };

class Parser {
 public:
  Parser(const std::string& program, const std::vector<std::string>& args)
      : program_(program), args_(args) {}

  ParseOutcome Run() {
    while (next_ < args_.size()) {
      Step step = ParseOne();
      // kFailed comes from Fail alone, which fills exit_ first, so the dereference is sound.
      if (step == Step::kFailed) return *exit_;
      if (step == Step::kStop) break;
    }
    return options_;
  }

 private:
  Step ParseOne() {
    std::string_view arg = args_[next_];
    // An empty argument or a lone "-" is not a flag either. Whatever follows the stop is ignored:
    // "-dbtool x -f y" leaves Config empty.
    if (arg.size() < 2 || arg[0] != '-') return Step::kStop;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      ++next_;  // "--" ends the flags and is consumed
      return Step::kStop;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + std::string(arg));
    }
    // Moves on before the value is read, so that in SetText next_ already points at a separate
    // argument.
    ++next_;

    std::optional<std::string_view> value;
    // Only the first "=" splits: "-config=a=b" gives "a=b". "-config=" gives a present but empty
    // value, so the next argument is not taken for it.
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const Flag* flag = FindFlag(name);
    if (flag == nullptr) {
      // Reached only because the table has neither name; the empty message makes RegFlag print the
      // usage alone.
      if (name == "h" || name == "help") return Fail("");
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    return flag->isSwitch ? SetSwitch(*flag, value) : SetText(*flag, value);
  }

  Step SetSwitch(const Flag& flag, std::optional<std::string_view> value) {
    std::optional<bool> parsed = value ? utils::ParseBool(*value) : true;
    if (!parsed) {
      return Fail("invalid boolean value " + utils::Quote(*value) + " for -" +
                  std::string(flag.name) + ": parse error");
    }
    // The table's only switch is dbtool, so the field is fixed; another switch would need a choice
    // by flag here.
    options_.DBTool = *parsed;
    return Step::kContinue;
  }

  Step SetText(const Flag& flag, std::optional<std::string_view> value) {
    if (!value) {
      if (next_ == args_.size()) {
        return Fail("flag needs an argument: -" + std::string(flag.name));
      }
      value = args_[next_++];  // taken as the value even when it begins with a dash
    }
    // Both config and f land here, so the last one given wins.
    options_.Config = std::string(*value);
    return Step::kContinue;
  }

  Step Fail(std::string message) {
    exit_ = ParseExit{std::move(message), UsageText(program_), 2};
    return Step::kFailed;
  }

  const std::string& program_;
  const std::vector<std::string>& args_;
  size_t next_ = 0;
  Options options_;
  std::optional<ParseExit> exit_;
};

}  // namespace

std::string UsageText(const std::string& program) {
  std::string usage = "Usage of " + program + ":\n";
  for (const Flag& flag : kFlags) {
    usage += "  -";
    usage += flag.name;
    if (!flag.isSwitch) usage += " string";
    usage += "\n    \t";
    usage += flag.usage;
    usage += '\n';
  }
  return usage;
}

ParseOutcome ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  return Parser(program, args).Run();
}

void RegFlag(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "";
  // With argc 0 both ends are argv and the list is empty; with argc 3 it holds argv[1] and
  // argv[2].
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome outcome = ParseFlags(program, args);
  if (auto* options = std::get_if<Options>(&outcome)) {
    CurrentOptions = std::move(*options);
    return;
  }
  const ParseExit& exit = std::get<ParseExit>(outcome);
  std::string text = exit.message.empty() ? exit.usage : exit.message + "\n" + exit.usage;
  // One write for message and usage; LogLine adds the final line break back.
  text.pop_back();
  utils::LogLine(text);
  // Skips static destructors and atexit handlers.
  std::_Exit(exit.exitStatus);
}

}  // namespace options
