// tavro::host: a C++17 library for programs that talk to Klöckner MOELLER PLCs
// (PS32, PS306, PS316) through the tavro driver module.
//
// The library is a host of the module like any other: it loads libtavro.so at
// run time with dlopen, provides the logging function `err` the module calls,
// and does everything through KovMain (see <tavro/kov.h>). On top of that it
// offers:
//
//   - Line: one serial line to one PLC. Open it with a port, the PLC model,
//     the line settings and a time-out; read and write operands given as text
//     ("MW12", "M3.4", "MB10.8", blocks "MB0.0" x 16); close and reopen it.
//   - Point: a typed data point (bit, 8-, 16- and 32-bit integers, float over
//     two consecutive words), read and written with a range check.
//   - The poll planner: MakePlan() turns a list of points into the fewest,
//     cheapest telegrams (block reads of up to 64 bytes where that saves line
//     time), and Line::Poll() runs one round of such a plan.
//
// Failures never throw: every call returns a Result or a Status that names the
// reason (Reason) in a value and carries the driver's own log lines. Both are
// [[nodiscard]]: a failure cannot be dropped without a word.
//
// Threads: a Line belongs to the thread that opened it; use it from that
// thread only (a thread may own several lines). Every build of the library
// checks this on every call and aborts with a message when it is broken. The
// log callback and the module loader may be used from any thread.
//
// The current folder: the driver reads its initialisation file from the
// process's current folder, during ColdStart only. Line::Open therefore
// switches the process's current folder to the library's private one for the
// few milliseconds of that call, under a lock the other lines of the process
// wait for; a thread of the program that resolves relative paths at that
// moment would see the private folder. The free MakePlan() does the same
// only for a point list with an operand not of the plain forms (see there).
// Nothing else switches it: Line::MakePlan() plans with the line's own
// driver instance.
//
// Linking: CMake `find_package(tavro)` then `target_link_libraries(app
// PRIVATE tavro::host)`, or `pkg-config --cflags --libs tavro-host`. The
// executable then exports `err` to the module; link nothing else that
// defines `err`.
#ifndef TAVRO_HOST_HPP
#define TAVRO_HOST_HPP

#include <tavro/kov.h>
#include <tavro/plc_models.hpp>
#include <tavro/serial_settings.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavro::host {

// The attempts the driver makes at a data command before it gives up.
inline constexpr int kAttempts = 6;

// ---------------------------------------------------------------------------
// Log lines of the driver
// ---------------------------------------------------------------------------

// One line the driver wrote through `err`: its level (KOV_LOG_DETAIL 8 or
// KOV_LOG_OUTCOME 32) and the formatted text, e.g. "TAVRO> Receive() LRC error".
struct LogLine {
  int32_t level = 0;
  std::string text;
};
inline bool operator==(const LogLine& a, const LogLine& b) { return a.level == b.level && a.text == b.text; }
inline bool operator!=(const LogLine& a, const LogLine& b) { return !(a == b); }

// Receives every line the driver writes, on the thread whose command wrote it.
// `instance` is the instance (KOV) number of the Line that was running the
// command, or -1 when the line came from a caller of KovMain outside Line.
// The callback must not call back into a Line.
using LogCallback = std::function<void(const LogLine& line, int32_t instance)>;

// Process-wide; replaces the earlier callback. An empty callback drops the
// lines (they still reach the Error of a failed command).
void SetLogCallback(LogCallback callback);

// Besides the callback, the lines can be written to a stream, as the tools
// show the driver's log on stderr. By default they are written nowhere.
struct LogOptions {
  std::FILE* stream = nullptr;  // nullptr: write nowhere
  int32_t min_level = 0;        // lines below this level are not written (still captured)
  bool timestamps = true;       // "2026-12-12T13:45:01.123+01:00 [8] TAVRO> ..."
};

// Process-wide, as `err` is a single function of the host.
void ConfigureLog(const LogOptions& options);
LogOptions CurrentLogOptions();

// The driver's line without its "TAVRO> " prefix, to show it to a user.
std::string WithoutPrefix(const std::string& text);

