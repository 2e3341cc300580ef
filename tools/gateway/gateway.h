// The gateway: its lines, its broker link, and the `set` requests between
// them.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "gateway/config.h"
#include "gateway/http/http_output.h"
#include "gateway/line_worker.h"
#include "gateway/mqtt_link.h"
#include "gateway/outbox.h"

namespace tavro::gateway {

class Gateway {
 public:
  explicit Gateway(GatewayConfig config);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Starts the outputs and the lines; false when the HTTP output cannot
  // serve (it has logged why), and nothing was started.
  bool Start();
  // Takes a new configuration: lines whose configuration changed start anew,
  // the others go on; the broker link starts anew when its settings changed.
  // Set requests that arrive meanwhile wait for it.
  void Reload(GatewayConfig config);
  // How long a stop waits for the lines: each finishes the command in
  // progress; one that a silent PLC holds longer is left behind.
  static constexpr std::chrono::seconds kLinesStopBound{10};

  // Closes every line, ends the driver with the last one, publishes the
  // status "offline" and disconnects. False when a line was still busy at
  // kLinesStopBound: it was left running, and the process must end at once.
  bool Stop();

  // Every line and point as last seen, and the broker link; from any thread.
  GatewayStatus Status();

 private:
  LineContext Context();
  // Starts the lines of config_, with the workers in `running` (by the
  // configuration's order, empty where none) going on.
  void StartLines(std::vector<std::unique_ptr<LineWorker>> running);
  bool StopLines(bool end_module);
  bool StopWorkers(std::vector<std::unique_ptr<LineWorker>> lines, bool end_module, Clock::time_point deadline);
  static bool Release(std::unique_ptr<LineWorker>& line, Clock::time_point deadline);
  void StartLink();
  bool StartHttp();
  void DropLink();
  void OnMessage(const std::string& topic, const std::string& payload, bool retained);
  void Answer(const WriteJob& job, WriteOutcome outcome, const std::string& error, const nlohmann::json& value);
  // Logs once a message on a topic the subscriptions take that is no set topic.
  void Ignore(const std::string& topic);
  // Remembers an id's outcome so that a repeated request is not carried out again.
  void Remember(const std::string& key, const std::string& result);
  void Forget(const std::string& key);

  GatewayConfig config_;
  Outbox outbox_;
  std::unique_ptr<MqttLink> link_;
  std::unique_ptr<HttpOutput> http_;

  std::mutex reload_mutex_;  // held through a reload and through each set request
  std::mutex mutex_;         // guards config_, lines_, by_name_, the id memory, and link_ where it changes
  std::vector<std::unique_ptr<LineWorker>> lines_;
  std::map<std::string, size_t> by_name_;
  // id -> its result ("" while the write is under way), the oldest forgotten first.
  std::unordered_map<std::string, std::string> ids_;
  std::deque<std::string> id_order_;
  size_t id_bytes_ = 0;
  std::set<std::string> ignored_topics_;
};

}  // namespace tavro::gateway
