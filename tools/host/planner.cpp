// The poll planner. Within each stretch of memory (an area, split at the
// PS306/PS316 memory gap) the byte ranges the points need are cut into reads
// of at most 64 bytes so that the round's line time under the cost model is
// the least: a dynamic programme over the ranges sorted by address, where a
// read of the ranges i..j costs (13 + span) characters plus the turnaround.
// Reading a gap along is thereby chosen exactly when the gap's characters
// cost no more than the 13 characters and the turnaround of another telegram.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>

#include "host/memory_map.h"
#include "host/planning.h"
#include "host/values.h"
#include "line/telegram.h"

namespace tavro::host {
namespace {

using std::chrono::microseconds;

// Characters on the line per read exchange besides its data bytes: the
// request telegram (8) and the response telegram's frame (5).
constexpr int kReadOverhead = static_cast<int>(line::kRequestLength + line::kDataOverhead);
static_assert(kReadOverhead == 13);

const char* FormName(Form form) {
  switch (form) {
    case Form::kBit:
      return "bit";
    case Form::kByte:
      return "byte";
    case Form::kWord:
      return "word";
  }
  return "?";
}

const char* FormExample(Form form) {
  switch (form) {
    case Form::kBit:
      return "M12.3";
    case Form::kByte:
      return "MB12.8";
    case Form::kWord:
      return "MW12";
  }
  return "?";
}

Error Internal(const std::string& what) {
  return Error{Reason::kSetup, "the planner and the driver disagree: " + what + " (a fault of this library)", {}};
}

// The bytes one point part or one 32-bit pair needs, with what they serve.
struct Piece {
  char area = 'M';
  uint16_t stretch_first = 0;
  uint16_t first = 0;
  uint16_t last = 0;
  std::vector<Served> serves;  // offsets from `first`
  bool single = false;         // one part alone: its own single read can serve it
  std::string single_operand;
};

// Pieces that share bytes: they are never split over two reads.
struct Atom {
  uint16_t first = 0;
  uint16_t last = 0;
  std::vector<const Piece*> pieces;
};

int AreaRank(char area) { return area == 'I' ? 0 : area == 'Q' ? 1 : 2; }

int64_t ReadNanos(const CostModel& cost, int data_bytes) {
  const int64_t characters = kReadOverhead + data_bytes;
  return characters * cost.bits_per_character * 1000000000 / std::max<uint32_t>(cost.baud, 1) +
         std::chrono::duration_cast<std::chrono::nanoseconds>(cost.turnaround).count();
}

std::vector<Piece> PiecesOf(const std::vector<PlacedPoint>& placed, Model model) {
  std::vector<Piece> pieces;
  for (size_t index = 0; index < placed.size(); ++index) {
    const PlacedPoint& point = placed[index];
    auto start = [&](const PlacedPart& part) {
      Piece piece;
      piece.area = part.area;
      piece.stretch_first = StretchOf(model, part.area, part.first_byte)->first_byte;
      piece.first = part.first_byte;
      piece.last = static_cast<uint16_t>(part.first_byte + part.length - 1);
      return piece;
    };
    if (point.adjacent) {
      Piece piece = start(point.parts[0]);
      piece.last = static_cast<uint16_t>(piece.first + 3);
      piece.serves = {Served{index, 0, 0, -1}, Served{index, 1, 2, -1}};
      pieces.push_back(std::move(piece));
      continue;
    }
    for (size_t part = 0; part < point.parts.size(); ++part) {
      Piece piece = start(point.parts[part]);
      piece.serves = {Served{index, static_cast<int>(part), 0, point.parts[part].bit}};
      piece.single = true;
      piece.single_operand = point.parts[part].operand;
      pieces.push_back(std::move(piece));
    }
  }
  return pieces;
}

// One read from atoms[i..j] of a stretch.
Result<PlannedRead> ReadOf(Instance* instance, Model model, const std::vector<Atom>& atoms, size_t i, size_t j) {
  PlannedRead read;
  read.area = atoms[i].pieces.front()->area;
  read.first_byte = atoms[i].first;
  read.last_byte = atoms[j].last;
  if (i == j && atoms[i].pieces.size() == 1 && atoms[i].pieces.front()->single) {
    const Piece& piece = *atoms[i].pieces.front();
    read.block = false;
    read.operand = piece.single_operand;
    read.count = 1;
    read.serves = piece.serves;
    return read;
  }
  read.block = true;
  read.count = read.last_byte - read.first_byte + 1;
  const auto stretch = StretchOf(model, read.area, read.first_byte);
  read.operand = ByteOperand(model, *stretch, read.first_byte);
  for (size_t a = i; a <= j; ++a) {
    for (const Piece* piece : atoms[a].pieces) {
      for (Served served : piece->serves) {
        served.offset += piece->first - read.first_byte;
        read.serves.push_back(served);
      }
    }
  }
  std::sort(read.serves.begin(), read.serves.end(), [](const Served& a, const Served& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.point < b.point;
  });
  if (instance == nullptr) return read;
  auto descriptor = instance->Block(read.operand, read.count);
  if (!descriptor)
    return Internal("block " + read.operand + " x " + std::to_string(read.count) + ": " + descriptor.error().message);
  if (descriptor->address != read.first_byte || FormOf(*descriptor) != Form::kByte) {
    return Internal("block " + read.operand + " starts at byte " + std::to_string(descriptor->address) + ", not at " +
                    std::to_string(read.first_byte));
  }
  return read;
}

// The line time of a read in units of 1 / baud nanoseconds: exact, so that a
// gap that costs just as much as another telegram ties, and the tie goes to
// the fewer reads whatever the sizes (nanoseconds rounded per read broke some
// ties one way and some the other).
int64_t ExactReadCost(const CostModel& cost, int data_bytes) {
  const int64_t characters = kReadOverhead + data_bytes;
  const int64_t turnaround_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(cost.turnaround).count();
  return characters * cost.bits_per_character * 1000000000 + turnaround_ns * std::max<uint32_t>(cost.baud, 1);
}

// The cheapest cut of one stretch's atoms into reads: (line time, reads).
std::vector<std::pair<size_t, size_t>> Cut(const std::vector<Atom>& atoms, const CostModel& cost, bool merge) {
  std::vector<std::pair<size_t, size_t>> groups;
  if (!merge) {
    for (size_t a = 0; a < atoms.size(); ++a) groups.emplace_back(a, a);
    return groups;
  }
  const size_t count = atoms.size();
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  // best[j]: cheapest cover of atoms[0..j-1]; from[j]: where its last read starts.
  std::vector<std::pair<int64_t, int64_t>> best(count + 1, {kNever, 0});
  std::vector<size_t> from(count + 1, 0);
  best[0] = {0, 0};
  for (size_t j = 1; j <= count; ++j) {
    for (size_t i = j; i-- > 0;) {
      const int span = atoms[j - 1].last - atoms[i].first + 1;
      if (span > KOV_BLOCK_MAX_BYTES) break;
      const std::pair<int64_t, int64_t> candidate{best[i].first + ExactReadCost(cost, span), best[i].second + 1};
      if (candidate < best[j]) {
        best[j] = candidate;
        from[j] = i;
      }
    }
  }
  for (size_t j = count; j > 0; j = from[j]) groups.emplace_back(from[j], j - 1);
  std::reverse(groups.begin(), groups.end());
  return groups;
}

}  // namespace

int32_t KindFor(Type type) { return type == Type::kBit ? KOV_KIND_DIGITAL : 0; }

Form FormOf(const AddressDescriptor& descriptor) {
  if (descriptor.width == 16) return Form::kWord;
  return descriptor.bit == -1 ? Form::kByte : Form::kBit;
}

Result<PlacedPoint> Place(Instance& instance, const Point& point) {
  return Place(
      instance.model(), [&](const std::string& text, int32_t kind) { return instance.Single(text, kind); }, point);
}

Result<PlacedPoint> Place(Model model, const SingleCheck& single, const Point& point) {
  // Checked with the kind of its own form first, so that a type that does not
  // fit gets a message of its own rather than the driver's kind refusal.
  const Type own = DefaultType(point.operand);
  auto descriptor = single(point.operand, KindFor(own));
  if (!descriptor) return descriptor.error();
  const Form form = FormOf(*descriptor);
  const Form needed = FormFor(point.type);
  const std::string text = Upper(point.operand);
  if (form != needed) {
    return Error{Reason::kTypeMismatch,
                 text + " is a " + FormName(form) + " operand; type " + TypeName(point.type) + " needs a " +
                     FormName(needed) + " operand such as " + FormExample(needed),
                 {}};
  }
  auto part_of = [&](const std::string& operand, const AddressDescriptor& d) -> Result<PlacedPart> {
    PlacedPart part;
    part.operand = operand;
    part.area = static_cast<char>(d.area & 0xFF);
    part.length = FormOf(d) == Form::kWord ? 2 : 1;
    part.first_byte = static_cast<uint16_t>(part.length == 2 ? 2 * d.address : d.address);
    part.bit = d.bit;
    const auto stretch = StretchOf(model, part.area, part.first_byte);
    if (!stretch || part.first_byte + part.length - 1 > stretch->last_byte) {
      return Internal(Upper(operand) + " lies at byte " + std::to_string(part.first_byte) +
                      ", outside the memory map of the " + ModelName(model));
    }
    return part;
  };
  PlacedPoint placed;
  auto first = part_of(point.operand, *descriptor);
  if (!first) return first.error();
  placed.parts.push_back(*first);
  if (!IsWide(point.type)) return placed;

  const auto stretch = StretchOf(model, first->area, first->first_byte);
  const std::string next =
      std::string(1, first->area) + "W" + std::to_string(WordNumber(*stretch, first->first_byte) + 1);
  auto next_descriptor = single(next, 0);
  if (!next_descriptor) {
    Error error = next_descriptor.error();
    error.message = text + " as " + TypeName(point.type) + " needs the next word " + next + " too: " + error.message;
    return error;
  }
  auto second = part_of(next, *next_descriptor);
  if (!second) return second.error();
  placed.parts.push_back(*second);
  placed.adjacent = second->first_byte == first->first_byte + 2;
  return placed;
}

Result<Plan> PlanPlaced(Instance* instance, Model model, const std::vector<Point>& points,
                        const std::vector<PlacedPoint>& placed, const PlanOptions& options) {
  Plan plan;
  plan.model = model;
  plan.cost = options.cost;
  plan.points = points;
  const std::vector<Piece> pieces = PiecesOf(placed, plan.model);

  // Stretches in memory order, inputs first.
  std::map<std::pair<int, uint16_t>, std::vector<const Piece*>> by_stretch;
  for (const Piece& piece : pieces) by_stretch[{AreaRank(piece.area), piece.stretch_first}].push_back(&piece);

  for (auto& [key, members] : by_stretch) {
    std::stable_sort(members.begin(), members.end(),
                     [](const Piece* a, const Piece* b) { return a->first < b->first; });
    std::vector<Atom> atoms;
    for (const Piece* piece : members) {
      // Point by point, every piece is read on its own, shared bytes or not.
      if (options.merge && !atoms.empty() && piece->first <= atoms.back().last) {
        atoms.back().last = std::max(atoms.back().last, piece->last);
        atoms.back().pieces.push_back(piece);
        continue;
      }
      atoms.push_back(Atom{piece->first, piece->last, {piece}});
    }
    for (const auto& [i, j] : Cut(atoms, options.cost, options.merge)) {
      auto read = ReadOf(instance, plan.model, atoms, i, j);
      if (!read) return read.error();
      plan.reads.push_back(std::move(*read));
    }
  }
  return plan;
}

std::optional<Result<Plan>> PlanFromTable(const std::vector<Point>& points, Model model, const PlanOptions& options) {
  bool plain = true;
  const SingleCheck table = [&](const std::string& text, int32_t kind) -> Result<AddressDescriptor> {
    if (auto descriptor = TableDescriptor(model, text, kind)) return *descriptor;
    plain = false;
    return Error{Reason::kSetup, "not of the memory map's plain forms", {}};
  };
  std::vector<PlacedPoint> placed;
  placed.reserve(points.size());
  for (const Point& point : points) {
    auto place = Place(model, table, point);
    if (!plain) return std::nullopt;
    if (!place) return Result<Plan>(place.error());
    placed.push_back(std::move(*place));
  }
  return PlanPlaced(nullptr, model, points, placed, options);
}

Result<Plan> MakePlan(const std::vector<Point>& points, Model model, const PlanOptions& options) {
  // Plain operands need no driver instance, which would switch the current
  // folder while it starts; any other text is the driver's to judge.
  if (auto plan = PlanFromTable(points, model, options)) return std::move(*plan);
  Instance instance;
  if (Status loaded = instance.Load(options.module_path); !loaded) return loaded.error();
  const ::LineSettings settings{9600, 8, 2, 0};
  if (Status started = instance.Start(-1, model, {}, "", settings, 100, ""); !started) return started.error();
  return PlanWith(instance, points, options);
}

Result<Plan> PlanWith(Instance& instance, const std::vector<Point>& points, const PlanOptions& options) {
  std::vector<PlacedPoint> placed;
  placed.reserve(points.size());
  for (const Point& point : points) {
    auto place = Place(instance, point);
    if (!place) return place.error();
    placed.push_back(std::move(*place));
  }
  return PlanPlaced(&instance, instance.model(), points, placed, options);
}

CostModel CostModel::For(const SerialSettings& settings, microseconds turnaround) {
  CostModel cost;
  cost.baud = settings.baud;
  cost.bits_per_character = BitsPerCharacter(settings);
  cost.turnaround = turnaround;
  return cost;
}

microseconds CostModel::ReadTime(int data_bytes) const {
  return std::chrono::duration_cast<microseconds>(std::chrono::nanoseconds(ReadNanos(*this, data_bytes)));
}

microseconds CostModel::CharacterTime() const {
  return microseconds(int64_t{bits_per_character} * 1000000 / std::max<uint32_t>(baud, 1));
}

microseconds Plan::LineTime() const {
  int64_t nanos = 0;
  for (const PlannedRead& read : reads) nanos += ReadNanos(cost, read.count);
  return std::chrono::duration_cast<microseconds>(std::chrono::nanoseconds(nanos));
}

namespace {

std::string PointLabel(const Point& point) {
  std::string label = Upper(point.operand);
  if (point.type != DefaultType(point.operand)) label += std::string(":") + TypeName(point.type);
  return label;
}

std::string Hex(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

}  // namespace

std::string FormatPlan(const Plan& plan) {
  char head[200];
  const double millis = static_cast<double>(plan.LineTime().count()) / 1000.0;
  std::snprintf(head, sizeof head,
                "%zu point%s in %zu read%s on a %s, %.1f ms of line time per round "
                "(%u baud, %d bits a character, %.1f ms turnaround)\n",
                plan.points.size(), plan.points.size() == 1 ? "" : "s", plan.reads.size(),
                plan.reads.size() == 1 ? "" : "s", ModelName(plan.model), millis, plan.cost.baud,
                plan.cost.bits_per_character, static_cast<double>(plan.cost.turnaround.count()) / 1000.0);
  std::string text = head;
  for (const PlannedRead& read : plan.reads) {
    const std::string operand = read.block ? read.operand + " x " + std::to_string(read.count) : read.operand;
    const std::string bytes =
        read.first_byte == read.last_byte ? Hex(read.first_byte) : Hex(read.first_byte) + "-" + Hex(read.last_byte);
    char line[120];
    std::snprintf(line, sizeof line, "  %-6s %-13s %c %-13s ", read.block ? "block" : "single", operand.c_str(),
                  read.area, bytes.c_str());
    text += line;
    std::vector<size_t> shown;
    for (const Served& served : read.serves) {
      if (std::find(shown.begin(), shown.end(), served.point) != shown.end()) continue;
      shown.push_back(served.point);
      text += (shown.size() > 1 ? " " : "") + PointLabel(plan.points[served.point]);
    }
    text += "\n";
  }
  return text;
}

}  // namespace tavro::host
