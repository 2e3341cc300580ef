// --trace on a real port: the tool opens the device itself and hands the
// driver the slave side of a pseudo-terminal instead. A thread copies the
// bytes both ways and cuts them into telegrams for the trace, so the driver's
// own serial layer runs unchanged and every byte on the line is seen.
#pragma once

#include <tavro/kov.h>

#include <memory>
#include <string>
#include <thread>

#include "cli/trace.h"
#include "line/pty.h"

namespace tavro::cli {

class PortRelay {
 public:
  // Opens `device` with the settings the driver is given and relays it.
  // Throws Failure (line failure) when the device cannot be opened.
  static std::unique_ptr<PortRelay> Start(const std::string& device, const LineSettings& settings,
                                          TelegramTrace& trace);
  ~PortRelay();
  PortRelay(const PortRelay&) = delete;
  PortRelay& operator=(const PortRelay&) = delete;

  // The port the driver opens.
  const std::string& driver_path() const { return pty_.slave_path(); }

 private:
  PortRelay(TelegramTrace& trace) : trace_(trace) {}
  void Run();

  TelegramTrace& trace_;
  std::string device_path_;
  int device_ = -1;
  int stop_[2] = {-1, -1};
  double gap_s_ = 0.02;  // silence that ends a telegram of unknown length
  line::PtyPair pty_;
  std::thread thread_;
};

}  // namespace tavro::cli
