/* Link-time stand-in for the host's logging function. It is never loaded:
   linking against it makes the module's reference read err@PALVEX. Its
   soname is the module's own, so the version requirement is met by the
   module's own PALVEX definition and no extra file is needed at run time. */
#include <tavro/kov.h>

void err(int32_t level, const char *format, ...) {
  (void)level;
  (void)format;
}