// Collects the lines `err` receives on the constructing thread while it lives,
// besides the callback. Captures nest; every capture alive on the thread
// receives each line.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LogLine>& lines() const { return lines_; }
  std::vector<std::string> texts() const;
  // The format of each line as the module passed it, before formatting.
  const std::vector<std::string>& formats() const { return formats_; }
  void clear() {
    lines_.clear();
    formats_.clear();
  }

 private:
  friend void Deliver(const LogLine& line, const char* format);
  std::vector<LogLine> lines_;
  std::vector<std::string> formats_;
  LogCapture* outer_;
};

// ---------------------------------------------------------------------------
// Failures as values
// ---------------------------------------------------------------------------

enum class Reason {
  kNone,             // no failure
  kSetup,            // the module could not be loaded, the private folder or the
                     // initialisation file could not be written, the driver did
                     // not take the model, or the settings are invalid
  kPortUnavailable,  // the port could not be opened: missing, in use, or it
                     // refused the line settings
  kNotOpen,          // the line is not open (never opened, or closed)
  kOperandRefused,   // the driver refused the operand or data point (its log
                     // line says why: syntax, range, block size, memory gap),
                     // or a block runs past the last byte of its area (the
                     // message names the area's last operand)
  kTypeMismatch,     // the point's type does not fit its operand form
  kOutOfRange,       // a value outside what the point or operand can hold;
                     // nothing was sent
  kNoReply,          // the PLC did not answer, or its answers stopped short,
                     // on every attempt
  kBadBlockCheck,    // the PLC's replies failed their checks (block check, or
                     // the announced data length) on every attempt
  kWriteRefused,     // the PLC refused the write (negative acknowledgement)
  kPortLost,         // the port failed under the driver (unplugged, hung up);
                     // Reopen() once it is back
  kNotRead,          // a point of a poll round whose read was never made: the
                     // round was cut short (PollOptions)
};

// "no reply", "bad block check", ...
const char* ReasonName(Reason reason);

struct Error {
  Reason reason = Reason::kNone;
  // One line for a user: what failed, for which operand, and what to check.
  std::string message;
  // The driver's lines of the failed command, in order.
  std::vector<LogLine> log;
  // The exchanges with the PLC the command tried, each failed (up to
  // kAttempts for one data command); 0 when it failed before the line.
  int attempts = 0;

  bool failed() const { return reason != Reason::kNone; }
};

// The outcome of a command that gives back nothing.
class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  Status(Error error) : error_(std::move(error)) {}
  // Success after `attempts` exchanges with the PLC.
  static Status Done(int attempts) {
    Status status;
    status.attempts_ = attempts;
    return status;
  }
  bool ok() const { return !error_.failed(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  // The exchanges with the PLC the command took, the failed ones included:
  // 1 for a data command answered at once, more after retries, 0 for a
  // call that sent nothing.
  int attempts() const { return ok() ? attempts_ : error_.attempts; }

 private:
  Error error_;
  int attempts_ = 0;
};

// Prints that the value of a failed Result was asked for, with its error,
// and aborts: reading it would be reading nothing.
[[noreturn]] void AbortOnFailedValue(const Error& error);

// A value, or the Error that kept it from being had.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(T value, int attempts) : value_(std::move(value)), attempts_(attempts) {}
  Result(Error error) : error_(std::move(error)) {}
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The value; asking a failed Result for it aborts the program with the
  // error's message. Check ok() first, or use value_or().
  const T& value() const& { return Checked(); }
  T& value() & { return Checked(); }
  T&& value() && { return std::move(Checked()); }
  const T& operator*() const { return Checked(); }
  const T* operator->() const { return &Checked(); }
  // The value, or `fallback` for a failed Result.
  T value_or(T fallback) const { return ok() ? *value_ : std::move(fallback); }
  const Error& error() const { return error_; }
  Status status() const { return ok() ? Status::Done(attempts_) : Status(error_); }
  // As Status::attempts().
  int attempts() const { return ok() ? attempts_ : error_.attempts; }

 private:
  const T& Checked() const {
    if (!value_) AbortOnFailedValue(error_);
    return *value_;
  }
  T& Checked() {
    if (!value_) AbortOnFailedValue(error_);
    return *value_;
  }
  std::optional<T> value_;
  Error error_;
  int attempts_ = 0;
};

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

