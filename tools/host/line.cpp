// Line: one driver instance with its port, driven through KovMain.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <tavro/log_texts.h>

#include "host/device_server.h"
#include "host/failure.h"
#include "host/instance.h"
#include "host/planning.h"
#include "host/values.h"

namespace tavro::host {
namespace {

using Clock = std::chrono::steady_clock;

// The longest port name that fits the driver's field together with its terminating NUL.
constexpr size_t kLongestPortName = KOV_PORT_NAME_SIZE - 1;

// Once a line has ended the module, the module takes no command of any
// instance of the process; it would answer each with success and do nothing.
std::atomic<bool> g_module_ended{false};

// Every entry point returns this once any line or EndModule has ended the module.
Error Ended() {
  return Error{Reason::kNotOpen, "the module was ended (Line::End) in this process; no line can work any more", {}};
}

// Either name means no port; such a line is never held, probed with stat or marked as having an
// open port.
bool IsNoCommunicationName(const std::string& name) { return name == kNoPort || name == "NUL"; }

// Maps the enum to the driver's codes 0, 1 and 2.
uint16_t StopBitsCode(StopBits stop) {
  switch (stop) {
    case StopBits::kOne:
      return 0;
    case StopBits::kOneAndHalf:
      return 1;
    case StopBits::kTwo:
      return 2;
  }
  // Reached only for a value that is none of the enumerators.
  return 2;
}

Error Refusal(Reason reason, std::string message) { return Error{reason, std::move(message), {}}; }

// The driver names each failed exchange of a command in a line of its own.
int FailedAttempts(const std::vector<LogLine>& log) {
  int failed = 0;
  for (const LogLine& line : log) failed += line.text.find(KOV_TEXT_RETRY) != std::string::npos ? 1 : 0;
  return failed;
}

}  // namespace

// Kept behind a unique_ptr, so moving a Line moves only the pointer; a moved-from Line holds a
// null state_.
struct Line::State {
  LineConfig config;
  Instance instance;
  bool started = false;    // ColdStart done: the instance and its number are ours
  bool port_open = false;  // the port is open (between Open or Reopen and Close)
  // A port name longer than the driver's field, or relative while the
  // current folder changes, is handed over as /dev/fd/N of this descriptor.
  int held_port = -1;
  // What the driver is told to open: config.port itself, the relay's pseudo-terminal path, or
  // /dev/fd/N of held_port.
  std::string port_for_driver;
  // A device server's port: the connection and the pseudo-terminal the
  // driver opens in its place.
  std::unique_ptr<RelayedPort> relay;
  // The thread that opened the line; the default id means that no Open has run yet.
  std::thread::id owner;
  // Called by Transfer before each data command.
  std::function<void()> on_command;

  // Releases only the held descriptor and the relay; the driver's port is closed by Line through
  // CloseOnDestruction.
  ~State() { ReleasePort(); }

  void ReleasePort() {
    // Resetting to -1 makes a second release a no-op.
    if (held_port >= 0) close(held_port);
    held_port = -1;
    relay.reset();
  }

  // In every build: it costs one comparison, and a line used from two
  // threads corrupts the driver's instance without a sign.
  void CheckThread() {
    const auto self = std::this_thread::get_id();
    // An unset owner passes, so a line can be used before its first Open sets one.
    if (owner != std::thread::id() && owner != self) {
      std::fprintf(stderr,
                   "tavro::host::Line (instance %d, port %s) used from a thread other than the one that opened "
                   "it; a line belongs to one thread\n",
                   static_cast<int>(instance.number()), config.port.c_str());
      std::abort();
    }
  }

  int32_t TimeoutUnits() const {
    const auto millis = config.timeout.count();
    // Milliseconds become the driver's 10 ms units, rounded up and capped at INT32_MAX: 25 ms
    // gives 3 units.
    return static_cast<int32_t>(std::min<int64_t>((millis + 9) / 10, INT32_MAX));
  }

  // Device-server ports are always held. Other names are held only when they are too long for the
  // driver's field or relative, and the no-port names never are.
  bool MustHoldPort() const {
    const std::string& path = config.port;
    if (IsDeviceServerPort(path)) return true;
    const bool relative = path.empty() || path.front() != '/';
    return !IsNoCommunicationName(path) && (path.size() > kLongestPortName || relative);
  }

