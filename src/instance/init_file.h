// The PLC-model initialisation file: each instance learns the model of its
// PLC from "TAVRO<n>.INT" (or the shared "TAVRO.INT") in the current
// directory. One entry per line: "#<instance> = <type>", type 2 for a PS32,
// 6 for a PS306 or PS316.
#pragma once

#include <tavro/kov.h>

#include <cstddef>
#include <cstdio>

namespace tavro::instance {

// The longest name: "TAVRO", ten digits, ".INT" and the terminator.
inline constexpr std::size_t kInitFileNameSize = 20;

// Tries "<base><n, two digits at least>.INT", "<base><n>.INT" and
// "<base>.INT" in this order and returns the first that opens and can be
// read, leaving its name in `name`; nullptr when none can.
std::FILE* OpenInitFile(const char* base, char (&name)[kInitFileNameSize], uint32_t number);

// Sets `model` of the request's instance from its initialisation file, PS32
// when no line names the instance. Logs every outcome; never fails.
void ReadInitFile(const KovRequest& request);

}  // namespace tavro::instance
