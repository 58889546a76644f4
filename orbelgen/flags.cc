/*
 * Turns an argument list into Options, or into a diagnostic that carries the usage text. The
 * kFlags table drives both parsing and usage: ParseCommandLine looks a name up there, and the
 * flag's kind decides whether a value is required and which Assign overload stores it. A new flag
 * therefore needs a table row, a field in Options and a branch in Assign, plus one in DefaultNote
 * if its default should be shown.
 */
#include "orbelgen/flags.h"

#include <array>
#include <optional>

#include "quorutils/other.h"

namespace orbelgen {
namespace {

enum class FlagKind { kText, kBool };

struct FlagDef {
  std::string_view name;
  FlagKind kind;
  std::string_view help;
};

// Kept in ascending order of name: the usage text lists them this way.
constexpr std::array<FlagDef, 4> kFlags = {{
    {"dep", FlagKind::kBool, "run as show file dependencies mode"},
    {"index", FlagKind::kText, "the orbel.index file"},
    {"out", FlagKind::kText, "the output directory"},
    {"rel", FlagKind::kBool, "generate relative path for file-loader"},
}};

// The pointer refers into the constant table, so it stays valid for the whole run; null means the
// name is unknown.
const FlagDef* FindFlag(std::string_view name) {
  for (const FlagDef& flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// Only these exact spellings count: "tRUE" or "yes" gives no value, which the caller reports as an
// error.
std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

void Assign(Options& options, std::string_view name, std::string value) {
  if (name == "out") {
    options.out = std::move(value);
  } else if (name == "index") {
    options.index = std::move(value);
  }
}

// Pass text as a std::string: a bare string literal would convert to bool and select this
// overload.
void Assign(Options& options, std::string_view name, bool value) {
  if (name == "dep") {
    options.dep = value;
  } else if (name == "rel") {
    options.rel = value;
  }
}

// The default shown in the usage text; empty when the default is empty or false.
std::string DefaultNote(std::string_view name) {
  // Read from a default-constructed Options, so the usage text follows changes to the initial
  // values in flags.h.
  const Options defaults;
  if (name == "index") return " (default " + quorutils::Quote(defaults.index) + ")";
  if (name == "out" && !defaults.out.empty()) {
    return " (default " + quorutils::Quote(defaults.out) + ")";
  }
  if (name == "dep" && defaults.dep) return " (default true)";
  if (name == "rel" && defaults.rel) return " (default true)";
  return "";
}

// The result is a fresh one, so options parsed before the error are dropped. An empty `line` gives
// the usage text alone, as help needs.
ParsedCommandLine Fail(std::string_view program, std::string line) {
  ParsedCommandLine result;
  if (!line.empty()) line += "\n";
  result.diagnostic = line + Usage(program);
  return result;
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const FlagDef& flag : kFlags) {
    text += "  -" + std::string(flag.name);
    if (flag.kind == FlagKind::kText) text += " string";
    text += "\n    \t" + std::string(flag.help) + DefaultNote(flag.name) + "\n";
  }
  return text;
}

ParsedCommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args) {
  ParsedCommandLine result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag; a lone "-" included
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(program, "bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // Only the first "=" splits, so "-out=a=b" stores "a=b". "-out=" yields an empty value that is
    // present, and so doesn't consume the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const FlagDef* flag = FindFlag(name);
    if (flag == nullptr) {
      // Checked after the table lookup, so a flag defined under either name would take precedence
      // over help.
      if (name == "help" || name == "h") return Fail(program, "");
      return Fail(program, "flag provided but not defined: -" + std::string(name));
    }
    if (flag->kind == FlagKind::kBool) {
      // A boolean never takes the next argument: in "-dep false" the flag becomes true, and
      // "false" then ends the parsing as a non-flag.
      if (!value.has_value()) {
        Assign(result.options, name, true);
        continue;
      }
      std::optional<bool> parsed = ParseBool(*value);
      if (!parsed.has_value()) {
        return Fail(program, "invalid boolean value " + quorutils::Quote(*value) + " for -" +
                                 std::string(name) + ": parse error");
      }
      Assign(result.options, name, *parsed);
      continue;
    }
    if (!value.has_value()) {
      if (i + 1 >= args.size()) {
        return Fail(program, "flag needs an argument: -" + std::string(name));
      }
      // The next argument is taken whatever it looks like, so "-out -dep" sets the output
      // directory to "-dep". Advancing `i` keeps it from being parsed again.
      value = args[++i];
    }
    Assign(result.options, name, std::move(*value));
  }
  result.ok = true;
  return result;
}

}  // namespace orbelgen
