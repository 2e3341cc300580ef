// Running the Windows build under Wine from a Linux test: one private Wine
// prefix per test process, with the port COM5 mapped onto a Linux device (a
// pseudo-terminal) through the registry value HKLM\Software\Wine\Ports.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavro::wine {

// The Windows port name the tests use. Wine opens the device that the
// registry maps it to, a link that each test points at its own line.
inline constexpr char kPortName[] = "COM5";

// The Windows builds this test process runs under Wine, and the loader that
// runs them. The environment variable TAVRO_WINE_RUN picks one: "x86_64"
// (the default: the 64-bit builds under wine64) or "i686" (the 32-bit builds
// under Wine's 32-bit loader, in a 32-bit prefix).
struct WineRun {
  std::string name;      // "x86_64" or "i686"
  std::string loader;    // the Wine loader, empty when not installed
  std::string exe_form;  // the build whose tavro.dll imports err from PALVEX.EXE (palvex.exe)
  std::string dll_form;  // the build whose tavro.dll imports err from PALVEX.DLL (palvex.dll, palvex_loader.exe)
  bool win32_prefix;     // the prefix is made with WINEARCH=win32
  // TAVRO_WINE_RUN named this run (make test-windows asks for each run it
  // wants): Wine failing to start is then a failure, not a reason to skip.
  bool requested;
};
const WineRun& ThisRun();

struct Output {
  int exit_code = -1;  // -1: did not end in time and was killed
  std::string text;    // standard output
  std::string errors;  // standard error
  double seconds = 0;  // wall time of the run
};

class Prefix {
 public:
  // The prefix of this run, made on first use with the run's loader.
  // Returns nullptr and says why when Wine is not installed or the prefix
  // cannot be made.
  static Prefix* Get(std::string* why_not);
  // Stops the prefix's wineserver and removes the prefix, if one was made.
  static void Shutdown();

  // Points COM5 at `device` (a pseudo-terminal's slave path).
  bool MapPort(const std::string& device, std::string* error);

  // Runs `program` (a path on the Linux side) with `args` in `cwd` and
  // collects its standard output.
  Output Run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
             int timeout_s = 60) const;

  // argv and environment for starting a program under Wine.
  std::vector<std::string> Command(const std::string& program, const std::vector<std::string>& args) const;
  std::vector<std::string> Environment() const;

  const std::string& dir() const { return dir_; }

 private:
  bool Create(std::string* error);
  bool RunTool(const std::vector<std::string>& argv, int timeout_s, std::string* error) const;

  std::string dir_;     // the run's temporary folder
  std::string prefix_;  // WINEPREFIX
  std::string port_link_;
  std::string wine_;
  std::string wineserver_;
};

// A program under Wine talked to line by line through its standard input
// and output.
class Dialogue {
 public:
  Dialogue() = default;
  ~Dialogue();
  Dialogue(const Dialogue&) = delete;
  Dialogue& operator=(const Dialogue&) = delete;

  bool Start(const Prefix& prefix, const std::string& program, std::string* error);
  // Sends one line and returns the next line of output (nullopt when none
  // came within `timeout_ms`).
  std::optional<std::string> Ask(const std::string& line, int timeout_ms = 10000);
  std::optional<std::string> NextLine(int timeout_ms = 10000);
  // Closes the program's input and waits for it to end.
  int Finish(int timeout_ms = 10000);

 private:
  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
};

}  // namespace tavro::wine
