// What the module allocates while it checks operand addresses: nothing,
// except the heap copy of a refused text that needs upper-casing and does not
// fit its fixed buffer. This executable is its own host: its `err` keeps the
// last line in a fixed buffer and allocates nothing, so every allocation
// counted during a command is the module's.
#include <gtest/gtest.h>
#include <tavro/kov.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/addressing/allocations.h"
#include <tavro/host.hpp>

namespace {

char g_last_line[120000];
int g_lines = 0;

}  // namespace

extern "C" void err(int32_t, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_last_line, sizeof g_last_line, format, args);
  va_end(args);
  ++g_lines;
}

namespace {

const tavro::host::Module& Module() {
  static std::string error;
  static const tavro::host::Module module = tavro::host::Module::Load(TAVRO_MODULE_PATH, &error);
  if (!module.loaded()) ADD_FAILURE() << "cannot load " << TAVRO_MODULE_PATH << ": " << error;
  return module;
}

struct Check {
  int32_t result;
  unsigned allocations;
  std::string line;  // the last line logged, if any
};

// With `refuse_first`, the first allocation of the call fails.
Check RunCheck(int32_t command, const std::string& text, uint8_t model, bool refuse_first = false) {
  alignas(16) unsigned char block[KOV_INSTANCE_SIZE] = {};
  auto* instance = reinterpret_cast<DriverInstance*>(block);
  instance->model = model;
  ParseRequest params{text.c_str(), 0, 0, 1, {}};
  KovRequest request{instance, command, 1, 0, &params};
  g_lines = 0;
  g_last_line[0] = '\0';
  const auto& module = Module();
  if (!module.loaded()) return {-1, 0, {}};
  CountAllocations(1);
  if (refuse_first) RefuseNextAllocation();
  const int32_t result = module.Call(request);
  const unsigned allocations = CountedAllocations();
  CountAllocations(0);
  return {result, allocations, g_lines > 0 ? std::string(g_last_line) : std::string()};
}

std::string Quoted(const std::string& text) { return "TAVRO> Parse() wrong length address string '" + text + "'"; }

std::string UpperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

class ModuleAllocations : public testing::Test {
 protected:
  void SetUp() override {
    if (!AllocationsCounted())
      GTEST_SKIP() << "the sanitizer owns the allocator: allocations are counted in the plain build";
  }
};

TEST_F(ModuleAllocations, OnlyALongRefusedTextToUpperCaseTakesAHeapCopy) {
  struct Row {
    std::string text;
    uint8_t model;
    int32_t result;
    unsigned allocations;
  };
  const Row rows[] = {
      {"mw12", KOV_MODEL_PS32, KOV_RESULT_OK, 0},
      {"ib0.8", KOV_MODEL_PS306_PS316, KOV_RESULT_OK, 0},
      {"mb2172.8", KOV_MODEL_PS306_PS316, KOV_RESULT_OK, 0},
      {"q64.0", KOV_MODEL_PS32, KOV_RESULT_REFUSED, 0},
      {"mx12", KOV_MODEL_PS32, KOV_RESULT_REFUSED, 0},
      {"m12", KOV_MODEL_PS32, KOV_RESULT_REFUSED, 0},
      {"mw", KOV_MODEL_PS32, KOV_RESULT_REFUSED, 0},
      {std::string(4095, 'm'), KOV_MODEL_PS32, KOV_RESULT_REFUSED, 0},
      {std::string(100000, 'M'), KOV_MODEL_PS32, KOV_RESULT_REFUSED, 0},
      {std::string(4096, 'm'), KOV_MODEL_PS32, KOV_RESULT_REFUSED, 1},
      {std::string(10000, 'm'), KOV_MODEL_PS306_PS316, KOV_RESULT_REFUSED, 1},
  };
  for (const int32_t command : {KOV_SINGLE_ADDRESS_PARSER, KOV_BLOCK_ADDRESS_PARSER}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::to_string(command) + " " + row.text.substr(0, 12) + " (" + std::to_string(row.text.size()) +
                   " characters)");
      const Check check = RunCheck(command, row.text, row.model);
      EXPECT_EQ(check.result, row.result);
      EXPECT_EQ(check.allocations, row.allocations);
      if (row.text.size() > 8) {
        EXPECT_EQ(check.line, Quoted(UpperCase(row.text)));
      }
    }
  }
}

// When the heap copy cannot be had, the text is quoted as far as the fixed
// buffer holds it, and the refusal is the same.
TEST_F(ModuleAllocations, WithoutMemoryTheLongTextIsQuotedCut) {
  const Check check = RunCheck(KOV_SINGLE_ADDRESS_PARSER, std::string(10000, 'm'), KOV_MODEL_PS32, true);
  EXPECT_EQ(check.result, KOV_RESULT_REFUSED);
  EXPECT_EQ(check.allocations, 1u);
  EXPECT_EQ(check.line, Quoted(std::string(4095, 'M')));
}

}  // namespace
