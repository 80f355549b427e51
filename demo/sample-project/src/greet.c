/*
 * Formats the greeting with snprintf, which cuts a long name to fit.
 */
#include "greet.h"

#include <stdio.h>

void greet(const char *name, char *out, size_t size) {
  snprintf(out, size, "Hello, %s!", name);
}
