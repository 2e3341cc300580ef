// The driver module loaded once per test process with the host library's
// loader, exactly as a host loads it, and small helpers to build requests.
#pragma once

#include <gtest/gtest.h>
#include <tavro/host.hpp>
#include <tavro/kov.h>

#include <string>
#include <vector>

#include "host/host_log.h"

namespace tavro::test {

// The loaded libtavro.so; fails the test when it cannot be loaded.
const host::Module& LoadedModule();

// Calls KovMain of the loaded module.
int32_t Kov(int32_t command, DriverInstance* instance, void* params, int32_t number = 1);

// An instance block as a host allocates it: KOV_INSTANCE_SIZE bytes filled
// with a pattern, so that nothing relies on zeroed memory.
struct InstanceBlock {
  alignas(16) unsigned char bytes[KOV_INSTANCE_SIZE];
  InstanceBlock();
  DriverInstance* get() { return reinterpret_cast<DriverInstance*>(bytes); }
  DriverInstance* operator->() { return get(); }
};

using host::LogCapture;
using host::LogLine;

}  // namespace tavro::test
