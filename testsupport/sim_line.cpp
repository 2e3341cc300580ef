#include "testsupport/sim_line.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace tavro::test {

const std::string& PrivateWorkingFolder() {
  static std::once_flag once;
  static std::string folder;
  std::call_once(once, [] {
    char name[] = "/tmp/tavro-reliability-XXXXXX";
    if (mkdtemp(name) == nullptr || chdir(name) != 0) {
      std::perror("private working folder");
      std::abort();
    }
    folder = name;
  });
  return folder;
}

SimLine::SimLine(LineOptions options)
    : options_(std::move(options)), sim_(std::make_unique<sim::Simulator>(SimOptions())) {}

sim::Options SimLine::SimOptions() const {
  sim::Options sim_options;
  sim_options.model = options_.model;
  sim_options.link_path = options_.link_path;
  sim_options.pace_baud = options_.pace_baud;
  sim_options.turnaround_ms = options_.turnaround_ms;
  sim_options.while_answering = options_.while_answering;
  return sim_options;
}

SimLine::~SimLine() {
  if (started_) Run(KOV_CLOSE_COM);
  sim_->Stop();
}

uint8_t SimLine::model_code() const { return host::RowOf(options_.model).driver_model; }

bool SimLine::Start(std::string* error) {
  PrivateWorkingFolder();
  if (!sim_->Start(error)) return false;
  if (!options_.link_path.empty()) {
    port_name_ = options_.link_path;
  } else {
    port_name_ = sim_->port_path();
    if (port_name_.rfind("/dev/", 0) == 0) port_name_ = port_name_.substr(5);
  }
  if (port_name_.size() >= KOV_PORT_NAME_SIZE) {
    *error = "port name too long: " + port_name_;
    return false;
  }
  char file_name[32];
  std::snprintf(file_name, sizeof file_name, "TAVRO%02d.INT", options_.number);
  std::ofstream(file_name) << "#" << options_.number << " = " << host::RowOf(options_.model).init_file_type << "\n";

  ColdStartParams params{};
  std::memcpy(params.port_name, port_name_.c_str(), port_name_.size());
  params.use_port = 1;
  params.timeout = options_.timeout;
  params.settings = LineSettings{9600, 8, 2, 0};
  const int32_t result = Run(KOV_COLD_START, &params);
  if (result != KOV_RESULT_OK || block_->port.handle == 0 || block_->model != model_code()) {
    *error = "ColdStart on " + port_name_ + " returned " + std::to_string(result);
    return false;
  }
  started_ = true;
  return true;
}

bool SimLine::Replug(std::string* error) {
  sim_->Stop();
  sim_ = std::make_unique<sim::Simulator>(SimOptions());
  return sim_->Start(error);
}

int32_t SimLine::Run(int32_t command, void* params) { return Kov(command, block_.get(), params, options_.number); }

AddressDescriptor SimLine::Single(const char* text, int32_t kind) {
  ParseRequest request{text, 0, kind, 1, {}};
  EXPECT_EQ(Run(KOV_SINGLE_ADDRESS_PARSER, &request), KOV_RESULT_OK) << text;
  return request.descriptor;
}

AddressDescriptor SimLine::Block(const char* text, int32_t count) {
  ParseRequest request{text, 0, 0, count, {}};
  EXPECT_EQ(Run(KOV_BLOCK_ADDRESS_PARSER, &request), KOV_RESULT_OK) << text << " x" << count;
  return request.descriptor;
}

void SimLine::Settle(int limit_ms) {
  using namespace std::chrono;
  const auto total = [this] {
    const sim::Counters c = sim_->counters();
    return c.read_requests + c.write_requests + c.data_telegrams + c.bad_telegrams + c.responses + c.acks + c.nacks;
  };
  const auto end = steady_clock::now() + milliseconds(limit_ms);
  uint64_t seen = total();
  auto still_since = steady_clock::now();
  while (steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(5));
    const uint64_t now = total();
    if (now != seen) {
      seen = now;
      still_since = steady_clock::now();
    } else if (steady_clock::now() - still_since >= milliseconds(60)) {
      return;
    }
  }
}

uint16_t ValueWord(const uint8_t* buffer) { return static_cast<uint16_t>(buffer[2] | buffer[3] << 8); }

void PutValueWord(uint8_t* buffer, uint16_t value) {
  buffer[2] = static_cast<uint8_t>(value);
  buffer[3] = static_cast<uint8_t>(value >> 8);
}

uint16_t StartByte(const AddressDescriptor& descriptor) {
  const bool word = KovIsWordOperand(&descriptor);
  return static_cast<uint16_t>(word ? 2 * descriptor.address : descriptor.address);
}

std::vector<uint8_t> HostBytes(sim::Simulator& plc, const AddressDescriptor& descriptor, int32_t count) {
  const bool word = KovIsWordOperand(&descriptor);
  const uint16_t start = StartByte(descriptor);
  const int32_t length = word ? 2 * count : count;
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  for (int32_t i = 0; i < length; ++i) bytes[static_cast<size_t>(i)] = plc.Byte(static_cast<uint16_t>(start + i));
  // The host keeps words low byte first, whatever the PLC's memory does.
  if (word && host::RowOf(plc.model()).byte_order == host::ByteOrder::kHighByteFirst) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
  }
  return bytes;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace tavro::test