// Where the module is looked for when no path is given: libtavro.so beside
// the executable, the library folder of an installed tree beside it
// (../lib/libtavro.so), and the library folder of the installation whose
// <tavro/host.hpp> the program was compiled with (InstalledModulePath()).
std::vector<std::string> ModuleCandidates();
// The first candidate that exists, or "" when none does.
std::string DefaultModulePath();

// The module of the installation whose header the program was compiled
// with, found from the header's own path: <includedir>/../lib/libtavro.so
// in the install layout, so the installation may have been made with any
// prefix, or moved before the program was built. "" when the header was
// found by a relative path.
const char* InstalledModulePath();

// Noted once by the header in every program: where the header was found.
// Windows programs name the module themselves (tools/win).
void NoteHeaderPath(const char* header_path);
#if !defined(_WIN32)
namespace detail {
inline const bool kHeaderPathNoted = (NoteHeaderPath(__FILE__), true);
}  // namespace detail
#endif

// The installed module's path, for LineConfig::module_path or dlopen: the
// string the CMake package defines, else InstalledModulePath().
#ifndef TAVRO_MODULE_PATH
#define TAVRO_MODULE_PATH (::tavro::host::InstalledModulePath())
#endif

// Ends the module for the whole process (EndKov), for a program's shutdown:
// every line of the process then fails with kNotOpen, and none can be opened
// again; close the lines first. `module_path` as in LineConfig (""
// DefaultModulePath()): the module the lines loaded.
Status EndModule(const std::string& module_path = "");

// The module loaded with dlopen, KovMain looked up by name. Hosts that drive
// KovMain themselves (tests, special tools) use this; Line uses it inside.
// Lines with the same module path share one loaded copy.
class Module {
 public:
  Module() = default;
  ~Module();
  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // On failure returns an unloaded Module and puts the loader's message in
  // `error`.
  static Module Load(const std::string& path, std::string* error);

  bool loaded() const { return kov_main_ != nullptr; }
  int32_t Call(KovRequest& request) const { return kov_main_(&request); }
  KovMainFunction kov_main() const { return kov_main_; }

 private:
  void* handle_ = nullptr;
  KovMainFunction kov_main_ = nullptr;
};

// ---------------------------------------------------------------------------
// Lines
// ---------------------------------------------------------------------------

// "PS32", "PS306/PS316".
const char* ModelName(Model model);
// "ps32", "PS306", "ps316" (any case); nothing for anything else.
std::optional<Model> ModelFromName(std::string_view name);

struct LineConfig {
  // The serial device, e.g. "/dev/ttyS0" or "/dev/ttyUSB0". Any length: a
  // name longer than the driver's 11 characters is handed to it through a
  // descriptor the line holds.
  //
  // Or a serial device server on the network: "tcp://HOST:PORT" (raw TCP;
  // the line settings are the ones set on the server) or
  // "rfc2217://HOST:PORT" (Telnet COM-PORT-OPTION: `settings` are put on the
  // server's serial port, and DTR and RTS raised, each time the port opens).
  // HOST is an IPv4 address, a host name or an IPv6 address in brackets
  // ("tcp://[::1]:2000"). The library connects, hands the driver a
  // pseudo-terminal and relays between the two on one thread of its own for
  // all such lines of the process. A refused or unreachable server is
  // kPortUnavailable; a connection that ends later makes the driver's next
  // command fail with kPortLost (Reopen() connects again); a server that
  // takes the telegrams and never answers is kNoReply, as on a wire. TCP
  // keep-alive gives a silent dead peer up after about 25 s.
  std::string port;
  Model model = Model::kPs32;
  SerialSettings settings;
  // How long the driver waits for each reply (it makes up to kAttempts).
  // Rounded up to the driver's 10 ms units.
  std::chrono::milliseconds timeout{1000};
  // Device servers only: how long connecting (and, for rfc2217://, the
  // server's answer to the COM-PORT-OPTION) may take. Host names are
  // resolved before it starts.
  std::chrono::milliseconds connect_timeout{3000};
  // The instance (KOV) number, 0 to 99; -1: the library picks one that no
  // other open line of this process uses.
  int32_t number = -1;
  // The module to load; "": DefaultModulePath().
  std::string module_path;
  // true: the library writes no initialisation file and the driver reads the
  // TAVRO*.INT files of the process's current folder, as a host that keeps
  // its own files wants; `model` is then ignored and Line::model() tells
  // what the driver found (PS32 when no file names the instance). Any
  // instance number from 0 up may be given.
  bool init_file_from_current_folder = false;
  // Not empty: an initialisation file of the host's own, which the driver
  // reads as it reads TAVRO.INT (the library hands it a copy in its private
  // folder, so the process's current folder stays where it is). As with
  // init_file_from_current_folder, `model` is then ignored and any instance
  // number from 0 up may be given.
  std::string init_file;
};

