/*
 * Parses the plugin's boolean options and serves the ones that print build information.
 * ParseCommandLine matches each argument against a table that ties option names to CommandLine
 * members, and it either fills the options or sets an exit status after writing the usage text.
 * RunBuildInfoMode then works on the parsed options and reads the embedded build document.
 */
#include "sdk/backend/command_line.h"

#include "base/error.h"
#include "base/format.h"
#include "sdk/backend/build_info.h"

namespace kv::sdk::backend {

namespace {

// A new option needs a bool in CommandLine and a row in kOptions; usage text and parsing both
// follow the table.
struct Option {
  const char* name;
  const char* help;
  bool CommandLine::*field;
};

// Sorted by name, as the usage text lists them.
constexpr Option kOptions[] = {
    {"buildinfo", "print build info and exit", &CommandLine::buildinfo},
    {"standalone", "should this run standalone", &CommandLine::standalone},
    {"version", "print version and exit", &CommandLine::version},
};

// Takes these exact spellings only, so "yes" or "tRUE" gives nullopt.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string UsageText(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Option& o : kOptions) {
    out += "  -" + std::string(o.name) + "\n    \t" + o.help + "\n";
  }
  return out;
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args, std::string_view program, std::ostream& err) {
  ParsedCommandLine parsed;
  // Options read before the error stay set in the result, so callers must look at exit_status
  // first.
  auto fail = [&](const std::string& message) {
    err << message << "\n" << UsageText(program);
    parsed.exit_status = 2;
    return parsed;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" also counts as an argument, not as an option.
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      // Steps over the "--" itself: "-version -- x" leaves just "x" in rest.
      ++i;
      break;
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + std::string(a));
    std::string_view name = body;
    std::optional<std::string_view> value;
    // A value is taken only after '=': "-version false" turns version on and leaves "false" in
    // rest.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      err << UsageText(program);
      parsed.exit_status = 0;
      return parsed;
    }
    const Option* opt = nullptr;
    for (const Option& o : kOptions) {
      if (name == o.name) opt = &o;
    }
    if (!opt) return fail("flag provided but not defined: -" + std::string(name));
    bool on = true;
    if (value) {
      auto b = parseBool(*value);
      if (!b) {
        return fail("invalid boolean value " + base::Quote(*value) + " for -" + std::string(name) + ": parse error");
      }
      on = *b;
    }
    // When an option is repeated, the last one wins.
    parsed.options.*(opt->field) = on;
  }
  parsed.options.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parsed;
}

std::optional<int> RunBuildInfoMode(const CommandLine& options, std::ostream& out, std::ostream& err) {
  // "-version=false" counts as not asked for.
  if (!options.buildinfo && !options.version) return std::nullopt;
  auto info = GetBuildInfo();
  if (!info) {
    err << Error::Wrap("get build info", info.error()).Message() << "\n";
    return 1;
  }
  // The version wins when both are asked for.
  out << (options.version ? info->Version : info->JSON()) << "\n";
  out.flush();
  return 0;
}

}  // namespace kv::sdk::backend
