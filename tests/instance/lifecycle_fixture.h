// An instance driven through KovMain in a temporary working directory, with
// pseudo-terminals as its serial lines, and the lines the commands log.
#pragma once

#include <tavro/kov.h>

#include <ostream>
#include <string>
#include <vector>

#include "init_lines.h"
#include "line/pty.h"
#include "testsupport/module_fixture.h"
#include "work_dir.h"

namespace tavro::host {
// Log lines as gtest prints them in a failure: "[8] TAVRO> ...".
inline void PrintTo(const LogLine& line, std::ostream* out) { *out << "[" << line.level << "] " << line.text; }
}  // namespace tavro::host

namespace tavro::test {

using Lines = std::vector<LogLine>;

namespace lifecycle {

inline LogLine ColdExit() { return {8, "TAVRO> ColdStart() exited, 0"}; }
inline LogLine ColdNoCommunication() { return {8, "TAVRO> ColdStart() NULLDEV => no communication"}; }
inline LogLine ColdUnable(const std::string& name) {
  return {8, "TAVRO> ColdStart() unable to open " + name + " port"};
}
inline LogLine ColdOpened(const std::string& name, unsigned handle) {
  return {8, "TAVRO> ColdStart() port " + name + " opened, file handle " + std::to_string(handle)};
}
inline LogLine OpenOk(unsigned handle) {
  return {8, "TAVRO> OpenCom() exited OK, file handle " + std::to_string(handle)};
}
inline LogLine OpenError() { return {32, "TAVRO> OpenCom() exited with error"}; }
inline LogLine WarmExit() { return {8, "TAVRO> WarmStart() exited, 0"}; }
inline LogLine CloseOk() { return {8, "TAVRO> CloseCom() exited 0"}; }
inline LogLine CloseFailed() { return {8, "TAVRO> CloseCom() exited 2"}; }
inline LogLine EndExit(int result) { return {8, "TAVRO> EndKov() exited, " + std::to_string(result)}; }
inline LogLine ReOpenNoCommunication() { return {8, "TAVRO> ReOpenCom() NULLDEV => no communications"}; }
inline LogLine ReOpenOk() { return {8, "TAVRO> ReOpenCom() exited 0"}; }
inline LogLine ReOpenFailed() { return {32, "TAVRO> ReOpenCom() exited 2"}; }
inline LogLine ChangeNoCommunication() { return {8, "TAVRO> ChangeKovParams() NULLDEV => no communications"}; }
inline LogLine ChangeFailed() { return {8, "TAVRO> ChangeKovParams() exited 2"}; }

// With no initialisation file.
inline LogLine NoInitFile() { return init::NoFile(); }
inline LogLine DefaultModel() { return init::Default(); }

}  // namespace lifecycle

// A port-name field filled from `name`; exactly 12 bytes are taken when the
// name is that long, without a terminator.
ColdStartParams ColdParams(const std::string& name, int32_t use_port, int32_t timeout, LineSettings settings);
ChangeParams ChangeParamsFor(const std::string& name, int32_t timeout, LineSettings settings);

// The first line of every ColdStart: the build's date and time.
bool IsVersionLine(const LogLine& line);

// The descriptors this process holds, and those that refer to `path`.
int OpenDescriptors();
int DescriptorsOn(const std::string& path);
bool DescriptorOpen(unsigned number);
bool DescriptorRefersTo(unsigned number, const std::string& path);

// True when `path` can be locked the way the driver locks a port: nobody
// holds it open exclusively.
bool DeviceFree(const std::string& path);

// A new pseudo-terminal and the port name that opens its slave side.
struct Line {
  line::PtyPair pty;
  std::string name;  // "pts/3": a device below /dev
  const std::string& path() const { return pty.slave_path(); }
};
Line OpenLine();

class LifecycleTest : public WorkDirTest {
 protected:
  static constexpr LineSettings kSettings{9600, 8, 2, 0};

  int32_t ColdStart(const std::string& name, int32_t use_port = 1, int32_t timeout = 25,
                    LineSettings settings = kSettings);
  int32_t Change(const std::string& name, int32_t timeout = -1, LineSettings settings = LineSettings{});
  int32_t Command(int32_t command) { return Kov(command, block.get(), nullptr); }

  // The lines logged since the last call, without a ColdStart's version line
  // (which must come first when `cold_start` is set).
  Lines Logged(bool cold_start = false);
  // The handle number of the last "OpenCom() exited OK" line logged, or 0.
  unsigned LastOpened();

  bool LineOpen() { return block->port.handle != 0; }

  InstanceBlock block;
  LogCapture log;

 private:
  unsigned last_opened_ = 0;
};

}  // namespace tavro::test
