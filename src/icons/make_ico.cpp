// Writes the program's icon file (the artwork at 16, 32, 48 and 256 pixels).
#include <cstdio>

#include "icons/appicon_art.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "uso: %s FICHERO.ico\n", argv[0]);
    return 2;
  }
  auto ico = talvo::icons::appIco();
  FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(ico.data(), 1, ico.size(), f) != ico.size()) {
    std::perror(argv[1]);
    return 1;
  }
  std::fclose(f);
  return 0;
}