// What a line reached through a serial device server knows of the server.
struct DeviceServer {
  std::string address;  // the address connected to, e.g. "127.0.0.1:2000", "[::1]:2000"
  bool rfc2217 = false;
  // rfc2217:// only: the line settings the server confirmed, e.g. "19200
  // 8E1" ("" when it confirmed none, "?" for a part it left out), and its
  // signature when it gave one.
  std::string confirmed;
  std::string signature;
};

// Whether `port` names a device server: tcp://HOST:PORT or rfc2217://HOST:PORT.
bool IsDeviceServerPort(std::string_view port);

// One line for a user, e.g. "127.0.0.1:2000, raw TCP (line settings set on
// the server)" or "[::1]:2000, RFC 2217, confirmed 19200 8E1, signature ...".
std::string DeviceServerText(const DeviceServer& server);

// What a single operand holds, as the driver reports it.
enum class Form { kBit, kByte, kWord };

// A typed data point. The operand names where the value lives; the type
// says how its bits are read:
//
//   type                 operand form       value range
//   kBit                 bit   (M3.4)       0, 1
//   kInt8, kUInt8        byte  (MB3.8)      -128..127, 0..255
//   kInt16, kUInt16      word  (MW3)        -32768..32767, 0..65535
//   kInt32, kUInt32      word  (MW3) and the next word (MW4)
//   kFloat               word and the next word: IEEE 754 single precision
//
// A 32-bit point occupies operand numbers n and n + 1 (on a PS306/PS316,
// MW124 and MW125 are such a pair although the memory gap lies between them).
enum class Type { kBit, kInt8, kUInt8, kInt16, kUInt16, kInt32, kUInt32, kFloat };

// Which of the two words of a 32-bit point holds the high half.
enum class WordOrder {
  kLowWordFirst,   // word n: bits 0-15, word n + 1: bits 16-31
  kHighWordFirst,  // word n: bits 16-31, word n + 1: bits 0-15
};

// "mw12" -> "MW12": an operand's text as the driver and the library's
// messages quote it, so that a program can match or show it alike.
std::string Upper(std::string_view text);

// "bit", "int8", "uint8", "int16", "uint16", "int32", "uint32", "float".
const char* TypeName(Type type);
std::optional<Type> TypeFromName(std::string_view name);

struct Point {
  std::string operand;  // "M3.4", "MB3.8", "MW12"; for 32-bit types the first word
  Type type = Type::kUInt16;
  WordOrder word_order = WordOrder::kLowWordFirst;  // 32-bit types only
};

// The type a point gets when only its operand is known: kBit for bit
// operands, kUInt8 for bytes, kUInt16 for words (by the text's second
// character; the driver has the last word on the operand).
Type DefaultType(std::string_view operand);

// The value of a point as read, or to be written.
struct Value {
  // The number: 0 or 1 for a bit, the integer for integer types (exact for
  // every 32-bit integer), the float for kFloat.
  double number = 0;
  // The bits as read: the bit, the byte, the word, or both words joined by the
  // word order (for kFloat the IEEE 754 bits).
  uint32_t raw = 0;
};

// Whether `number` fits the type: an integer in the type's range for integer
// types and bits, a finite number within the float range for kFloat.
bool InRange(Type type, double number);

