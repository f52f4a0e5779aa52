/*
 * Turns the command line into Options and prints the help text. Options come first; the first word
 * that is not one starts the commands, and everything from there on is passed unchanged to
 * ParseInvocations. Checks that involve several options wait until all have been read, so their
 * order does not matter. Errors are returned, not printed.
 */
#include "hostsim/options.h"

#include <charconv>

namespace hostsim {

namespace {

// Splits at the first '=', so "A=b=c" stores "b=c" under A. The value may be empty but the name
// may not, and a repeated name keeps the last value.
kv::Status keyValue(const std::string& flag, const std::string& text, std::map<std::string, std::string>* into) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return kv::Fail(flag + " wants NAME=VALUE, got \"" + text + "\"");
  (*into)[text.substr(0, eq)] = text.substr(eq + 1);
  return {};
}

// Accepts only text that is a number from end to end, so "30s" and "" fail. A number too large for
// T fails as well.
template <typename T>
bool parseNumber(const std::string& s, T* out) {
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

kv::Result<Options> ParseArgs(const std::vector<std::string>& args, const CommandRegistry& registry) {
  Options o;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves `i` past it, so the loop does not see it again. It is
    // taken whatever it looks like: after --plugin, the word "--mtls" would be the path. `a` still
    // refers to the option itself.
    auto value = [&]() -> kv::Result<std::string> {
      if (i + 1 >= args.size()) return kv::Fail(a + " needs a value");
      return args[++i];
    };
    // Once a command word has been seen, later words belong to the commands even if they start
    // with '-'. An empty argument also counts as a word, which keeps `a[0]` from being read on an
    // empty string.
    if (!words.empty() || a.empty() || a[0] != '-') {
      words.push_back(a);
      continue;
    }
    if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--mtls") {
      o.mtls = true;
    } else if (a == "--no-logs") {
      o.show_logs = false;
    } else if (a == "--plugin" || a == "--versions" || a == "--socket-dir" || a == "--multiplex" || a == "--env" ||
               a == "--header" || a == "--config" || a == "--org-id" || a == "--timeout" || a == "--frames-dir" ||
               a == "--datasource" || a == "--secret") {
      // Every option in this group takes exactly one value, fetched once here; of the tests below,
      // only the one for the current option applies.
      auto v = value();
      if (!v) return kv::Fail(v.error());
      if (a == "--plugin") o.plugin_path = *v;
      if (a == "--versions") o.versions = *v;
      if (a == "--socket-dir") o.socket_dir = *v;
      if (a == "--frames-dir") o.frames_dir = *v;
      if (a == "--datasource") o.datasource_path = *v;
      // Stores the name of the environment variable, not the secret: "key=VAR" maps key to "VAR",
      // and nothing is looked up while parsing.
      if (a == "--secret") {
        if (auto st = keyValue(a, *v, &o.secret_env); !st) return kv::Fail(st.error());
      }
      // Shares the map that --env fills, so if both set this variable the later one on the command
      // line wins.
      if (a == "--multiplex") o.env["PLUGIN_MULTIPLEX_GRPC"] = *v;
      if (a == "--env") {
        if (auto st = keyValue(a, *v, &o.env); !st) return kv::Fail(st.error());
      }
      if (a == "--header") {
        if (auto st = keyValue(a, *v, &o.headers); !st) return kv::Fail(st.error());
      }
      if (a == "--config") {
        if (auto st = keyValue(a, *v, &o.config); !st) return kv::Fail(st.error());
      }
      if (a == "--org-id" && !parseNumber(*v, &o.org_id)) return kv::Fail("--org-id wants a number");
      // The number is parsed before it is compared, so the range test never looks at a failed
      // parse; 0 and negative values are refused.
      if (a == "--timeout" && (!parseNumber(*v, &o.timeout_seconds) || o.timeout_seconds < 1)) {
        return kv::Fail("--timeout wants a positive number of seconds");
      }
    } else {
      return kv::Fail("unknown option " + a + " (see --help)");
    }
  }
  // Help returns before the remaining checks, so it works without any command. A bad option
  // elsewhere on the line has still failed by now.
  if (o.help) return o;
  // Tested after the loop so that --secret may come before --datasource.
  if (!o.secret_env.empty() && o.datasource_path.empty()) return kv::Fail("--secret needs --datasource");
  auto inv = ParseInvocations(registry, words);
  if (!inv) return kv::Fail(inv.error());
  o.invocations = std::move(*inv);
  return o;
}

