// The gateway: its lines, the table of their latest values and status, its
// outputs, and the one path by which every output writes.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gateway/config.h"
#include "gateway/line_worker.h"
#include "gateway/output.h"

namespace tavro::gateway {

class Gateway final : public OutputHost {
 public:
  explicit Gateway(GatewayConfig config);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  void Start();
  // Takes a new configuration: lines whose configuration changed start anew,
  // the others go on; each output takes its part of the configuration.
  // Writes that arrive meanwhile wait for it.
  void Reload(GatewayConfig config);
  // How long a stop waits for the lines: each finishes the command in
  // progress; one that a silent PLC holds longer is left behind.
  static constexpr std::chrono::seconds kLinesStopBound{10};

  // Closes every line, ends the driver with the last one, then stops the
  // outputs (MQTT publishes the status "offline" and disconnects). False when
  // a line was still busy at kLinesStopBound: it was left running, and the
  // process must end at once.
  bool Stop();

  // OutputHost
  GatewaySnapshot Snapshot() const override;
  std::vector<OutputLink> Links() const override;
  // Checks the request (line, point, id not seen before, writable, type and
  // range), remembers its id and queues it at its line; refusals are logged.
  void Write(WriteRequest request, WriteDone done) override;

 private:
  LineContext Context();
  // Starts the lines of config_, with the workers in `running` (by the
  // configuration's order, empty where none) going on.
  void StartLines(std::vector<std::unique_ptr<LineWorker>> running);
  bool StopLines(bool end_module);
  bool StopWorkers(std::vector<std::unique_ptr<LineWorker>> lines, bool end_module, Clock::time_point deadline);
  static bool Release(std::unique_ptr<LineWorker>& line, Clock::time_point deadline);
  void Answer(const WriteJob& job, WriteResult result);
  // Remembers an id's outcome so that a repeated request is not carried out again.
  void Remember(const std::string& key, const std::string& result);
  void Forget(const std::string& key);

  GatewayConfig config_;
  // Made at construction and kept to the end, so that the line threads reach
  // them without a lock.
  std::vector<std::unique_ptr<Output>> outputs_;
  bool started_ = false;

  std::mutex reload_mutex_;   // held through a reload and through each write request
  mutable std::mutex mutex_;  // guards config_, lines_, by_name_ and the id memory
  std::vector<std::unique_ptr<LineWorker>> lines_;
  std::map<std::string, size_t> by_name_;
  // id -> its result ("" while the write is under way), the oldest forgotten first.
  std::unordered_map<std::string, std::string> ids_;
  std::deque<std::string> id_order_;
  size_t id_bytes_ = 0;
};

}  // namespace tavro::gateway
