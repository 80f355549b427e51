#ifndef GREET_H
#define GREET_H

#include <stddef.h>

/* Writes "Hello, <name>!" into out (at most size bytes, always terminated). */
void greet(const char *name, char *out, size_t size);

#endif
