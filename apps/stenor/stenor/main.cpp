// The agent's entry point: parses the command line and dispatches it.
#include <cstdio>

int main() {
  std::fputs("stenor: the command line is not built yet\n", stderr);
  return 1;
}
