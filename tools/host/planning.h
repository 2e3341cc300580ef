// The planner's steps, shared by MakePlan and by the typed reads and writes
// of a Line: a point placed in PLC memory with the driver's own addresses,
// and placed points cut into reads.
#pragma once

#include <tavro/host.hpp>

#include <string>
#include <vector>

#include "host/instance.h"

namespace tavro::host {

// One operand of a point: the point itself, or one of the two words of a
// 32-bit point.
struct PlacedPart {
  std::string operand;  // as the driver is given it for a single read
  char area = 'M';
  uint16_t first_byte = 0;  // the byte, or the word's even byte
  int length = 1;           // 1 for bits and bytes, 2 for words
  int bit = -1;
};

struct PlacedPoint {
  std::vector<PlacedPart> parts;  // one, or two for 32-bit types
  // Both words of a 32-bit point lie side by side in memory (not across the
  // memory gap), so one block can carry them.
  bool adjacent = false;
};

// The driver's data-point kind for a single read or write of the type.
int32_t KindFor(Type type);

// What a descriptor the driver gave holds: a word, a byte or a bit.
Form FormOf(const AddressDescriptor& descriptor);

// Checks the point with the driver on `instance` and finds its bytes.
Result<PlacedPoint> Place(Instance& instance, const Point& point);

// Plans placed points (same order as `points`); blocks are checked with the
// driver on `instance`.
// Checks and places every point with the driver on `instance`, then plans.
Result<Plan> PlanWith(Instance& instance, const std::vector<Point>& points, const PlanOptions& options);

Result<Plan> PlanPlaced(Instance& instance, const std::vector<Point>& points, const std::vector<PlacedPoint>& placed,
                        const PlanOptions& options);

}  // namespace tavro::host
