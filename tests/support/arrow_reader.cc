/*
 * Writes the blob to a temporary file, runs a Node.js script on it and parses the JSON the script
 * prints. A second temporary file takes the script's error output, which is read only when the
 * command fails. Both files are removed on return, and problems come back as error results.
 */
#include "tests/support/arrow_reader.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv::test {
namespace {

// A temporary file removed when the object goes away.
class TempFile {
 public:
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/kv-arrow-XXXXXX";
    // mkstemp creates the file and puts its final name into the template. Only the name is needed,
    // so the descriptor is closed at once. On failure the path stays empty, which the destructor
    // and the caller both check.
    int fd = mkstemp(tmpl.data());
    if (fd >= 0) {
      close(fd);
      path_ = tmpl;
    }
  }
  ~TempFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

kv::Result<nlohmann::json> ReadArrowIndependently(std::string_view blob) {
  const std::filesystem::path dir = std::filesystem::path(KV_SOURCE_DIR) / "tests" / "arrow";
  if (!std::filesystem::exists(dir / "node_modules" / "apache-arrow")) {
    return Fail("the independent Arrow reader is not installed: run scripts/install-deps (npm ci in tests/arrow)");
  }
  TempFile input, errors;
  if (input.path().empty() || errors.path().empty()) return Fail("can not create a temporary file");
  {
    // The block around this stream closes it, and so flushes it, before node opens the file.
    std::ofstream out(input.path(), std::ios::binary);
    out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!out) return Fail("can not write " + input.path());
  }
  // Errors go to their own file so that they can not mix with the JSON on the pipe.
  const std::string cmd = "node '" + (dir / "read.mjs").string() + "' '" + input.path() + "' 2>'" + errors.path() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return Fail("can not start node");
  std::string output;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // The pipe is read to its end first, so the script can not block on a full pipe while pclose
  // waits for it.
  const int status = pclose(pipe);
  if (status != 0) {
    return Fail("independent Arrow reader failed (status " + std::to_string(WEXITSTATUS(status)) +
                "): " + slurp(errors.path()));
  }
  try {
    return nlohmann::json::parse(output);
  } catch (const std::exception& e) {
    return Fail(std::string("independent Arrow reader printed no JSON: ") + e.what());
  }
}

std::string ArrowMetadata(const nlohmann::json& list, std::string_view key) {
  for (const auto& entry : list) {
    // The shape is checked before the elements are used, so malformed entries are skipped. With a
    // repeated key the first string value wins.
    if (entry.is_array() && entry.size() == 2 && entry[0] == key && entry[1].is_string()) {
      return entry[1].get<std::string>();
    }
  }
  return "(absent)";
}

}  // namespace kv::test