  // The port as the driver is to open it; kPortUnavailable when a name that
  // must be held cannot be.
  Status NamePort() {
    // Any earlier descriptor or relay is released first, so a repeated call resolves the port
    // afresh by its path.
    ReleasePort();
    std::string path = config.port;
    port_for_driver = path;
    if (!MustHoldPort()) return {};
    if (IsDeviceServerPort(path)) {
      // The relay holds the network connection; the driver opens the relay's pseudo-terminal in
      // its place.
      auto relayed = RelayedPort::Open(path, config.settings, config.connect_timeout);
      if (!relayed) return relayed.error();
      relay = std::move(relayed).value();
      path = port_for_driver = relay->pty_path();
      // A pseudo-terminal path that fits is handed over as is; a longer one is held below like any
      // long name.
      if (path.size() <= kLongestPortName) return {};
    }
    // O_PATH takes only a reference to the file, with no reads or writes, and O_CLOEXEC keeps it
    // out of child processes; /dev/fd/N then reaches the same file whatever the current folder
    // becomes.
    held_port = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (held_port < 0) {
      return Refusal(Reason::kPortUnavailable,
                     "cannot open port " + path + ": " + std::strerror(errno) + " (check the device name)");
    }
    // For example, descriptor 7 is named "/dev/fd/7".
    port_for_driver = "/dev/fd/" + std::to_string(held_port);
    // With very many open files the descriptor number alone can make the name too long.
    if (port_for_driver.size() > kLongestPortName) {
      ReleasePort();
      return Refusal(Reason::kPortUnavailable,
                     "cannot name port " + path + " for the driver: too many open files in this process");
    }
    return {};
  }

  // Whether the failure of a transaction that took `took` came from the
  // port rather than from the PLC: the device is gone, or the driver's reads
  // failed far sooner than its time-out (a hung-up port fails at once).
  PortState Probe(const std::vector<LogLine>& log, Clock::duration took) const {
    // For a port other than a relay, a path that no longer exists (ENOENT) also counts as gone.
    if (relay && relay->lost()) return PortState::kGone;
    struct stat info {};
    if (!relay && !IsNoCommunicationName(config.port) && stat(config.port.c_str(), &info) != 0 && errno == ENOENT) {
      return PortState::kGone;
    }
    // Waits that ended without a reply; a reply with a bad block check came back.
    int64_t waits = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      // An "error receiving" line right after an "LRC error" line means a reply did arrive with a
      // bad check, so it is not counted as a wait.
      const bool bad_check = i > 0 && log[i - 1].text.find("LRC error") != std::string::npos;
      if (log[i].text.find("error receiving") != std::string::npos && !bad_check) ++waits;
    }
    // Each counted wait contributes half the time-out: at 100 units, 3 waits give 100 * 10 * 3 / 2
    // = 1500 ms.
    const auto budget = std::chrono::milliseconds(int64_t{TimeoutUnits()} * 10 * waits / 2);
    // The port counts as gone only when every attempt ended in a wait and the whole transaction
    // still took less than half the time those waits should have taken.
    return waits == kAttempts && took < budget ? PortState::kGone : PortState::kUp;
  }

  Status Ready() const {
    // The module-wide flag is tested first, because it refuses every line of the process, started
    // or not.
    if (g_module_ended) return Ended();
    if (!started) return Refusal(Reason::kNotOpen, "the line is not open; call Open() first");
    return {};
  }

  // One data command; `text` must live through the call.
  Status Transfer(int32_t command, const std::string& text, const AddressDescriptor& descriptor, int32_t kind,
                  int32_t count, void* data) {
    IoRequest io{};
    io.text = text.c_str();
    io.descriptor = descriptor;
    io.kind = kind;
    io.count = count;
    io.data = data;
    // The hook runs before the clock starts, so its own time is not counted in the duration that
    // Probe judges.
    if (on_command) on_command();
    const auto started_at = Clock::now();
    CallOutcome outcome = instance.Run(command, &io);
    const int failed_attempts = FailedAttempts(outcome.log);
    if (outcome.result == KOV_RESULT_OK) return Status::Done(failed_attempts + 1);
    const PortState port = Probe(outcome.log, Clock::now() - started_at);
    // For a lost relay the cause is appended to the port name shown in the error.
    const std::string shown = relay && relay->lost() ? config.port + " (" + relay->lost_cause() + ")" : config.port;
    Error error = TransactionError(outcome.result, std::move(outcome.log), text, port, shown);
    error.attempts = failed_attempts;
    return error;
  }

