/*
 * Prints a greeting for the first argument, or for "world" without one.
 */
#include <stdio.h>

#include "greet.h"

int main(int argc, char **argv) {
  char line[256];
  greet(argc > 1 ? argv[1] : "world", line, sizeof line);
  puts(line);
  return 0;
}