std::string Usage(const CommandRegistry& registry) {
  std::string u =
      "usage: hostsim [OPTIONS] COMMAND [ARGS] [COMMAND [ARGS]...]\n"
      "\n"
      "Launches the plugin the way Korvane does (magic cookie, protocol versions,\n"
      "a private socket directory, optionally mutual TLS), checks its handshake\n"
      "line, connects to its Unix socket, relays its output, runs the commands in\n"
      "order and shuts it down. Exits non-zero with a message on any failure,\n"
      "including a plugin that does not exit cleanly or leaves its socket behind.\n"
      "\n"
      "Options:\n"
      "  --plugin PATH        plugin executable (default dist/korvane-azure-monitor-datasource)\n"
      "  --versions LIST      PLUGIN_PROTOCOL_VERSIONS offered by the host (default 2)\n"
      "  --mtls               set PLUGIN_CLIENT_CERT with a fresh host certificate and\n"
      "                       connect with mutual TLS\n"
      "  --multiplex VALUE    set PLUGIN_MULTIPLEX_GRPC; a true value (1, t, true, ...)\n"
      "                       makes hostsim speak the stream multiplexer over the socket\n"
      "  --socket-dir DIR     PLUGIN_UNIX_SOCKET_DIR (default: a fresh temporary directory)\n"
      "  --env NAME=VALUE     extra environment variable for the plugin (repeatable)\n"
      "  --header NAME=VALUE  request header sent with each call (repeatable)\n"
      "  --config KEY=VALUE   host configuration entry sent with each call (repeatable)\n"
      "  --org-id N           organisation ID of the calls (default 1)\n"
      "  --timeout SECONDS    deadline of each call (default 30)\n"
      "  --frames-dir DIR     save each Arrow frame that query-data receives as\n"
      "                       DIR/<refId>-<n>.arrow\n"
      "  --datasource FILE    datasource settings sent with every call: a JSON object\n"
      "                       {\"id\", \"uid\", \"name\", \"jsonData\": {...},\n"
      "                       \"decryptedSecureJsonData\": {...}}; a query file's own\n"
      "                       \"datasource\" wins for its call\n"
      "  --secret NAME=VAR    secure setting NAME of --datasource read from the\n"
      "                       environment variable VAR (repeatable), so that real\n"
      "                       credentials never have to be written to a file\n"
      "  --no-logs            do not print the plugin's log lines\n"
      "  -h, --help           this text\n"
      "\n"
      "Commands:\n";
  // The registry is a map sorted by name, so commands are listed alphabetically, whatever order
  // they were added in.
  for (const auto& [name, cmd] : registry.all()) {
    std::string head = "  " + name;
    for (const auto& a : cmd.arg_names) head += " " + a;
    // Pads the name and its arguments to 22 characters so the help texts line up: a head of 14
    // gets eight spaces. One of 22 or more gets two, so that it never runs into its help text.
    if (head.size() < 22) head.resize(22, ' ');
    else head += "  ";
    u += head + cmd.help + "\n";
  }
  u +=
      "\n"
      "Output: the handshake line, the plugin's log lines prefixed \"[plugin log]\",\n"
      "its stdio stream prefixed \"[plugin stdout]\"/\"[plugin stderr]\", then each\n"
      "command's result.\n"
      "\n"
      "Against a real Azure subscription (nothing is written to disk):\n"
      "  export AZURE_CLIENT_SECRET=...   # the app registration's secret\n"
      "  hostsim --datasource my-datasource.json --secret azureClientSecret=AZURE_CLIENT_SECRET \\\n"
      "          check-health query-data my-query.json\n"
      "where my-datasource.json holds {\"jsonData\": {\"azureCredentials\": {\"authType\":\n"
      "\"clientsecret\", \"azureCloud\": \"AzureCloud\", \"tenantId\": \"...\", \"clientId\":\n"
      "\"...\"}, \"subscriptionId\": \"...\"}} and my-query.json the queries (see\n"
      "examples/ for both).\n";
  return u;
}

}  // namespace hostsim