  Result<uint16_t> SingleRead(const std::string& text, const AddressDescriptor& descriptor, int32_t kind) {
    // The single value travels in bytes 2 and 3 of a 4-byte buffer and is copied into the word in
    // host order.
    uint8_t buffer[4] = {};
    const Status status = Transfer(KOV_SINGLE_READ, text, descriptor, kind, 1, buffer);
    if (!status) return status.error();
    uint16_t word;
    std::memcpy(&word, buffer + 2, sizeof word);
    return Result<uint16_t>(word, status.attempts());
  }

  Status SingleWrite(const std::string& text, const AddressDescriptor& descriptor, int32_t kind, uint16_t word) {
    uint8_t buffer[4] = {};
    // A write uses the same bytes 2 and 3 that SingleRead takes its value from.
    std::memcpy(buffer + 2, &word, sizeof word);
    return Transfer(KOV_SINGLE_WRITE, text, descriptor, kind, 1, buffer);
  }

  // A block of `count` units of `form` at `text`, checked by the driver.
  Result<AddressDescriptor> BlockOf(const std::string& text, Form form, int count) {
    // The driver limits blocks in bytes, so a word block may hold half as many units.
    const int limit = form == Form::kWord ? KOV_BLOCK_MAX_BYTES / 2 : KOV_BLOCK_MAX_BYTES;
    const char* unit = form == Form::kWord ? "words" : "bytes";
    // The count is checked before the driver is asked, so an out-of-range count never reaches the
    // descriptor cache.
    if (count < 1 || count > limit) {
      return Refusal(Reason::kOutOfRange, Upper(text) + ": a block holds 1 to " + std::to_string(limit) + " " + unit +
                                              ", not " + std::to_string(count));
    }
    auto descriptor = instance.Block(text, count);
    if (!descriptor) return descriptor;
    // A 16-bit descriptor means a word operand; a word block over a byte operand is refused, and
    // so is the reverse.
    const bool word = descriptor->width == 16;
    if (word != (form == Form::kWord)) {
      return Refusal(Reason::kTypeMismatch,
                     Upper(text) + ": a block of " + unit + " needs a " +
                         (form == Form::kWord ? "word operand such as MW0" : "byte operand such as MB0.8"));
    }
    return descriptor;
  }
};

Line::Line() : state_(std::make_unique<State>()) {}

Line::~Line() { CloseOnDestruction(); }

// The moved-from line keeps a null state_, so its destructor's CloseOnDestruction does nothing.
Line::Line(Line&& other) noexcept : state_(std::move(other.state_)) {}

