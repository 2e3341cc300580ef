// Requests a careless or broken host may make, through KovMain: null
// pointers, block counts outside 1 to 64 bytes, descriptors no address check
// produced, port names without their terminator and operand texts of 100,000
// characters. Each is refused or carried out without writing outside the
// records it came with; every buffer has guard bytes on both sides.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/guarded.h"
#include "testsupport/sim_line.h"

namespace tavro::test {
namespace {

constexpr size_t kBufferSize = KOV_BLOCK_MAX_BYTES + 4;
using ValueBuffer = Bytes<kBufferSize>;

int32_t RawKovMain(KovRequest* request) { return LoadedModule().kov_main()(request); }

uint64_t TelegramsReceived(sim::Simulator& plc) {
  const sim::Counters c = plc.counters();
  return c.read_requests + c.write_requests + c.data_telegrams + c.bad_telegrams;
}

TEST(HostMisuse, NullRequestIsRefused) {
  LoadedModule();
  LogCapture log;
  EXPECT_EQ(RawKovMain(nullptr), KOV_RESULT_REFUSED);
  EXPECT_TRUE(log.lines().empty());
}

TEST(HostMisuse, NullInstanceOrParametersAreRefused) {
  SimLine line(Options(sim::Model::kPs32, 3));
  std::string error;
  ASSERT_TRUE(line.Start(&error)) << error;
  const uint64_t telegrams = TelegramsReceived(line.plc());
  ValueBuffer buffer{};
  IoRequest io{"MW10", 0, line.Single("MW10", 0), 0, 1, 0, buffer.bytes};
  DriverInfo info{};
  LogCapture log;
  for (int32_t command = 1; command <= KOV_COMMAND_LAST; ++command) {
    SCOPED_TRACE("command " + std::to_string(command));
    // Without an instance only GetKovInfo, which reads none, is carried out.
    Guarded<KovRequest> no_instance(
        KovRequest{nullptr, command, 3, 0, command == KOV_GET_KOV_INFO ? static_cast<void*>(&info) : &io});
    const int32_t result = RawKovMain(&no_instance.value);
    const bool empty_slot = command == 8 || command == 9 || command == 16;
    EXPECT_EQ(result, command == KOV_GET_KOV_INFO ? KOV_RESULT_OK
                      : empty_slot                ? KOV_RESULT_FAILED
                                                  : KOV_RESULT_REFUSED);
    EXPECT_EQ(no_instance.Damage(), "") << "KovRequest";
  }
  // Commands that take a parameter record refuse a null one.
  for (const int32_t command :
       {KOV_COLD_START, KOV_SINGLE_ADDRESS_PARSER, KOV_BLOCK_ADDRESS_PARSER, KOV_SINGLE_READ, KOV_BLOCK_READ,
        KOV_SINGLE_WRITE, KOV_BLOCK_WRITE, KOV_GET_KOV_INFO, KOV_CHANGE_KOV_PARAMS}) {
    SCOPED_TRACE("command " + std::to_string(command));
    Guarded<KovRequest> no_params(KovRequest{line.instance(), command, 3, 0, nullptr});
    EXPECT_EQ(RawKovMain(&no_params.value), KOV_RESULT_REFUSED);
    EXPECT_EQ(no_params.Damage(), "") << "KovRequest";
  }
  // Only GetKovInfo, carried out without an instance, has anything to say.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], (LogLine{KOV_LOG_DETAIL, "TAVRO> GetKovInfo() exited"}));
  EXPECT_EQ(TelegramsReceived(line.plc()), telegrams) << "a refused request reached the line";
  EXPECT_NE(line.instance()->port.handle, 0u) << "the line was closed";
}

// One data request as a host could make it, and what must come of it.
struct IoCase {
  const char* what;
  int32_t command;
  const char* text;  // the operand the descriptor is taken from
  int32_t count;
  std::function<void(IoRequest&)> spoil;  // makes the request bad
  bool refused;                           // else carried out: result 0, telegrams on the line
};

const std::vector<IoCase>& IoCases() {
  static const std::vector<IoCase> cases = [] {
    std::vector<IoCase> rows;
    const auto keep = [](IoRequest&) {};
    for (const int32_t command : {KOV_SINGLE_READ, KOV_BLOCK_READ, KOV_SINGLE_WRITE, KOV_BLOCK_WRITE}) {
      const bool single = command == KOV_SINGLE_READ || command == KOV_SINGLE_WRITE;
      rows.push_back({"no value buffer", command, "MW10", 2, [](IoRequest& io) { io.data = nullptr; }, true});
      rows.push_back({"no operand text", command, "MW10", 2, [](IoRequest& io) { io.text = nullptr; }, true});
      for (const int32_t count : {0, -1, 65, INT32_MIN, INT32_MAX}) {
        rows.push_back({"byte count", command, "MB0.0", count, keep, !single});
      }
      for (const int32_t count : {0, -1, 33, INT32_MIN, INT32_MAX}) {
        rows.push_back({"word count", command, "MW0", count, keep, !single});
      }
      rows.push_back({"the largest byte block", command, "MB0.0", 64, keep, false});
      rows.push_back({"the largest word block", command, "MW0", 32, keep, false});
      rows.push_back({"width 12345", command, "MW10", 1, [](IoRequest& io) { io.descriptor.width = 12345; }, true});
      rows.push_back({"width 8 on a word", command, "MW10", 1, [](IoRequest& io) { io.descriptor.width = 8; }, true});
      rows.push_back(
          {"width 16 on a byte", command, "MB3.8", 1, [](IoRequest& io) { io.descriptor.width = 16; }, true});
      // The area letter is not needed on the line; only the word mark counts.
      rows.push_back(
          {"area with every bit set", command, "MB3.8", 1, [](IoRequest& io) { io.descriptor.area = -1; }, false});
      for (const int32_t bit : {8, 99, -2, INT32_MIN, INT32_MAX}) {
        // A bit number only single commands look at.
        rows.push_back({"bit number", command, "M3.4", 1, [bit](IoRequest& io) { io.descriptor.bit = bit; }, single});
      }
      for (const int32_t address : {-1, INT32_MIN, INT32_MAX, 0x12345}) {
        // Any address goes on the line as its low 16 bits.
        rows.push_back(
            {"address", command, "MW10", 1, [address](IoRequest& io) { io.descriptor.address = address; }, false});
      }
      rows.push_back({"kind INT32_MIN", command, "MB3.8", 1, [](IoRequest& io) { io.kind = INT32_MIN; }, false});
    }
    return rows;
  }();
  return cases;
}

TEST(HostMisuse, DataRequestsTouchNothingOutsideTheirBuffers) {
  for (const sim::Model model : {sim::Model::kPs32, sim::Model::kPs306}) {
    SimLine line(Options(model, 4));
    std::string error;
    ASSERT_TRUE(line.Start(&error)) << error;
    for (const IoCase& row : IoCases()) {
      const bool single = row.command == KOV_SINGLE_READ || row.command == KOV_SINGLE_WRITE;
      SCOPED_TRACE(std::string(row.what) + ", command " + std::to_string(row.command) + ", " + row.text + " count " +
                   std::to_string(row.count) + (model == sim::Model::kPs32 ? ", PS32" : ", PS306"));
      const bool bit_operand = std::strchr(row.text, '.') != nullptr && row.text[1] != 'B';
      const AddressDescriptor descriptor = bit_operand || single
                                               ? line.Single(row.text, bit_operand ? KOV_KIND_DIGITAL : 0)
                                               : line.Block(row.text, row.count > 0 && row.count <= 32 ? row.count : 1);
      Guarded<ValueBuffer> buffer;
      for (size_t i = 0; i < kBufferSize; ++i) buffer.value.bytes[i] = static_cast<uint8_t>(0x30 + i);
      const ValueBuffer before = buffer.value;
      Guarded<IoRequest> io(IoRequest{row.text, 0, descriptor, 0, row.count, 0, buffer.value.bytes});
      row.spoil(io.value);
      const IoRequest io_before = io.value;
      Guarded<KovRequest> request(KovRequest{line.instance(), row.command, line.number(), 0, &io.value});
      const uint64_t telegrams = TelegramsReceived(line.plc());

      const int32_t result = RawKovMain(&request.value);
      line.Settle(200);

      EXPECT_EQ(buffer.Damage(), "") << "value buffer";
      EXPECT_EQ(io.Damage(), "") << "IoRequest";
      EXPECT_EQ(request.Damage(), "") << "KovRequest";
      EXPECT_EQ(std::memcmp(&io.value.descriptor, &io_before.descriptor, sizeof io_before.descriptor), 0);
      EXPECT_EQ(io.value.text, io_before.text);
      EXPECT_EQ(io.value.data, io_before.data);
      if (row.refused) {
        EXPECT_EQ(result, KOV_RESULT_REFUSED);
        EXPECT_EQ(TelegramsReceived(line.plc()), telegrams) << "a refused request reached the line";
        EXPECT_EQ(std::memcmp(buffer.value.bytes, before.bytes, kBufferSize), 0) << "refused, yet the buffer changed";
        continue;
      }
      EXPECT_EQ(result, KOV_RESULT_OK);
      EXPECT_GT(TelegramsReceived(line.plc()), telegrams);
      // A single command moves the value word only; a block its L bytes.
      const bool word = KovIsWordOperand(&io_before.descriptor);
      const size_t first = single ? 2 : 0;
      const size_t end = single ? 4 : static_cast<size_t>(word ? 2 * row.count : row.count);
      for (size_t i = 0; i < kBufferSize; ++i) {
        if (i >= first && i < end) continue;
        EXPECT_EQ(buffer.value.bytes[i], before.bytes[i]) << "byte " << i << " of the value buffer";
      }
    }
  }
}

// A port-name field of 12 characters and no terminator.
void FillUnterminated(char (&field)[KOV_PORT_NAME_SIZE], const char* twelve) {
  std::memcpy(field, twelve, KOV_PORT_NAME_SIZE);
}

TEST(HostMisuse, UnterminatedPortNamesStayInTheirField) {
  PrivateWorkingFolder();
  InstanceBlock block;
  const InstanceBlock before = block;
  const size_t config_at = offsetof(DriverInstance, config);
  LogCapture log;

  Guarded<ColdStartParams> cold(ColdStartParams{{}, 1, 20, LineSettings{9600, 8, 2, 0}});
  FillUnterminated(cold.value.port_name, "ABCDEFGHIJKL");
  Guarded<KovRequest> request(KovRequest{block.get(), KOV_COLD_START, 5, 0, &cold.value});
  EXPECT_EQ(RawKovMain(&request.value), KOV_RESULT_REFUSED) << "no such port";
  EXPECT_EQ(cold.Damage(), "") << "ColdStartParams";
  EXPECT_EQ(request.Damage(), "") << "KovRequest";
  EXPECT_EQ(block->port.handle, 0u);
  // A port that did not open leaves the configuration as it was.
  EXPECT_EQ(std::memcmp(block.bytes + config_at, before.bytes + config_at, sizeof(PortConfig)), 0);

  // ChangeKovParams stores the new name whatever comes of the open: within
  // its field, never over the line settings or the line control behind it.
  Guarded<ChangeParams> change(ChangeParams{{}, -1, LineSettings{0, 1, 2, 3}});
  FillUnterminated(change.value.port_name, "MNOPQRSTUVWX");
  request.value = KovRequest{block.get(), KOV_CHANGE_KOV_PARAMS, 5, 0, &change.value};
  EXPECT_EQ(RawKovMain(&request.value), KOV_RESULT_FAILED) << "no such port";
  EXPECT_EQ(change.Damage(), "") << "ChangeParams";
  EXPECT_EQ(request.Damage(), "") << "KovRequest";
  const DriverInstance& instance = *block.get();
  EXPECT_EQ(std::memcmp(&instance.config.settings,
                        &reinterpret_cast<const DriverInstance*>(before.bytes)->config.settings, sizeof(LineSettings)),
            0);
  EXPECT_EQ(instance.config.line_control, reinterpret_cast<const DriverInstance*>(before.bytes)->config.line_control);
  // The name is refused (the field keeps what it held), kept whole in its
  // 12 bytes, or shortened to 11 and a terminator.
  const bool refused =
      std::memcmp(instance.config.name, reinterpret_cast<const DriverInstance*>(before.bytes)->config.name,
                  KOV_PORT_NAME_SIZE) == 0;
  const std::string stored(instance.config.name, strnlen(instance.config.name, KOV_PORT_NAME_SIZE));
  EXPECT_TRUE(refused || stored == "MNOPQRSTUVWX" || stored == "MNOPQRSTUVW") << stored;
  // Reopening goes by the stored name and reads nothing past its field.
  request.value = KovRequest{block.get(), KOV_RE_OPEN_COM, 5, 0, nullptr};
  EXPECT_EQ(RawKovMain(&request.value), KOV_RESULT_FAILED) << "no such port";
  EXPECT_EQ(request.Damage(), "") << "KovRequest";
  // Nothing behind the instance record moved.
  for (size_t i = sizeof(DriverInstance); i < KOV_INSTANCE_SIZE; ++i) {
    ASSERT_EQ(block.bytes[i], before.bytes[i]) << "instance byte " << i;
  }
}

// Operand texts of 100,000 characters, upper- and lower-case: the address
// checks refuse them with their length message; the data commands quote
// them in their log lines as they are.
TEST(HostMisuse, HundredThousandCharacterTexts) {
  for (const char letter : {'M', 'm'}) {
    const std::string text(100000, letter);
    const std::string upper(100000, 'M');
    for (const int32_t command : {KOV_SINGLE_ADDRESS_PARSER, KOV_BLOCK_ADDRESS_PARSER}) {
      InstanceBlock block;
      block->model = KOV_MODEL_PS32;
      // Exactly as long as the text, so that reading past it shows under ASan.
      std::vector<char> host_text(text.begin(), text.end());
      host_text.push_back('\0');
      Guarded<ParseRequest> params(ParseRequest{host_text.data(), 0, 0, 1, {}});
      Guarded<KovRequest> request(KovRequest{block.get(), command, 1, 0, &params.value});
      LogCapture log;
      EXPECT_EQ(RawKovMain(&request.value), KOV_RESULT_REFUSED);
      EXPECT_EQ(params.Damage(), "") << "ParseRequest";
      EXPECT_EQ(request.Damage(), "") << "KovRequest";
      EXPECT_EQ(std::string(host_text.data()), text) << "the host's text changed";
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].level, KOV_LOG_DETAIL);
      const std::string prefix = "TAVRO> Parse() wrong length address string '";
      ASSERT_EQ(log.lines()[0].text.rfind(prefix, 0), 0u);
      const std::string shown = log.lines()[0].text.substr(prefix.size());
      ASSERT_GE(shown.size(), 2u);
      EXPECT_EQ(shown.back(), '\'');
      // Whole and upper-cased.
      EXPECT_EQ(shown.substr(0, shown.size() - 1), upper);
    }
  }

