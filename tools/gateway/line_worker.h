// One line of the gateway: a thread that owns the line's tavro::host::Line,
// polls its points with the planner's plans (one plan per poll period),
// hands every value and status to the gateway's outputs (telling which are
// changes and heartbeats), carries out writes between rounds, and takes the
// line down and up again by itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "gateway/config.h"
#include "gateway/log.h"
#include "gateway/output.h"
#include "gateway/payload.h"

namespace tavro::gateway {

struct WriteJob {
  size_t point = 0;
  double number = 0;
  nlohmann::json id;
  std::string key;  // what remembers the id: "LINE/POINT" and the id
  WriteDone done;   // who asked
};

// Everything a line needs besides its own configuration; the functions are
// called on the line's thread.
struct LineContext {
  std::chrono::seconds heartbeat{60};
  std::chrono::seconds status_interval{10};
  std::function<void(const PointUpdate&)> on_point;
  std::function<void(const LineUpdate&)> on_line;
  // The outcome of every write taken by Submit (its id is the job's).
  std::function<void(const WriteJob&, const WriteResult&)> on_result;
};

class LineWorker {
 public:
  LineWorker(LineConfig config, LineContext context);
  ~LineWorker();
  LineWorker(const LineWorker&) = delete;
  LineWorker& operator=(const LineWorker&) = delete;

  const LineConfig& config() const { return config_; }
  // The line and its points as they stand; from any thread.
  LineSnapshot Snapshot() const;

  // Writes waiting for a line at most; more are refused `busy`.
  static constexpr size_t kMaxQueuedWrites = 64;

  void Start();
  // Queues a write; false (and why) when the line does not take writes now.
  bool Submit(WriteJob job, WriteOutcome& refusal, std::string& error);
  // Asks the thread to end: the writes that wait are answered `stopping` at
  // once, the command in progress is finished, then the line is closed, or
  // with `end_module` ended (EndKov), which ends every line of the process:
  // stop the others first.
  void RequestStop(bool end_module);
  // Waits for the thread's end until `deadline`; false when it is still
  // busy then (a PLC that does not answer a long plan), and it is left to
  // itself: the worker must then outlive the process.
  bool WaitStopped(Clock::time_point deadline);
  // Both, without a deadline.
  void Stop(bool end_module);

 private:
  // What was last reported of a point.
  struct Reported {
    bool ever = false;
    double number = 0;
    uint32_t raw = 0;
    Clock::time_point at;
  };
  struct Group {
    std::chrono::milliseconds period;
    host::Plan plan;
    std::vector<size_t> points;  // the plan's points in the configuration
    Clock::time_point due;
  };

  void Run();
  bool MakeGroups();
  // Polls the groups that are due (all with `all`); whether the line answered.
  bool PollDue(host::Line& line, bool all);
  // Carries out waiting writes until a group is due and the writes have had
  // as much line time as the last round took.
  void RunWrites(host::Line& line);
  void RunWrite(host::Line& line, const WriteJob& job);
  std::optional<WriteJob> NextWrite();
  bool Stopping();
  void Refuse(std::deque<WriteJob> jobs, WriteOutcome outcome, const std::string& error);
  void Take(size_t point, const host::PointValue& value, WallClock::time_point when);
  // Whether a good value differs from the published one by more than the deadband.
  static bool Moved(const PointConfig& point, const host::Value& now, const Reported& reported);
  // Sets a point's state, and hands it to the outputs.
  void Update(size_t point, const PointState& state, bool report);
  // The line's state as the table shows it, from up_, since_, last_error_ and the counters.
  void UpdateLine();
  // Counts the failed exchanges of a command that took `attempts`.
  void CountFailedAttempts(bool ok, int attempts);
  void MarkDown(const std::string& why);
  void MarkUp();
  void PublishStatus();
  void Heartbeat();
  std::deque<WriteJob> TakeWrites();
  // Waits until `until`, a write or the stop; false when stopping.
  bool WaitUntil(Clock::time_point until);
  void Finish();  // tells WaitStopped that Run has returned

  LineConfig config_;
  LineContext context_;
  std::vector<Group> groups_;
  std::vector<Reported> reported_;
  LineCounters counters_;
  bool up_ = false;
  std::string last_error_;
  WallClock::time_point since_;
  Clock::time_point status_due_;

  // The table: written by the line's thread only, which reads it without the lock.
  mutable std::mutex table_mutex_;
  std::vector<PointState> points_;
  LineState state_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<WriteJob> writes_;
  bool stopping_ = false;
  bool finished_ = false;  // Run has returned
  bool end_module_ = false;
  bool taking_writes_ = false;  // up, and not stopping
  std::string down_reason_;     // written by the line's thread only, which reads it without the lock
  std::thread thread_;
};

}  // namespace tavro::gateway