Line& Line::operator=(Line&& other) noexcept {
  if (this != &other) {
    // This line's open port is closed before it takes over the other line's state.
    CloseOnDestruction();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Line::CloseOnDestruction() noexcept {
  // A best-effort close whose result is ignored; nothing is sent once the module has ended.
  if (state_ && state_->port_open && !g_module_ended) state_->instance.Run(KOV_CLOSE_COM, nullptr);
}

Status Line::Open(const LineConfig& config) {
  State& s = *state_;
  s.CheckThread();
  // Opening a started line closes it (ignoring the result), gives the number back and runs a fresh
  // cold start.
  if (s.started) {
    // Started anew whatever the old port did on closing.
    (void)Close();
    s.started = false;
    s.ReleasePort();
    s.instance.Forget();
  }
  // The owner is set before any check, so even a failed Open ties the line to this thread.
  s.owner = std::this_thread::get_id();
  // The configuration is stored before validation, so config() returns it even when Open fails.
  s.config = config;
  if (g_module_ended) return Ended();
  const SerialSettings& serial = config.settings;
  if (config.port.empty()) return Refusal(Reason::kSetup, "no port given");
  // The baud rate is narrowed to 16 bits for the driver below, hence the upper bound of 65535.
  if (serial.baud < 1 || serial.baud > 65535) {
    return Refusal(Reason::kSetup, "baud rate " + std::to_string(serial.baud) + " out of range (1 to 65535)");
  }
  if (serial.data_bits < 5 || serial.data_bits > 8) {
    return Refusal(Reason::kSetup, "data bits " + std::to_string(serial.data_bits) + " out of range (5 to 8)");
  }
  // One driver time-out unit is 10 ms.
  if (config.timeout.count() < 10) return Refusal(Reason::kSetup, "time-out below 10 ms");
  const HostInitFile host_file{config.init_file_from_current_folder, config.init_file};
  // -1 asks for any free number; numbers above kHighestNumber are allowed only with the host's own
  // initialisation file.
  if (config.number < -1 || (config.number > kHighestNumber && !host_file.given())) {
    return Refusal(Reason::kSetup, "instance number " + std::to_string(config.number) + " out of range (0 to 99)");
  }
  // The module is loaded before the port is resolved, so a load failure leaves no descriptor or
  // relay behind.
  if (Status loaded = s.instance.Load(config.module_path); !loaded) return loaded;
  if (Status named = s.NamePort(); !named) return named;
  // The range checks above keep the baud rate and data bits intact through the 16-bit casts.
  const ::LineSettings settings{static_cast<uint16_t>(serial.baud), static_cast<uint16_t>(serial.data_bits),
                                StopBitsCode(serial.stop_bits), static_cast<uint16_t>(serial.parity)};
  Status started = s.instance.Start(config.number, config.model, host_file, s.port_for_driver, settings,
                                    s.TimeoutUnits(), config.port);
  // On failure the descriptor, the relay and the number are all given back, and started stays
  // false.
  if (!started) {
    s.ReleasePort();
    s.instance.Forget();
    return started;
  }
  s.started = true;
  // A no-port line is started but not marked open, so Close-on-destruction sends nothing for it.
  s.port_open = !IsNoCommunicationName(config.port);
  return {};
}

Status Line::Close() {
  State& s = *state_;
  s.CheckThread();
  // Close on a never-started line, or after the module has ended, succeeds without doing anything.
  if (!s.started || g_module_ended) return {};
  CallOutcome outcome = s.instance.Run(KOV_CLOSE_COM, nullptr);
  if (outcome.result != KOV_RESULT_OK) {
    return Error{Reason::kPortLost, "cannot close port " + s.config.port + " (the driver's close failed)",
                 std::move(outcome.log)};
  }
  s.port_open = false;
  // A device server serves one client at a time: a closed line lets it go.
  s.relay.reset();
  return {};
}

Status Line::End() {
  State& s = *state_;
  s.CheckThread();
  if (g_module_ended) return Ended();
  if (!s.started) return Refusal(Reason::kNotOpen, "the line was never opened; call Open() first");
  // The flag is set whatever EndKov returns, so from now on every line in the process refuses
  // commands.
  CallOutcome outcome = s.instance.Run(KOV_END_KOV, nullptr);
  g_module_ended = true;
  s.port_open = false;
  if (outcome.result != KOV_RESULT_OK) {
    return Error{Reason::kPortLost, "cannot close port " + s.config.port + " (the driver's close failed)",
                 std::move(outcome.log)};
  }
  return {};
}

Status Line::Reopen() {
  State& s = *state_;
  s.CheckThread();
  if (g_module_ended) return Ended();
  if (!s.started) return Refusal(Reason::kNotOpen, "the line was never opened; call Open() first");
  // The line is marked closed before the close is tried, so a failed close still leaves it marked
  // closed.
  s.port_open = false;
  CallOutcome closed = s.instance.Run(KOV_CLOSE_COM, nullptr);
  if (closed.result != KOV_RESULT_OK) {
    return Error{Reason::kPortLost, "cannot close port " + s.config.port + " before reopening it",
                 std::move(closed.log)};
  }
  // A held name points at the device as it was; a device that came back is
  // found again by its path.
  if (s.MustHoldPort()) {
    if (Status named = s.NamePort(); !named) return named;
    ChangeParams change{};
    // strncpy copies at most size minus one into a value-initialised struct, so the name stays
    // terminated.
    std::strncpy(change.port_name, s.port_for_driver.c_str(), sizeof change.port_name - 1);
    change.timeout = -1;
    CallOutcome outcome = s.instance.Run(KOV_CHANGE_KOV_PARAMS, &change);
    if (outcome.result != KOV_RESULT_OK) {
      return Error{
          Reason::kPortUnavailable,
          "cannot reopen port " + s.config.port + " (check that it is back and that no other program holds it)",
          std::move(outcome.log)};
    }
    s.port_open = true;
    return {};
  }
  // A name that is not held is reopened by the driver under the name it already stores.
  CallOutcome outcome = s.instance.Run(KOV_RE_OPEN_COM, nullptr);
  if (outcome.result != KOV_RESULT_OK) {
    return Error{Reason::kPortUnavailable,
                 "cannot reopen port " + s.config.port + " (check that it is back and that no other program holds it)",
                 std::move(outcome.log)};
  }
  // As in Open, a no-port name never counts as an open port.
  s.port_open = !IsNoCommunicationName(s.config.port);
  return {};
}

bool Line::is_open() const { return state_->port_open; }
std::optional<DeviceServer> Line::device_server() const {
  // Only a line on a device server's port has a relay to describe.
  if (!state_->relay) return std::nullopt;
  return state_->relay->Info();
}
const LineConfig& Line::config() const { return state_->config; }
// Before a start this is the configured model; after it, the instance's model, which may have been
// read back from the driver.
Model Line::model() const { return state_->started ? state_->instance.model() : state_->config.model; }

void Line::OnCommand(std::function<void()> hook) { state_->on_command = std::move(hook); }
// -1 while the line is not started.
int32_t Line::number() const { return state_->started ? state_->instance.number() : -1; }

// A block_count of 0 checks a single point with the kind of the operand's default type; a positive
// count checks a block, including its area.
Result<Form> Line::Check(std::string_view operand, int block_count) {
  State& s = *state_;
  s.CheckThread();
  if (Status ready = s.Ready(); !ready) return ready.error();
  const std::string text(operand);
  if (block_count < 0) {
    return Refusal(Reason::kOutOfRange, Upper(text) + ": a block of " + std::to_string(block_count) + " units");
  }
  auto descriptor =
      block_count > 0 ? s.instance.Block(text, block_count) : s.instance.Single(text, KindFor(DefaultType(text)));
  if (!descriptor) return descriptor.error();
  return FormOf(*descriptor);
}

Result<int32_t> Line::Read(std::string_view operand, Signedness signedness) {
  const bool is_signed = signedness == Signedness::kSigned;
  State& s = *state_;
  auto form = Check(operand);
  if (!form) return form.error();
  const std::string text(operand);
  // Bits read with the digital kind, signed values with the signed-byte kind, and everything else
  // with kind 0; a kind that differs from Check's is parsed and cached under a separate key.
  const int32_t kind = *form == Form::kBit ? KOV_KIND_DIGITAL : is_signed ? KOV_KIND_SIGNED_BYTE : 0;
  auto descriptor = s.instance.Single(text, kind);
  if (!descriptor) return descriptor.error();
  auto word = s.SingleRead(text, *descriptor, kind);
  if (!word) return word.error();
  // Bits and unsigned values are returned as 0 to 65535; signed values are reinterpreted as
  // 16-bit, so 0xFFFE reads as -2.
  if (*form == Form::kBit || !is_signed) return Result<int32_t>(int32_t{*word}, word.attempts());
  return Result<int32_t>(int32_t{static_cast<int16_t>(*word)}, word.attempts());
}

Status Line::Write(std::string_view operand, int32_t value) {
  State& s = *state_;
  auto form = Check(operand);
  if (!form) return form.error();
  const std::string text(operand);
  // The ranges accept both the signed and unsigned readings of a byte or word; -1 written to a
  // word is sent as 0xFFFF through the cast below.
  const int32_t low = *form == Form::kBit ? 0 : *form == Form::kByte ? -128 : -32768;
  const int32_t high = *form == Form::kBit ? 1 : *form == Form::kByte ? 255 : 65535;
  if (value < low || value > high) {
    return Refusal(Reason::kOutOfRange, Upper(text) + ": " + std::to_string(value) + " is out of range (" +
                                            std::to_string(low) + " to " + std::to_string(high) + "); nothing sent");
  }
  // The write kind comes from the operand's default type, not from the form Check returned.
  const int32_t kind = KindFor(DefaultType(text));
  auto descriptor = s.instance.Single(text, kind);
  if (!descriptor) return descriptor.error();
  return s.SingleWrite(text, *descriptor, kind, static_cast<uint16_t>(value));
}

Result<std::vector<uint8_t>> Line::ReadBytes(std::string_view operand, int count) {
  State& s = *state_;
  s.CheckThread();
  if (Status ready = s.Ready(); !ready) return ready.error();
  const std::string text(operand);
  auto descriptor = s.BlockOf(text, Form::kByte, count);
  if (!descriptor) return descriptor.error();
  std::vector<uint8_t> bytes(static_cast<size_t>(count));
  const Status status = s.Transfer(KOV_BLOCK_READ, text, *descriptor, 0, count, bytes.data());
  if (!status) return status.error();
  return Result<std::vector<uint8_t>>(std::move(bytes), status.attempts());
}

Result<std::vector<uint16_t>> Line::ReadWords(std::string_view operand, int count) {
  State& s = *state_;
  s.CheckThread();
  if (Status ready = s.Ready(); !ready) return ready.error();
  const std::string text(operand);
  auto descriptor = s.BlockOf(text, Form::kWord, count);
  if (!descriptor) return descriptor.error();
  // The driver hands words over low byte first, whatever the host's byte order.
  std::vector<uint8_t> bytes(2 * static_cast<size_t>(count));
  const Status status = s.Transfer(KOV_BLOCK_READ, text, *descriptor, 0, count, bytes.data());
  if (!status) return status.error();
  std::vector<uint16_t> words(static_cast<size_t>(count));
  // Low byte first: the bytes 0x34 and 0x12 become 0x1234.
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return Result<std::vector<uint16_t>>(std::move(words), status.attempts());
}

Status Line::WriteBytes(std::string_view operand, const std::vector<uint8_t>& bytes) {
  State& s = *state_;
  s.CheckThread();
  if (Status ready = s.Ready(); !ready) return ready;
  const std::string text(operand);
  // An empty vector gives a count of 0, which BlockOf refuses; the cap at 1000 keeps the
  // conversion to int in range.
  const int count = static_cast<int>(std::min<size_t>(bytes.size(), 1000));
  auto descriptor = s.BlockOf(text, Form::kByte, count);
  if (!descriptor) return descriptor.error();
  // The copy gives the driver a writable buffer, while the caller's vector stays const.
  std::vector<uint8_t> buffer = bytes;
  return s.Transfer(KOV_BLOCK_WRITE, text, *descriptor, 0, count, buffer.data());
}

Status Line::WriteWords(std::string_view operand, const std::vector<uint16_t>& words) {
  State& s = *state_;
  s.CheckThread();
  if (Status ready = s.Ready(); !ready) return ready;
  const std::string text(operand);
  const int count = static_cast<int>(std::min<size_t>(words.size(), 1000));
  auto descriptor = s.BlockOf(text, Form::kWord, count);
  if (!descriptor) return descriptor.error();
  // Each word is laid out low byte first, matching what ReadWords expects back.
  std::vector<uint8_t> buffer(2 * words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    buffer[2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
    buffer[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  }
  return s.Transfer(KOV_BLOCK_WRITE, text, *descriptor, 0, count, buffer.data());
}

Result<Value> Line::Read(const Point& point) {
  State& s = *state_;
  s.CheckThread();
  if (Status ready = s.Ready(); !ready) return ready.error();
  // Place resolves the point into its operand parts; the read then reuses the planner through a
  // one-point plan without merging and a single Poll round.
  auto placed = Place(s.instance, point);
  if (!placed) return placed.error();
  PlanOptions options;
  options.merge = false;
  auto plan = PlanPlaced(&s.instance, s.instance.model(), {point}, {*placed}, options);
  if (!plan) return plan.error();
  Round round = Poll(*plan);
  PointValue& value = round.values.front();
  if (value.quality != Quality::kGood) return std::move(value.error);
  return Result<Value>(value.value, round.attempts);
}

Status Line::Write(const Point& point, double number) {
  State& s = *state_;
  s.CheckThread();
  if (Status ready = s.Ready(); !ready) return ready;
  auto placed = Place(s.instance, point);
  if (!placed) return placed.error();
  // The value is checked against the type before anything is sent.
  if (!InRange(point.type, number)) {
    char text[64];
    // %.17g prints enough digits for the double to read back unchanged.
    std::snprintf(text, sizeof text, "%.17g", number);
    return Refusal(Reason::kOutOfRange, Upper(point.operand) + ": " + text + " does not fit type " +
                                            TypeName(point.type) + "; nothing sent");
  }
  uint16_t first = 0;
  uint16_t second = 0;
  // Split yields the single word of a narrow type, or both words of a wide one.
  Split(point, number, &first, &second);
  const std::vector<PlacedPart>& parts = placed->parts;
  if (!IsWide(point.type)) {
    const int32_t kind = KindFor(point.type);
    auto descriptor = s.instance.Single(parts[0].operand, kind);
    if (!descriptor) return descriptor.error();
    return s.SingleWrite(parts[0].operand, *descriptor, kind, first);
  }
  // A wide point whose two words are adjacent goes out as one two-word block write; otherwise it
  // takes two single writes, first then second.
  if (placed->adjacent) return WriteWords(parts[0].operand, {first, second});
  int attempts = 0;
  for (size_t i = 0; i < 2; ++i) {
    auto descriptor = s.instance.Single(parts[i].operand, 0);
    if (!descriptor) return descriptor.error();
    Status status = s.SingleWrite(parts[i].operand, *descriptor, 0, i == 0 ? first : second);
    if (!status) {
      Error error = status.error();
      // The attempts of the earlier, successful write are added to the failing write's error.
      error.attempts += attempts;
      return error;
    }
    attempts += status.attempts();
  }
  return Status::Done(attempts);
}

// Polls with default options.
Round Line::Poll(const Plan& plan) { return Poll(plan, PollOptions{}); }

Result<Plan> Line::MakePlan(const std::vector<Point>& points, std::chrono::microseconds turnaround, bool merge) {
  State& s = *state_;
  s.CheckThread();
  if (Status ready = s.Ready(); !ready) return ready.error();
  PlanOptions options;
  // The cost model is built from the serial settings and the given turnaround.
  options.cost = CostModel::For(s.config.settings, turnaround);
  options.merge = merge;
  return PlanWith(s.instance, points, options);
}

namespace {

// Whether the round is to make no further read.
bool CutShort(const PollOptions& options, Clock::time_point started_at, const Error& last_error) {
  // The round stops on the stop flag, on the time budget running out (0 means no budget), or after
  // a read that got no reply when that option is set.
  if (options.stop != nullptr && options.stop->load()) return true;
  if (options.budget.count() > 0 && Clock::now() - started_at >= options.budget) return true;
  return options.stop_at_first_no_reply && last_error.reason == Reason::kNoReply;
}

// Reasons are tested in order: no reply first, then the stop flag; the budget is assumed only when
// neither applies.
Error NotRead(const PollOptions& options, const Error& last_error) {
  if (options.stop_at_first_no_reply && last_error.reason == Reason::kNoReply) {
    return Error{Reason::kNotRead, "not read: an earlier read of the round got no reply", {}};
  }
  if (options.stop != nullptr && options.stop->load()) {
    return Error{Reason::kNotRead, "not read: the round was stopped", {}};
  }
  return Error{Reason::kNotRead, "not read: the round used up its time budget", {}};
}

}  // namespace

Round Line::Poll(const Plan& plan, const PollOptions& options) {
  State& s = *state_;
  s.CheckThread();
  const auto started_at = Clock::now();
  Round round;
  // One value per point; each stays not good until the final pass below sets it.
  round.values.resize(plan.points.size());
  // Each point's parts, as they arrive: a 32-bit point is good only when
  // both of its words are.
  std::vector<uint32_t> parts(2 * plan.points.size(), 0);
  // Counts how many parts of each point have arrived.
  std::vector<int> arrived(plan.points.size(), 0);
  auto fail_all = [&](const Error& error) {
    for (PointValue& value : round.values) value.error = error;
  };
  if (Status ready = s.Ready(); !ready) {
    fail_all(ready.error());
    return round;
  }
  // A plan made for another model is refused, because PartFromBlock decodes the bytes by the
  // plan's model.
  if (plan.model != s.instance.model()) {
    fail_all(Refusal(Reason::kSetup, std::string("the plan was made for a ") + ModelName(plan.model) +
                                         ", the line talks to a " + ModelName(s.instance.model())));
    return round;
  }
  Error last_error;
  for (const PlannedRead& read : plan.reads) {
    // Once the round is cut short, every remaining read's points get the same NotRead error, which
    // is built only the first time.
    if (round.cut_short || CutShort(options, started_at, last_error)) {
      if (!round.cut_short) last_error = NotRead(options, last_error);
      round.cut_short = true;
      for (const Served& served : read.serves) round.values[served.point].error = last_error;
      continue;
    }
    ++round.reads;
    std::vector<uint8_t> bytes;
    uint16_t word = 0;
    Error error;
    if (read.block) {
      // A block read still goes through Block, so the parse comes from the cache but the area
      // check runs again.
      auto descriptor = s.instance.Block(read.operand, read.count);
      if (descriptor) {
        bytes.resize(static_cast<size_t>(read.count));
        const Status status = s.Transfer(KOV_BLOCK_READ, read.operand, *descriptor, 0, read.count, bytes.data());
        round.attempts += status.attempts();
        error = status.error();
      } else {
        error = descriptor.error();
      }
    } else {
      // A single read takes its kind from the type of the first point it serves.
      const Type type = plan.points[read.serves.front().point].type;
      const int32_t kind = KindFor(type);
      auto descriptor = s.instance.Single(read.operand, kind);
      if (descriptor) {
        auto value = s.SingleRead(read.operand, *descriptor, kind);
        round.attempts += value.attempts();
        if (value) word = *value;
        error = value.error();
      } else {
        error = descriptor.error();
      }
    }
    // last_error is overwritten after every read, success included, so the no-reply stop only
    // looks at the read just made.
    last_error = error;
    if (error.failed()) {
      ++round.failed_reads;
      for (const Served& served : read.serves) round.values[served.point].error = error;
      continue;
    }
    for (const Served& served : read.serves) {
      const Type type = plan.points[served.point].type;
      // Each point has two slots, indexed by its part number: part 1 of point 3 lands in slot 7.
      parts[2 * served.point + static_cast<size_t>(served.part)] =
          read.block ? PartFromBlock(plan.model, type, bytes.data(), served.offset, served.bit)
                     : PartFromValueWord(type, word);
      ++arrived[served.point];
    }
  }
  for (size_t i = 0; i < plan.points.size(); ++i) {
    PointValue& value = round.values[i];
    const int needed = IsWide(plan.points[i].type) ? 2 : 1;
    // A point with no error but fewer parts than its type needs was not covered by the plan.
    if (value.error.failed() || arrived[i] < needed) {
      if (!value.error.failed()) value.error = Refusal(Reason::kSetup, "the plan does not cover this point");
      continue;
    }
    value.quality = Quality::kGood;
    // Compose joins the one or two parts into the point's value.
    value.value = Compose(plan.points[i], parts[2 * i], parts[2 * i + 1]);
  }
  round.duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_at);
  return round;
}

// Ends the module without a started line: a fresh instance, never started and holding no port,
// carries the EndKov call.
Status EndModule(const std::string& module_path) {
  if (g_module_ended) return Ended();
  Instance instance;
  if (Status loaded = instance.Load(module_path); !loaded) return loaded;
  // EndKov ends the module through any instance block; this one, never
  // started, holds no port for it to close.
  CallOutcome outcome = instance.Run(KOV_END_KOV, nullptr);
  // As in Line::End, the flag is set whatever EndKov returns.
  g_module_ended = true;
  if (outcome.result != KOV_RESULT_OK) {
    return Error{Reason::kPortLost, "the module's EndKov failed (a port did not close)", std::move(outcome.log)};
  }
  return {};
}

}  // namespace tavro::host
