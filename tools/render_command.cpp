#include <cstdio>

int RunRenderCommand(int, char**) {
  std::fprintf(stderr, "ordalis-tool: render is not available yet\n");
  return 2;
}
