// The planner's steps, shared by MakePlan and by the typed reads and writes
// of a Line: a point placed in PLC memory with the driver's own addresses,
// and placed points cut into reads.
#pragma once

#include <tavro/host.hpp>

#include <functional>
#include <optional>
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

// Where a single operand's descriptor comes from: the driver, or the memory map.
using SingleCheck = std::function<Result<AddressDescriptor>(const std::string& text, int32_t kind)>;

// Checks the point with `single` and finds its bytes on `model`.
Result<PlacedPoint> Place(Model model, const SingleCheck& single, const Point& point);
// The same with the driver on `instance`.
Result<PlacedPoint> Place(Instance& instance, const Point& point);

// Checks and places every point with the driver on `instance`, then plans.
Result<Plan> PlanWith(Instance& instance, const std::vector<Point>& points, const PlanOptions& options);

// Plans placed points (same order as `points`); blocks are checked with the
// driver on `instance`, or not at all without one (nullptr: the points were
// placed from the memory map, and the blocks are cut from the same map).
Result<Plan> PlanPlaced(Instance* instance, Model model, const std::vector<Point>& points,
                        const std::vector<PlacedPoint>& placed, const PlanOptions& options);

// The plan worked out from the memory map alone, without a driver instance;
// nothing when an operand is not of the map's plain forms (see
// TableDescriptor), and the driver must check it.
std::optional<Result<Plan>> PlanFromTable(const std::vector<Point>& points, Model model, const PlanOptions& options);

}  // namespace tavro::host
