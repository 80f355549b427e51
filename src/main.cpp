/*
 * Passes the arguments to velkor::main::main and returns its result as exit status.
 */
#include "velkor/app/main.hpp"

int main(int argc, char** argv) {
  return velkor::main::main(argc, argv);
}
