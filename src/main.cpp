#include <cstdio>

// The serving layer is wired in by the runtime; until then the executable
// refuses to start rather than pretend to serve.
int main() {
  std::fputs("korvane-azure-monitor-datasource: serving is not built yet\n", stderr);
  return 1;
}
