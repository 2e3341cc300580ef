// --trace and --pcap on a real port: the tool opens the device itself and
// hands the driver the slave side of a pseudo-terminal instead. A thread
// copies the bytes both ways and cuts them into telegrams for the trace and
// the capture, so the driver's own serial layer runs unchanged and every
// byte on the line is seen.
#pragma once

#include <tavro/kov.h>

#include <memory>
#include <string>
#include <thread>

#include "line/pty.h"
#include "line/splitter.h"

namespace tavro::cli {

class PortRelay {
 public:
  // Opens `device` with the settings the driver is given, and the
  // pseudo-terminal the driver gets instead. Throws Failure (line failure)
  // when the device cannot be opened.
  static std::unique_ptr<PortRelay> Open(const std::string& device, const LineSettings& settings);
  // Relays the line from now on; `sink` gets every telegram on the relay's
  // thread, the last one when the relay stops.
  void Start(line::TelegramSplitter::Sink sink);
  ~PortRelay();
  PortRelay(const PortRelay&) = delete;
  PortRelay& operator=(const PortRelay&) = delete;

  // The port the driver opens.
  const std::string& driver_path() const { return pty_.slave_path(); }

 private:
  PortRelay() = default;
  void Run();

  line::TelegramSplitter::Sink sink_;
  std::string device_path_;
  int device_ = -1;
  int stop_[2] = {-1, -1};
  double gap_s_ = 0.02;  // silence that ends a telegram of unknown length
  line::PtyPair pty_;
  std::thread thread_;
};

}  // namespace tavro::cli