// The value a point holds once `number`, in range (InRange), is written to
// it: a float rounded to single precision, the bits the words then hold. A
// program shows it as written without reading it back.
Value WrittenValue(const Point& point, double number);

// The number of a value as text: an integer in full, a float in the shortest
// form that reads back as the same float ("21.5", "-0.1"), and for a float
// whose bits hold no number "NaN", "Infinity" or "-Infinity". A JSON
// document carries such a float as that text, a string where a number would
// stand, so that it can never pass for a number or for a missing value.
std::string NumberText(Type type, double number);

// "2026-12-13T08:41:05.123+01:00": the local time in ISO 8601 with
// milliseconds and the offset from UTC, as the library's log lines and the
// tools stamp what they show.
std::string LocalTimeStamp(std::chrono::system_clock::time_point when);

// The plan of a poll round; see MakePlan below.
struct Plan;
struct Round;

// How a poll round may end before its last read. A round on a dead line
// waits out every read's time-outs (kAttempts of them each): these bound it.
struct PollOptions {
  // When set, the flag is looked at before each read; once it is true no
  // further read is made. It may be set from any thread (a signal watcher,
  // a shutdown), and must outlive the Poll call.
  const std::atomic<bool>* stop = nullptr;
  // Above zero: no read is started once the round has taken this long; the
  // read under way finishes, so a round may overrun the budget by one read.
  std::chrono::milliseconds budget{0};
  // A read that gets no reply ends the round: a PLC that stays silent for one
  // read will most likely stay silent for the next.
  bool stop_at_first_no_reply = false;
};

// The port name that runs a line without a port: the driver opens nothing
// and every data command of the line fails with kNotOpen.
inline constexpr char kNoPort[] = "NULLDEV";

// How a single operand's byte or word is read.
enum class Signedness { kUnsigned, kSigned };

// One serial line to one PLC: one driver instance.
class Line {
 public:
  Line();
  ~Line();  // closes the port
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  // A line moves with its instance and its port; the moved-from line may only
  // be destroyed or assigned to.
  Line(Line&& other) noexcept;
  Line& operator=(Line&& other) noexcept;

  // Loads the module, writes the initialisation file for the model into the
  // library's private folder, and starts the instance with the port open
  // (ColdStart). The driver reads that file from the process's current
  // folder, so for the few milliseconds of ColdStart the current folder is
  // the private one, under a lock that the lines of other threads wait for
  // (not with init_file_from_current_folder). Opening a line that was opened
  // before starts it anew.
  Status Open(const LineConfig& config);
  // Releases the port (CloseCom). The line keeps its configuration and its
  // instance number: Reopen() opens the port again. The library never ends
  // the module (EndKov), since that would end every line of the process.
  Status Close();
  // Closes the port if it is open and opens it again with the same
  // configuration: the way back after kPortLost, or after Close().
  Status Reopen();
  // For a program's shutdown: closes this line's port and ends the module
  // (EndKov) through this line's instance, as EndModule() does. The module
  // then answers nothing more in this process, so every line of the process
  // fails with kNotOpen from here on and none can be opened again; close the
  // other lines first.
  Status End();

  // Whether the port is open. A line opened with the port name kNoPort
  // runs without a port: its data commands fail with kNotOpen.
  bool is_open() const;
  const LineConfig& config() const;
  Model model() const;     // the model the driver works with
  int32_t number() const;  // the instance number in use, -1 before Open
  // The device server of a tcp:// or rfc2217:// port, from the connection
  // made by the last Open or Reopen (also once it has been lost); nothing
  // for other ports and after Close().
  std::optional<DeviceServer> device_server() const;

