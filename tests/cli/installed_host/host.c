/* host.c: a complete host of the tavro module. It loads the module, starts
 * instance 1 on the serial port named on the command line and reads the
 * marker word MW12 once. The PLC model comes from the file TAVRO01.INT in
 * the current folder: a line "#01 = 6" for a PS306/PS316, "#01 = 2" (or no
 * file) for a PS32. TAVRO_MODULE_PATH, the installed module, comes from
 * pkg-config --cflags tavro or from CMake's tavro::tavro. */
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tavro/kov.h>

/* Every line the module logs comes through here. */
void err(int32_t level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  printf("[%d] ", (int)level);
  vprintf(format, args);
  printf("\n");
  va_end(args);
}

static KovMainFunction kov_main;

static int32_t command(DriverInstance *instance, int32_t code, void *params) {
  KovRequest request = {instance, code, 1 /* the instance number: TAVRO01.INT */, 0, params};
  return kov_main(&request);
}

int main(int argc, char **argv) {
  if (argc != 2 || strlen(argv[1]) >= KOV_PORT_NAME_SIZE) {
    fprintf(stderr, "usage: %s PORT (at most 11 characters, e.g. ttyUSB0 or pts/3 under /dev)\n", argv[0]);
    return 2;
  }
  void *module = dlopen(TAVRO_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  kov_main = (KovMainFunction)dlsym(module, "KovMain");
  if (kov_main == NULL) {
    fprintf(stderr, "%s has no KovMain\n", TAVRO_MODULE_PATH);
    return 1;
  }
  printf("module %s\n", TAVRO_MODULE_PATH);
  DriverInfo info;
  command(NULL, KOV_GET_KOV_INFO, &info);
  printf("description %s\n", info.description);

  /* The instance block is the host's memory, kept from ColdStart to EndKov. */
  DriverInstance *instance = calloc(1, KOV_INSTANCE_SIZE);
  ColdStartParams start = {{0}, 1, 100 /* 1 s per attempt, in 10 ms */, {9600, 8, 2, 0} /* 9600 8N2 */};
  strcpy(start.port_name, argv[1]);
  int32_t result = command(instance, KOV_COLD_START, &start);
  if (result == KOV_RESULT_OK) {
    ParseRequest parse = {"MW12", 0, 0 /* a word */, 1, {0}};
    result = command(instance, KOV_SINGLE_ADDRESS_PARSER, &parse);
    if (result == KOV_RESULT_OK) {
      uint16_t value[2] = {0, 0}; /* a single read fills the value word: value[1], at byte offset 2 */
      IoRequest read = {"MW12", 0, parse.descriptor, 0, 1, 0, value};
      result = command(instance, KOV_SINGLE_READ, &read);
      if (result == KOV_RESULT_OK) printf("MW12 = %u (0x%04X)\n", value[1], value[1]);
    }
    command(instance, KOV_END_KOV, NULL);
  }
  printf("result %d\n", (int)result);
  free(instance);
  dlclose(module);
  return result == KOV_RESULT_OK ? 0 : 1;
}
