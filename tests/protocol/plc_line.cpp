/*
 * Sets up one driver instance for protocol tests and tears it down again. The constructor makes a
 * temporary directory and makes it the process's working directory. It then writes an
 * initialisation file chosen by model, starts the simulator and cold-starts the driver on the
 * simulator's port, setting ready_ only if every step passed. The destructor undoes these steps in
 * reverse order. Single, Block and Run all pass the same instance block to the module, and
 * Exchange polls the simulator's transcript. Because the working directory is process-wide, every
 * live PlcLine changes it for the whole test binary.
 */
#include "tests/protocol/plc_line.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

namespace tavro::test {
namespace {

// Returns default options with only the model set, so sim_ can be built in the member initialiser
// list.
sim::Options OptionsFor(sim::Model model) {
  sim::Options options;
  options.model = model;
  return options;
}

// The port name of a device path: relative to /dev, which keeps the
// pseudo-terminal's name within the 11 characters a port name can hold.
std::string PortName(const std::string& path) {
  const std::string dev = "/dev/";
  // rfind(dev, 0) == 0 is a prefix test, so "/dev/pts/3" becomes "pts/3". A path without the
  // prefix is returned unchanged.
  return path.rfind(dev, 0) == 0 ? path.substr(dev.size()) : path;
}

std::string MakeDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavro-protocol-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX inside the string's own buffer, so the same string is
  // returned as the created path.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    // The empty result makes the constructor stop at once with ready_ false, and makes the
    // destructor skip restoring and removing the directory.
    return {};
  }
  return pattern;
}

}  // namespace

PlcLine::PlcLine(sim::Model model, int32_t timeout)
    : dir_(MakeDirectory()), old_dir_(std::filesystem::current_path().string()), sim_(OptionsFor(model)) {
  if (dir_.empty()) return;
  std::filesystem::current_path(dir_);
  std::ofstream(dir_ + "/TAVRO.INT") << (model == sim::Model::kPs32 ? "#01 = 2\n" : "#01 = 6\n");
  std::string error;
  // On failure the test has already been failed; the destructor still stops the simulator and
  // removes the directory.
  if (!sim_.Start(&error)) {
    ADD_FAILURE() << "simulator: " << error;
    return;
  }
  const std::string port = PortName(sim_.port_path());
  ColdStartParams params{};
  // sizeof counts the terminator, so a name of that length or longer is refused; this keeps the
  // strcpy below inside port_name.
  if (port.size() >= sizeof params.port_name) {
    ADD_FAILURE() << "port name too long: " << port;
    return;
  }
  std::strcpy(params.port_name, port.c_str());
  params.use_port = 1;
  params.timeout = timeout;
  params.settings = LineSettings{9600, 8, 2, 0};
  LogCapture quiet;
  const int32_t result = Kov(KOV_COLD_START, block_.get(), &params);
  if (result != KOV_RESULT_OK) {
    ADD_FAILURE() << "ColdStart returned " << result;
    return;
  }
  // The cold start must have detected the same model the simulator was started with; the byte it
  // stored is compared with the matching constant.
  const uint8_t expected = model == sim::Model::kPs32 ? KOV_MODEL_PS32 : KOV_MODEL_PS306_PS316;
  if (block_->model != expected) {
    ADD_FAILURE() << "ColdStart set model " << int{block_->model};
    return;
  }
  ready_ = true;
}

// The port is closed only if the cold start succeeded, and it is closed while the simulator still
// runs. The old directory is restored before dir_ is removed. The error_code overload of
// remove_all keeps a failure from throwing out of the destructor.
PlcLine::~PlcLine() {
  if (ready_) {
    LogCapture quiet;
    Kov(KOV_CLOSE_COM, block_.get(), nullptr);
  }
  sim_.Stop();
  if (!dir_.empty()) {
    std::filesystem::current_path(old_dir_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Any model other than kPs32 is reported as "PS306".
const char* PlcLine::model_name() const { return sim_.model() == sim::Model::kPs32 ? "PS32" : "PS306"; }

AddressDescriptor PlcLine::Single(const char* text, int32_t kind) {
  ParseRequest request{text, 0, kind, 1, {}};
  LogCapture quiet;
  // EXPECT rather than ASSERT, so a rejected address still returns whatever descriptor the parser
  // left and the test goes on.
  EXPECT_EQ(Kov(KOV_SINGLE_ADDRESS_PARSER, block_.get(), &request), KOV_RESULT_OK) << text;
  return request.descriptor;
}

AddressDescriptor PlcLine::Block(const char* text, int32_t count) {
  ParseRequest request{text, 0, 0, count, {}};
  LogCapture quiet;
  EXPECT_EQ(Kov(KOV_BLOCK_ADDRESS_PARSER, block_.get(), &request), KOV_RESULT_OK) << text;
  return request.descriptor;
}

int32_t PlcLine::Run(int32_t command, IoRequest& io) { return Kov(command, block_.get(), &io); }

std::vector<std::string> PlcLine::Exchange(size_t at_least) {
  using namespace std::chrono;
  // Polls every millisecond for up to two seconds. When time runs out it returns the entries it
  // has, so callers check the count themselves; an at_least of 0 returns at once.
  const auto give_up = steady_clock::now() + seconds(2);
  std::vector<sim::TranscriptEntry> entries = sim_.Transcript();
  while (entries.size() < at_least && steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(1));
    entries = sim_.Transcript();
  }
  std::vector<std::string> lines;
  for (const auto& entry : entries) {
    lines.push_back(entry.direction == sim::Direction::kToPlc ? ToPlc(entry.bytes) : FromPlc(entry.bytes));
  }
  return lines;
}

std::string ToPlc(const Bytes& bytes) { return "> " + sim::Hex(bytes); }
std::string FromPlc(const Bytes& bytes) { return "< " + sim::Hex(bytes); }

// Little-endian: bytes {_, _, 0x34, 0x12} give 0x1234.
uint16_t ValueWord(const uint8_t* buffer) { return static_cast<uint16_t>(buffer[2] | buffer[3] << 8); }

void PutValueWord(uint8_t* buffer, uint16_t value) {
  buffer[2] = static_cast<uint8_t>(value);
  buffer[3] = static_cast<uint8_t>(value >> 8);
}

Bytes Counting(int n, int first) {
  Bytes bytes;
  // The cast wraps at 256, so Counting(3, 0xFE) gives FE FF 00.
  for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(first + i));
  return bytes;
}

Bytes Swapped(Bytes bytes) {
  // An odd last byte stays in place: {1,2,3,4,5} becomes {2,1,4,3,5}.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
  return bytes;
}

}  // namespace tavro::test