  // --- Operands as text -----------------------------------------------
  // Single operands: a bit reads 0 or 1, a byte 0..255 (or -128..127
  // kSigned), a word 0..65535 (or -32768..32767 kSigned).
  Result<int32_t> Read(std::string_view operand, Signedness signedness = Signedness::kUnsigned);
  // A bit takes 0 or 1 (read-modify-write of its byte inside the driver), a
  // byte -128..255, a word -32768..65535; other values: kOutOfRange.
  Status Write(std::string_view operand, int32_t value);
  // A floating-point number, an integer wider than 32 bits or an unsigned
  // one of 32 would be cut or wrapped silently on its way to the int32_t
  // above (21.5 written as 21): it does not compile. Write a typed Point (Write(Point, double)) for a float, or
  // convert on purpose.
  template <typename Number,
            std::enable_if_t<std::is_floating_point_v<Number> || (std::is_integral_v<Number> && sizeof(Number) > 4) ||
                                 (std::is_unsigned_v<Number> && sizeof(Number) >= 4),
                             int> = 0>
  Status Write(std::string_view operand, Number value) = delete;

  // Blocks: `count` bytes from a byte operand ("MB0.0"), up to 64; or
  // `count` words from a word operand ("MW0"), up to 32. Words come in the
  // PLC's numbering: element i is word n + i. A block lies within one area:
  // one that would run past the area's last operand (IW63 on a PS306/PS316,
  // MW2172, MW124 before the memory gap) is refused with kOperandRefused,
  // naming that operand, and nothing is sent.
  Result<std::vector<uint8_t>> ReadBytes(std::string_view operand, int count);
  Result<std::vector<uint16_t>> ReadWords(std::string_view operand, int count);
  Status WriteBytes(std::string_view operand, const std::vector<uint8_t>& bytes);
  Status WriteWords(std::string_view operand, const std::vector<uint16_t>& words);

  // The form of an operand as the driver parses it, as a single data point
  // (block_count 0) or as a block of block_count bytes or words;
  // kOperandRefused with the driver's reason when it refuses the text or
  // the block. Sends nothing.
  Result<Form> Check(std::string_view operand, int block_count = 0);

  // Called before every data command the line hands to the driver (each
  // read of a plan, each read or write), e.g. to number the attempts in a
  // telegram trace. Runs on the line's thread.
  void OnCommand(std::function<void()> hook);

  // --- Typed points -----------------------------------------------------
  Result<Value> Read(const Point& point);
  // Checks the type and the range first (kTypeMismatch, kOutOfRange; nothing
  // sent). A 32-bit point is written with one block write of its two words,
  // or with two single writes where the memory gap lies between them.
  Status Write(const Point& point, double number);

  // --- Poll rounds ----------------------------------------------------------
  // The plan of `points` for this line: its model, its line settings for the
  // cost model, checked with its own driver instance (no other instance is
  // started and the current folder stays where it is; see the free MakePlan
  // below for the rules). Sends nothing.
  Result<Plan> MakePlan(const std::vector<Point>& points,
                        std::chrono::microseconds turnaround = std::chrono::microseconds(5000), bool merge = true);

  // Runs every read of the plan once, in order. A read that fails marks the
  // points it serves bad for this round, with its Error; there is no retry
  // beyond the driver's own attempts and no fall-back to other reads. The
  // plan must have been made for this line's model. `options` may cut the
  // round short between two reads (never inside one); the points of the
  // reads not made are then bad with kNotRead and Round::cut_short is set.
  Round Poll(const Plan& plan, const PollOptions& options);
  Round Poll(const Plan& plan);

 private:
  void CloseOnDestruction() noexcept;
  struct State;
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// The poll planner
// ---------------------------------------------------------------------------

// The line time the planner weighs. A read exchange for L data bytes puts a
// request telegram of 8 characters on the line and gets back a response
// telegram of L + 5 characters; each character takes bits_per_character /
// baud seconds, and each exchange costs `turnaround` on top (the PLC's
// reaction time plus the host's). So a read costs
//
//   (13 + L) * bits_per_character / baud + turnaround.
//
// At 9600 baud 8N2 (11 bits) a single word costs 15 characters, 17.2 ms plus
// the turnaround; a 64-byte block 77 characters, 88.2 ms plus the turnaround.
struct CostModel {
  uint32_t baud = 9600;
  int bits_per_character = 11;
  std::chrono::microseconds turnaround{5000};

