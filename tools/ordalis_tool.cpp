// ordalis-tool: inspect journal blobs and captured OFD traffic, regenerate documents.
#include <cstdio>
#include <cstring>

int RunDecodeCommand(int argc, char** argv);  // decode_command.cpp
int RunRenderCommand(int argc, char** argv);  // render_command.cpp

namespace {
void Usage() {
  std::fprintf(stderr,
               "usage: ordalis-tool decode [--type NAME] [--frame] [--reencode] [FILE]\n"
               "       ordalis-tool render KIND --in FILE --out PNG [--width N] [--copy]\n"
               "                           [--context JSON] [--report-type N]\n");
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 2;
  }
  // The command's own arguments start after the command name.
  if (std::strcmp(argv[1], "decode") == 0) return RunDecodeCommand(argc - 2, argv + 2);
  if (std::strcmp(argv[1], "render") == 0) return RunRenderCommand(argc - 2, argv + 2);
  Usage();
  return 2;
}
