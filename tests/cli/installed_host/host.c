/* A minimal host: provides err, loads the module named at build time (or on
 * the command line), and asks it for its description. */
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <tavro/kov.h>

void err(int32_t level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  printf("[%d] ", (int)level);
  vprintf(format, args);
  printf("\n");
  va_end(args);
}

int main(int argc, char **argv) {
#ifdef TAVRO_MODULE_PATH
  const char *path = TAVRO_MODULE_PATH;
#else
  const char *path = NULL;
#endif
  if (argc > 1) path = argv[1];
  if (path == NULL) {
    fprintf(stderr, "no module path\n");
    return 2;
  }
  void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  KovMainFunction kov_main = (KovMainFunction)dlsym(module, "KovMain");
  if (kov_main == NULL) {
    fprintf(stderr, "no KovMain\n");
    return 1;
  }
  DriverInfo info;
  memset(&info, 0, sizeof info);
  KovRequest request = {NULL, KOV_GET_KOV_INFO, 1, 0, &info};
  const int32_t result = kov_main(&request);
  printf("module %s\nresult %d\ndescription %s\ninstance size %d\ndefault %u baud\n", path, (int)result,
         info.description != NULL ? info.description : "(none)", (int)info.instance_size,
         (unsigned)info.default_settings.baud);
  dlclose(module);
  return result == KOV_RESULT_OK && info.instance_size == KOV_INSTANCE_SIZE ? 0 : 1;
}