  static CostModel For(const SerialSettings& settings,
                       std::chrono::microseconds turnaround = std::chrono::microseconds(5000));
  // Line time of one read exchange carrying `data_bytes`.
  std::chrono::microseconds ReadTime(int data_bytes) const;
  // Line time of one character.
  std::chrono::microseconds CharacterTime() const;
};

struct PlanOptions {
  CostModel cost;
  // false: every point read on its own, one single read per word or byte
  // (point by point), for comparison or for PLCs that must see each operand.
  bool merge = true;
  // The module whose address checks the planner uses; "": DefaultModulePath().
  std::string module_path;
};

// Where one part of a point is found in a read: part 0, or part 1 for the
// second word of a 32-bit point; `offset` is the byte offset of the part's
// first byte in the block (0 for a single read); `bit` the bit number in that
// byte for bit points, else -1.
struct Served {
  size_t point = 0;
  int part = 0;
  int offset = 0;
  int bit = -1;
};

// One read telegram exchange of a plan.
struct PlannedRead {
  bool block = false;       // true: BlockRead of `count` bytes; false: SingleRead
  std::string operand;      // the text the driver is given: "MB10.8" for a block,
                            // the point's own operand (or its second word) otherwise
  int count = 1;            // bytes of a block read; 1 for a single read
  char area = 'M';          // 'I', 'Q' or 'M'
  uint16_t first_byte = 0;  // PLC byte addresses covered, inclusive
  uint16_t last_byte = 0;
  std::vector<Served> serves;
};

// A plan of block and single reads that covers every point:
//
//   - points are grouped by area (inputs, outputs, markers); within an area
//     their byte ranges are cut into blocks of at most 64 bytes so that a
//     round costs the least line time under the cost model: a gap between
//     points is read along when reading it costs no more than another
//     telegram would;
//   - a block never spans the PS306/PS316 memory gap and never reads past
//     the end of an area of the model's memory map;
//   - a block is always a byte block; bit operands are never given to the
//     driver as blocks: a bit is served by a block holding its byte, or by a
//     single read of the bit;
//   - a read that serves one operand alone is that operand's single read;
//   - values are decoded from blocks with the byte order a single read of
//     the operand gives on the model (PS32 words high byte first, PS306/PS316
//     low byte first), sign and width included.
//
// Writes are never planned: write each point with Line::Write.
struct Plan {
  Model model = Model::kPs32;
  CostModel cost;
  std::vector<Point> points;
  std::vector<PlannedRead> reads;

  // Estimated line time of one round under the cost model.
  std::chrono::microseconds LineTime() const;
};

// Checks every point (operand, type) for `model`, then plans. Operands of
// the plain forms ("MW12", "MB12.8", "M12.3", either case, no leading zeros)
// are placed from the model's memory map, which a test holds equal to the
// driver's addresses over every such operand: a list of them needs no
// driver instance. Any other form has it start a driver instance of its own
// without a port, which checks every point and each block of the plan, and
// switches the process's current folder for that instance's ColdStart, as
// Line::Open does. Fails with the first point refused (kOperandRefused,
// kTypeMismatch), or kSetup when the module is needed and cannot be loaded.
// Sends nothing. With an open line, Line::MakePlan plans with its instance.
Result<Plan> MakePlan(const std::vector<Point>& points, Model model, const PlanOptions& options = {});

// The plan as text, one read per line with the points it serves, e.g.
//   block  MB10.8 x 8   M 0x3014-0x301B  MW10 MW11 M12.3 MB13.0
//   single I0.0         I 0x6001         I0.0
std::string FormatPlan(const Plan& plan);

// The value of one point in a round.
enum class Quality { kGood, kBad };

struct PointValue {
  Quality quality = Quality::kBad;
  Value value;  // only when kGood
  Error error;  // only when kBad: the failure of the read that served it
};

// The outcome of one round of a plan.
struct Round {
  std::vector<PointValue> values;  // one per point of the plan, in its order
  int reads = 0;                   // reads made (one request telegram each, retries aside)
  int failed_reads = 0;
  int attempts = 0;        // exchanges with the PLC over all reads, the failed ones (retries) included
  bool cut_short = false;  // PollOptions ended the round before its last read
  std::chrono::microseconds duration{0};
};

}  // namespace tavro::host

#endif  // TAVRO_HOST_HPP
