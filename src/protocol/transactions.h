// The read and write transactions behind the four data commands.
#pragma once

#include <tavro/kov.h>

#include <cstdint>

namespace tavro::protocol {

// Command codes as the transactions take them.
constexpr int32_t kSingleRead = KOV_SINGLE_READ;
constexpr int32_t kSingleWrite = KOV_SINGLE_WRITE;

// One read transaction; any command other than kSingleRead is a block read.
// Returns 0, 1 (no open port, refused request) or 2 (all attempts failed).
int32_t DoRead(KovRequest& request, int32_t command);

// Moves the data of a response telegram into the value buffer. Returns 1
// (logged) when the announced data length is wrong; nothing is stored then.
int32_t StoreData(KovRequest& request, const uint8_t* telegram, int32_t command);

// One write transaction; any command other than kSingleWrite is a block write.
int32_t DoWrite(KovRequest& request, int32_t command);

}  // namespace tavro::protocol
