/* A host's logging library, loaded before the module with RTLD_GLOBAL. Its
   `err` carries no symbol version, as a plain host library's would. */
#include <stdarg.h>
#include <stdio.h>
#include <tavro/kov.h>

void err(int32_t level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  printf("line from module: [%d] ", level);
  vprintf(format, args);
  printf("\n");
  fflush(stdout);
  va_end(args);
}
