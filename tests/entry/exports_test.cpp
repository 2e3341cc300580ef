// The module's dynamic symbol table offers KovMain and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "testsupport/module_fixture.h"

namespace {

// Defined dynamic symbols of `path`, as nm lists them ("name type").
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> symbols;
  const std::string command = std::string(TAVRO_NM) + " -D --defined-only --format=posix " + path;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char name[256];
    char type = 0;
    if (std::sscanf(line, "%255s %c", name, &type) == 2) symbols.insert(std::string(name) + " " + type);
  }
  pclose(pipe);
  return symbols;
}

TEST(ModuleExports, OnlyKovMainIsExported) {
  // "PALVEX A" is the version node the module defines for its host interface:
  // an absolute marker, not code or data anyone can call.
  EXPECT_EQ(DefinedDynamicSymbols(TAVRO_MODULE_PATH), (std::set<std::string>{"KovMain@@PALVEX T", "PALVEX A"}));
}

TEST(ModuleExports, ErrIsImportedInVersionPalvex) {
  const std::string command = std::string(TAVRO_NM) + " -D --undefined-only " + TAVRO_MODULE_PATH;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string all;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) all += line;
  pclose(pipe);
  EXPECT_NE(all.find(" err@PALVEX\n"), std::string::npos) << all;
}

}  // namespace
