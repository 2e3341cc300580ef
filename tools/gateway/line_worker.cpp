#include "gateway/line_worker.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace tavro::gateway {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A failed read that says the line itself is gone, not one operand.
bool IsLineFailure(host::Reason reason) {
  return reason == host::Reason::kNoReply || reason == host::Reason::kPortLost || reason == host::Reason::kNotOpen;
}

}  // namespace

std::string PointTopic(const std::string& prefix, const std::string& line, const std::string& point) {
  return prefix + "/" + line + "/" + point;
}

std::string LineStatusTopic(const std::string& prefix, const std::string& line) {
  return prefix + "/" + line + "/status";
}

LineWorker::LineWorker(LineConfig config, LineContext context)
    : config_(std::move(config)), context_(std::move(context)), states_(config_.points.size()) {
  since_ = WallClock::now();
  shared_status_ = CurrentStatus();
}

LineWorker::~LineWorker() {
  if (thread_.joinable()) Stop(false);
}

std::string LineWorker::Topic(size_t point) const {
  return PointTopic(context_.prefix, config_.name, config_.points[point].name);
}

std::string LineWorker::StatusTopic() const { return LineStatusTopic(context_.prefix, config_.name); }

void LineWorker::Start() {
  thread_ = std::thread([this] { Run(); });
}

bool LineWorker::Submit(WriteJob job, WriteOutcome& refusal, std::string& error) {
  std::lock_guard lock(mutex_);
  if (stopping_) {
    refusal = WriteOutcome::kStopping;
    error = "the gateway is stopping; nothing written";
    return false;
  }
  if (!taking_writes_) {
    refusal = WriteOutcome::kLineDown;
    error = "line " + config_.name + " is down (" + (down_reason_.empty() ? "not open yet" : down_reason_) +
            "); nothing written";
    return false;
  }
  if (writes_.size() >= kMaxQueuedWrites) {
    refusal = WriteOutcome::kBusy;
    error = "line " + config_.name + " has " + std::to_string(writes_.size()) +
            " writes waiting, the most it takes; nothing written, send it again later";
    return false;
  }
  writes_.push_back(std::move(job));
  wake_.notify_all();
  return true;
}

void LineWorker::RequestStop(bool end_module) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    end_module_ = end_module;
    taking_writes_ = false;
  }
  wake_.notify_all();
  Refuse(TakeWrites(), WriteOutcome::kStopping, "the gateway is stopping; nothing written");
}

