#ifdef VELKOR_HAVE_MAIN
#include "velkor/app/main.hpp"

int main(int argc, char** argv) { return velkor::main::main(argc, argv); }
#else
#include <cstdio>

int main() {
  std::fputs("velkor: the application shell is not built yet\n", stderr);
  return 1;
}
#endif