  SimLine line(Options(sim::Model::kPs306, 6, 5));
  std::string error;
  ASSERT_TRUE(line.Start(&error)) << error;
  const std::string text(100000, 'q');
  for (const int32_t command : {KOV_SINGLE_READ, KOV_BLOCK_WRITE}) {
    line.plc().Script(std::vector<sim::Fault>(6, sim::Fault{sim::FaultKind::kNoReply}));
    Guarded<ValueBuffer> buffer;
    std::memset(buffer.value.bytes, 0x5A, kBufferSize);
    Guarded<IoRequest> io(IoRequest{text.c_str(), 0, line.Single("MW10", 0), 0, 1, 0, buffer.value.bytes});
    Guarded<KovRequest> request(KovRequest{line.instance(), command, line.number(), 0, &io.value});
    LogCapture log;
    EXPECT_EQ(RawKovMain(&request.value), KOV_RESULT_FAILED);
    EXPECT_EQ(buffer.Damage(), "") << "value buffer";
    EXPECT_EQ(io.Damage(), "") << "IoRequest";
    ASSERT_EQ(log.lines().size(), 7u);
    const std::string first = command == KOV_SINGLE_READ ? "TAVRO> DoRead() error receiving data, retry 1 '"
                                                         : "TAVRO> DoWrite() error receiving permission, retry 1 '";
    EXPECT_EQ(log.lines()[0].text, first + text + "'");
  }
}

}  // namespace
}  // namespace tavro::test