bool LineWorker::WaitStopped(Clock::time_point deadline) {
  {
    std::unique_lock lock(mutex_);
    if (deadline == Clock::time_point::max()) {
      wake_.wait(lock, [this] { return finished_; });
    } else if (!wake_.wait_until(lock, deadline, [this] { return finished_; })) {
      if (thread_.joinable()) thread_.detach();
      return false;
    }
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

void LineWorker::Stop(bool end_module) {
  RequestStop(end_module);
  WaitStopped(Clock::time_point::max());
}

bool LineWorker::MakeGroups() {
  std::map<milliseconds, std::vector<size_t>> by_period;
  for (size_t i = 0; i < config_.points.size(); ++i) by_period[config_.points[i].period].push_back(i);
  host::PlanOptions options;
  options.cost = host::CostModel::For(config_.line.settings);
  options.module_path = config_.line.module_path;
  for (const auto& [period, indices] : by_period) {
    std::vector<host::Point> points;
    for (const size_t i : indices) points.push_back(config_.points[i].point);
    auto plan = host::MakePlan(points, config_.line.model, options);
    if (!plan) {
      Log(LogLevel::kError, "line " + config_.name, "cannot plan the poll: " + plan.error().message);
      return false;
    }
    groups_.push_back({period, std::move(plan.value()), indices, Clock::now()});
  }
  return true;
}

void LineWorker::Run() {
  SetThreadLine(config_.name, &tally_);
  const std::string source = "line " + config_.name;
  if (!MakeGroups()) {
    MarkDown("the poll cannot be planned");
    while (WaitUntil(Clock::now() + std::chrono::hours(1)))
      Refuse(TakeWrites(), WriteOutcome::kLineDown, "line " + config_.name + " cannot be polled");
    SetThreadLine("", nullptr);
    Finish();
    return;
  }
  size_t reads = 0;
  for (const Group& group : groups_) reads += group.plan.reads.size();
  Log(LogLevel::kInfo, source,
      "polling " + std::to_string(config_.points.size()) + " points on " + config_.line.port + " (" +
          host::ModelName(config_.line.model) + ") with " + std::to_string(reads) + " reads per round");
  host::Line line;
  bool opened = false;
  bool announced = false;  // the state was published at least once
  milliseconds backoff = seconds(1);
  status_due_ = Clock::now() + context_.status_interval;
  while (!Stopping()) {
    if (!up_) {
      host::Status status = opened ? line.Reopen() : line.Open(config_.line);
      opened = opened || status.ok();
      if (status && PollDue(line, true)) {
        MarkUp();
        announced = true;
        backoff = seconds(1);
        continue;
      }
      const std::string why = status ? last_error_ : status.error().message;
      // down_reason_ is what was announced; PollDue has set last_error_ already.
      if (!announced || down_reason_ != why) {
        MarkDown(why);
        announced = true;
      }
      Log(LogLevel::kDetail, source,
          "still down: " + why + "; next attempt in " + std::to_string(backoff.count()) + " ms");
      Heartbeat();
      if (Clock::now() >= status_due_) PublishStatus();
      if (!WaitUntil(Clock::now() + backoff)) break;
      backoff = std::min<milliseconds>(backoff * 2, config_.reopen_max);
      continue;
    }
    RunWrites(line);
    if (!up_) continue;
    if (!PollDue(line, false)) {
      MarkDown(last_error_);
      backoff = seconds(1);
      if (!WaitUntil(Clock::now() + backoff)) break;
      continue;
    }
    Heartbeat();
    if (Clock::now() >= status_due_) PublishStatus();
    Clock::time_point next = status_due_;
    for (const Group& group : groups_) next = std::min(next, group.due);
    if (!WaitUntil(next)) break;
  }
  Refuse(TakeWrites(), WriteOutcome::kStopping, "the gateway is stopping; nothing written");
  host::Status closed;
  if (end_module_ && !opened) {
    // The driver is ended through an instance without a port when this
    // line's own never started.
    host::Line ender;
    host::LineConfig without_port = config_.line;
    without_port.port = "NULLDEV";
    closed = ender.Open(without_port);
    if (closed) closed = ender.End();
  } else {
    closed = end_module_ ? line.End() : line.Close();
  }
  if (!closed) Log(LogLevel::kWarning, source, closed.error().message);
  Log(LogLevel::kInfo, source, end_module_ ? "closed, the driver ended" : "closed");
  SetThreadLine("", nullptr);
  Finish();
}

void LineWorker::Finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  wake_.notify_all();
}

bool LineWorker::PollDue(host::Line& line, bool all) {
  const Clock::time_point now = Clock::now();
  std::chrono::microseconds took{0};
  bool polled = false;
  bool every_read_answered = true;
  for (Group& group : groups_) {
    if (!all && group.due > now) continue;
    if (polled && Stopping()) break;
    const host::Round round = line.Poll(group.plan);
    polled = true;
    took += round.duration;
    counters_.commands += static_cast<uint64_t>(round.reads);
    counters_.failed_commands += static_cast<uint64_t>(round.failed_reads);
    every_read_answered = every_read_answered && round.failed_reads == 0;
    group.due = std::max(group.due + group.period, now);
    // Every read failed for want of an answer, or the port went: the line is down.
    bool port_lost = false;
    bool line_failed = round.reads > 0 && round.failed_reads == round.reads;
    std::string error;
    for (const host::PointValue& value : round.values) {
      if (value.quality == host::Quality::kGood) continue;
      if (error.empty()) error = value.error.message;
      port_lost = port_lost || value.error.reason == host::Reason::kPortLost;
      line_failed = line_failed && IsLineFailure(value.error.reason);
    }
    if (port_lost || line_failed) {
      last_error_ = error;
      return false;
    }
    const WallClock::time_point when = WallClock::now();
    for (size_t i = 0; i < group.points.size(); ++i) Take(group.points[i], round.values[i], when);
  }
  if (polled) {
    ++counters_.rounds;
    counters_.round_time = took;
    round_times_.Add(took);
    if (every_read_answered) last_good_round_ = WallClock::now();
    ShareStatus();
  }
  return true;
}

void LineWorker::RunWrites(host::Line& line) {
  const Clock::time_point started = Clock::now();
  auto group_due = [this] {
    const Clock::time_point now = Clock::now();
    return std::any_of(groups_.begin(), groups_.end(), [now](const Group& group) { return group.due <= now; });
  };
  while (up_) {
    if (group_due() && Clock::now() - started >= counters_.round_time) return;
    const std::optional<WriteJob> job = NextWrite();
    if (!job) return;
    RunWrite(line, *job);
    if (Clock::now() >= status_due_) PublishStatus();
  }
}

void LineWorker::RunWrite(host::Line& line, const WriteJob& job) {
  const PointConfig& point = config_.points[job.point];
  ++counters_.writes;
  ++counters_.commands;
  const host::Status written = line.Write(point.point, job.number);
  if (!written) {
    ++counters_.failed_commands;
    const host::Error& error = written.error();
    Log(LogLevel::kWarning, "line " + config_.name, "write of " + point.name + " failed: " + error.message);
    context_.on_result(job,
                       error.reason == host::Reason::kOutOfRange ? WriteOutcome::kOutOfRange : WriteOutcome::kFailed,
                       error.message, nullptr);
    // A PLC that no longer answers takes the line down as a failed round does.
    if (IsLineFailure(error.reason)) MarkDown(error.message);
    ShareStatus();
    return;
  }
  Log(LogLevel::kInfo, "line " + config_.name,
      "wrote " + point.name + " = " + NumberJson(point.point.type, job.number).dump() +
          (job.id.is_null() ? "" : " (id " + job.id.dump() + ")"));
  context_.on_result(job, WriteOutcome::kDone, "", NumberJson(point.point.type, job.number));
  // The new value goes out at once, not with the next round.
  ++counters_.commands;
  const host::Result<host::Value> read = line.Read(point.point);
  if (read) {
    host::PointValue value;
    value.quality = host::Quality::kGood;
    value.value = *read;
    Take(job.point, value, WallClock::now());
  } else {
    ++counters_.failed_commands;
  }
  ShareStatus();
}

std::optional<WriteJob> LineWorker::NextWrite() {
  std::lock_guard lock(mutex_);
  if (stopping_ || writes_.empty()) return std::nullopt;
  WriteJob job = std::move(writes_.front());
  writes_.pop_front();
  return job;
}

bool LineWorker::Stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void LineWorker::Refuse(std::deque<WriteJob> jobs, WriteOutcome outcome, const std::string& error) {
  for (const WriteJob& job : jobs) context_.on_result(job, outcome, error, nullptr);
}

void LineWorker::Take(size_t point, const host::PointValue& value, WallClock::time_point when) {
  PointState& s = states_[point];
  bool changed;
  if (value.quality == host::Quality::kGood) {
    changed = !s.published || s.quality != Quality::kGood || !s.raw || Moved(config_.points[point], value.value, s);
    s.quality = Quality::kGood;
    s.number = value.value.number;
    s.raw = value.value.raw;
    s.error.clear();
  } else {
    changed = !s.published || s.quality != Quality::kBad || s.error != value.error.message;
    s.quality = Quality::kBad;
    s.error = value.error.message;
  }
  s.read_at = when;
  if (changed) Publish(point);
}

bool LineWorker::Moved(const PointConfig& point, const host::Value& now, const PointState& s) {
  // A not-a-number never equals itself: the bits tell whether it changed.
  if (point.deadband > 0 && std::isfinite(now.number) && std::isfinite(s.published_number)) {
    return std::fabs(now.number - s.published_number) > point.deadband;
  }
  return now.raw != s.published_raw;
}

void LineWorker::Publish(size_t point) {
  PointState& s = states_[point];
  context_.outbox->Retain(Topic(point),
                          ValuePayload(config_.points[point].point.type, s.number, s.read_at, s.quality, s.error));
  s.published = true;
  s.published_number = s.number.value_or(0);
  s.published_raw = s.raw.value_or(0);
  s.published_at = Clock::now();
}

void LineWorker::Heartbeat() {
  const Clock::time_point now = Clock::now();
  for (size_t i = 0; i < states_.size(); ++i) {
    if (states_[i].published && now - states_[i].published_at >= context_.heartbeat) Publish(i);
  }
}

void LineWorker::MarkDown(const std::string& why) {
  const bool was_up = up_;
  up_ = false;
  {
    std::lock_guard lock(mutex_);
    taking_writes_ = false;
    down_reason_ = why;
  }
  last_error_ = why;
  since_ = WallClock::now();
  Log(LogLevel::kWarning, "line " + config_.name,
      std::string(was_up ? "down: " : "not available: ") + why + "; reopening it with a growing back-off");
  for (size_t i = 0; i < states_.size(); ++i) {
    states_[i].quality = Quality::kStale;
    states_[i].error = why;
    states_[i].read_at = since_;
    Publish(i);
  }
  PublishStatus();
  ShareStatus();
  Refuse(TakeWrites(), WriteOutcome::kLineDown, "line " + config_.name + " went down (" + why + "); nothing written");
}

void LineWorker::MarkUp() {
  up_ = true;
  {
    std::lock_guard lock(mutex_);
    taking_writes_ = !stopping_;
  }
  since_ = WallClock::now();
  Log(LogLevel::kInfo, "line " + config_.name, "up");
  PublishStatus();
  ShareStatus();
}

void LineWorker::PublishStatus() {
  const LineStatus line = CurrentStatus();
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["state"] = line.up ? "up" : "down";
  status["since"] = Timestamp(line.since);
  status["port"] = line.port;
  status["model"] = line.model;
  status["rounds"] = line.rounds;
  status["telegrams"] = line.telegrams;
  status["retries"] = line.retries;
  status["errors"] = line.errors;
  status["writes"] = line.writes;
  status["round_ms"] = std::round(static_cast<double>(line.round_time.count()) / 100.0) / 10.0;
  if (!line.up) status["error"] = line.error;
  // Messages the broker refused (MQTT 5) reach nobody: the status tells where it lets one through.
  if (const std::string refused = context_.outbox->Refusals(); !refused.empty()) status["broker_refused"] = refused;
  status["ts"] = Timestamp(WallClock::now());
  context_.outbox->Retain(StatusTopic(), status.dump());
  status_due_ = Clock::now() + context_.status_interval;
}

LineStatus LineWorker::CurrentStatus() const {
  const uint64_t good_commands = counters_.commands - std::min(counters_.commands, counters_.failed_commands);
  const uint64_t attempts = tally_.failed_attempts;
  LineStatus line;
  line.name = config_.name;
  line.port = config_.line.port;
  line.model = host::ModelName(config_.line.model);
  line.up = up_;
  line.since = since_;
  line.error = last_error_;
  line.rounds = counters_.rounds;
  line.telegrams = good_commands + attempts;
  line.retries = attempts - std::min(attempts, counters_.failed_commands);
  line.errors = counters_.failed_commands;
  line.writes = counters_.writes;
  line.round_time = counters_.round_time;
  line.last_good_round = last_good_round_;
  line.round_times = round_times_;
  line.points.reserve(states_.size());
  for (size_t i = 0; i < states_.size(); ++i) {
    const PointState& s = states_[i];
    PointStatus point;
    point.name = config_.points[i].name;
    point.operand = config_.points[i].point.operand;
    point.type = config_.points[i].point.type;
    point.quality = s.quality;
    point.number = s.number;
    if (s.published) point.read_at = s.read_at;
    point.error = s.published ? s.error : "not read yet";
    line.points.push_back(std::move(point));
  }
  return line;
}

void LineWorker::ShareStatus() {
  LineStatus status = CurrentStatus();
  std::lock_guard lock(status_mutex_);
  shared_status_ = std::move(status);
}

LineStatus LineWorker::Status() const {
  std::lock_guard lock(status_mutex_);
  return shared_status_;
}

std::deque<WriteJob> LineWorker::TakeWrites() {
  std::lock_guard lock(mutex_);
  return std::exchange(writes_, {});
}

bool LineWorker::WaitUntil(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, until, [this] { return stopping_ || !writes_.empty(); });
  return !stopping_;
}

}  // namespace tavro::gateway
