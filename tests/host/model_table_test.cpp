// The model table against the three other places that know where an operand
// lies: the driver (the reference), the simulator's memory and the Wireshark
// dissector (through real tshark on a capture). For every model, the first
// and last operand of each stretch of each area, either side of the marker
// gap and one past each end, in every form.
#include <gtest/gtest.h>
#include <tavro/host.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/capture_file.h"
#include "tests/capture/tshark.h"
#include "host/instance.h"
#include "host/memory_map.h"
#include "tests/host/plc_on_pty.h"
#include "sim/operands.h"

namespace tavro::test {
namespace {

using host::Model;
using host::ModelRow;

struct Operand {
  std::string text;
  int32_t kind;
  std::string byte_operand;  // the operand the dissector names for a transfer of its bytes
};

// The spread: each stretch's first and last word, their bytes and bits, and
// the word one past the stretch (which belongs to the next stretch of the
// area, or to none).
std::vector<Operand> Spread(const ModelRow& row) {
  std::vector<Operand> spread;
  for (const host::MemoryStretch& stretch : row.Stretches()) {
    const uint32_t last = stretch.first_number + (stretch.last_byte - stretch.first_byte + 1u) / 2 - 1;
    for (const uint32_t number : {stretch.first_number, last, last + 1}) {
      const std::string area(1, stretch.area);
      const std::string n = std::to_string(number);
      spread.push_back({area + "W" + n, 0, area + "W" + n});
      for (const char* half : {".0", ".8"}) spread.push_back({area + "B" + n + half, 0, area + "B" + n + half});
      for (const int bit : {0, 7, 8, 15}) {
        spread.push_back(
            {area + n + "." + std::to_string(bit), KOV_KIND_DIGITAL, area + "B" + n + (bit < 8 ? ".0" : ".8")});
      }
    }
  }
  return spread;
}

struct Place {
  uint16_t byte;  // words: the even byte
  size_t length;  // bytes a single read of it moves
};

Place DriverPlace(const AddressDescriptor& descriptor) {
  if (descriptor.width == 16) return {static_cast<uint16_t>(descriptor.address * 2), 2};
  return {static_cast<uint16_t>(descriptor.address), 1};
}

TEST(ModelTable, NamesInAnyCase) {
  const struct {
    const char* text;
    std::optional<Model> model;
  } rows[] = {
      {"ps32", Model::kPs32}, {"PS306", Model::kPs306}, {"Ps316", Model::kPs306}, {"PS306/PS316", Model::kPs306},
      {"ps99", std::nullopt}, {"ps3", std::nullopt},    {"ps320", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(host::ModelNamed(row.text), row.model) << row.text;
  for (const ModelRow& row : host::kModelTable) {
    EXPECT_EQ(host::ModelNamed(row.probe_name), row.model);
    EXPECT_EQ(host::ModelOfPlcCode(row.plc_code), row.model);
    EXPECT_EQ(host::ModelOfDriverModel(row.driver_model), row.model);
  }
}

TEST(ModelTable, PlacesEveryOperandWhereTheDriverSimulatorAndDissectorDo) {
  const std::string tshark_missing = TsharkUnavailable();
  TempFolder folder;
  std::set<std::string> dissected_models;
  for (const ModelRow& row : host::kModelTable) {
    SCOPED_TRACE(row.name);
    host::Instance driver;
    ASSERT_TRUE(driver.Load(ModulePath()));
    const ::LineSettings settings{9600, 8, 2, 0};
    ASSERT_TRUE(driver.Start(-1, row.model, {}, "", settings, 100, ""));
    EXPECT_EQ(driver.model(), row.model);

    std::vector<std::pair<Place, std::string>> requests;  // for the dissector: place, operand it must name
    size_t placed = 0;
    for (const Operand& operand : Spread(row)) {
      SCOPED_TRACE(operand.text);
      const auto by_driver = driver.Single(operand.text, operand.kind);
      const auto by_table = host::TableDescriptor(row.model, operand.text, operand.kind);
      const auto by_simulator = sim::LocateOperand(row.model, operand.text, nullptr);
      ASSERT_EQ(by_table.has_value(), by_driver.ok());
      ASSERT_EQ(by_simulator.has_value(), by_driver.ok());
      if (!by_driver.ok()) continue;
      ++placed;
      const Place place = DriverPlace(*by_driver);
      EXPECT_EQ(DriverPlace(*by_table).byte, place.byte);
      EXPECT_EQ(by_simulator->address, place.byte);
      EXPECT_EQ(by_simulator->bit, by_driver->bit);
      requests.emplace_back(place, operand.byte_operand);
    }
    EXPECT_GT(placed, 0u);
    if (!tshark_missing.empty()) continue;

    const std::string path = folder.path() + "/" + std::to_string(row.plc_code) + ".pcap";
    {
      std::string error;
      auto file = capture::CaptureFile::Create(path, error);
      ASSERT_TRUE(file) << error;
      int64_t time_us = int64_t{1700000000} * 1000000;
      for (const auto& [place, name] : requests) {
        const auto end = static_cast<uint16_t>(place.byte + place.length - 1);
        std::vector<uint8_t> request = {0x0C,
                                        row.plc_code,
                                        0x82,
                                        static_cast<uint8_t>(place.byte >> 8),
                                        static_cast<uint8_t>(place.byte),
                                        static_cast<uint8_t>(end >> 8),
                                        static_cast<uint8_t>(end)};
        uint8_t check = 0;
        for (size_t i = 1; i < request.size(); ++i) check ^= request[i];
        request.push_back(check);
        time_us += 100000;
        file->Append({time_us, capture::Direction::kToPlc, capture::Framing::kTelegram, request});
      }
    }
    const auto frames = Dissect(path, {"sucoma.plc", "sucoma.operand"});
    ASSERT_EQ(frames.size(), requests.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]["sucoma.operand"], requests[i].second) << i;
    dissected_models.insert(std::string(row.name));
  }
  if (!tshark_missing.empty()) GTEST_SKIP() << "the dissector's copy was not compared: " << tshark_missing;
  EXPECT_EQ(dissected_models.size(), host::kModelTable.size());
}

}  // namespace
}  // namespace tavro::test
