#include <cstdio>

int RunDecodeCommand(int, char**) {
  std::fprintf(stderr, "ordalis-tool: decode is not available yet\n");
  return 2;
}
