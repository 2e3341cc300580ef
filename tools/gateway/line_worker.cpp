/*
 * Runs one line on its own thread: Start spawns Run, which plans one poll per period group, opens
 * the line and then alternates writes with PollDue rounds until a stop is requested. Other threads
 * touch only two locked areas: mutex_ guards the write queue and the stop and write-taking flags,
 * and wake_ wakes Run for a write or a stop and WaitStopped once finished_ is set; table_mutex_
 * guards the point and line tables that Snapshot copies. Point values reach on_point through Take
 * and Update, line status reaches on_line through PublishStatus, and a queued write is answered
 * through on_result, whether carried out or refused.
 */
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
  // A write failing with one of these reasons takes the line down. A round takes it down only when
  // all its reads failed and every bad value has one of these reasons. Other reasons leave the
  // line up.
  return reason == host::Reason::kNoReply || reason == host::Reason::kPortLost || reason == host::Reason::kNotOpen;
}

}  // namespace

// reported_ and points_ are sized to the configured points, so index i in either one is
// config_.points[i].
LineWorker::LineWorker(LineConfig config, LineContext context)
    : config_(std::move(config)),
      context_(std::move(context)),
      reported_(config_.points.size()),
      points_(config_.points.size()) {}

LineWorker::~LineWorker() {
  // Ends without ending the driver and waits without a deadline. After WaitStopped has detached
  // the thread, it is no longer joinable and nothing is waited for here.
  if (thread_.joinable()) Stop(false);
}

LineSnapshot LineWorker::Snapshot() const {
  LineSnapshot line;
  line.name = config_.name;
  line.port = config_.line.port;
  line.model = config_.line.model;
  // The name, port and model come from config_, which does not change, so only the table needs the
  // lock.
  std::lock_guard lock(table_mutex_);
  line.state = state_;
  line.points.reserve(points_.size());
  for (size_t i = 0; i < points_.size(); ++i) {
    const PointConfig& point = config_.points[i];
    line.points.push_back({point.name, point.point, point.writable, points_[i]});
  }
  return line;
}

void LineWorker::Start() {
  // Must be called once; assigning over a thread that is still joinable calls std::terminate.
  thread_ = std::thread([this] { Run(); });
}

// Refusals are checked in order: stopping, then line down, then a full queue. For example, with 64
// writes waiting the answer is kBusy and the message says "has 64 writes waiting".
bool LineWorker::Submit(WriteJob job, WriteOutcome& refusal, std::string& error) {
  std::lock_guard lock(mutex_);
  if (stopping_) {
    refusal = WriteOutcome::kStopping;
    error = "the gateway is stopping; nothing written";
    return false;
  }
  if (!taking_writes_) {
    refusal = WriteOutcome::kLineDown;
    // down_reason_ stays empty until the first MarkDown, so a line that is still being opened for
    // the first time reads "not open yet".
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
  // Wakes Run out of WaitUntil so the write is carried out before the next poll is due.
  wake_.notify_all();
  return true;
}

// The flags are set under mutex_ before the notify, so the predicates in WaitUntil and Submit see
// the stop. The writes already queued are refused here, on the calling thread, so on_result runs
// on that thread for them.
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
      // With no deadline this waits until Finish has set finished_.
      wake_.wait(lock, [this] { return finished_; });
    } else if (!wake_.wait_until(lock, deadline, [this] { return finished_; })) {
      // On time-out the thread is detached and keeps using this object, so the destructor no
      // longer joins it.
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

// Makes one group per poll period, mapping each plan's points back to their configuration indices.
// If any period cannot be planned, the whole line fails to plan. QuietDriverLog silences the
// driver's log on this thread while it plans.
bool LineWorker::MakeGroups() {
  const host::PlanOptions options = PlanOptionsFor(config_);
  for (const auto& [period, indices] : PointsByPeriod(config_)) {
    std::vector<host::Point> points;
    for (const size_t i : indices) points.push_back(config_.points[i].point);
    QuietDriverLog quiet;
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
  SetThreadLine(config_.name, config_.line.port);
  const std::string source = "line " + config_.name;
  // A line that cannot be planned stays down. MarkDown clears taking_writes_, so Submit refuses
  // from then on, and the loop wakes at least hourly, refusing anything queued, until the stop.
  if (!MakeGroups()) {
    MarkDown("the poll cannot be planned");
    while (WaitUntil(Clock::now() + std::chrono::hours(1)))
      Refuse(TakeWrites(), WriteOutcome::kLineDown, "line " + config_.name + " cannot be polled");
    SetThreadLine("");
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
  // The back-off doubles after each failed attempt and is capped at reopen_max. With a cap of 5 s
  // the waits are 1, 2, 4, 5, 5 s.
  milliseconds backoff = seconds(1);
  status_due_ = Clock::now() + context_.status_interval;
  while (!Stopping()) {
    if (!up_) {
      // The first open uses the configuration. Once an open has succeeded, opened stays true and
      // later attempts use Reopen on the same Line.
      host::Status status = opened ? line.Reopen() : line.Open(config_.line);
      opened = opened || status.ok();
      // A successful open alone does not bring the line up: a full poll of every group, due or
      // not, must also answer.
      if (status && PollDue(line, true)) {
        MarkUp();
        announced = true;
        backoff = seconds(1);
        continue;
      }
      // When the open succeeded, the failed poll left its reason in last_error_. Otherwise the
      // reason is the open's own error.
      const std::string why = status ? last_error_ : status.error().message;
      // down_reason_ is what was announced; PollDue has set last_error_ already.
      if (!announced || down_reason_ != why) {
        MarkDown(why);
        announced = true;
      }
      Log(LogLevel::kDetail, source,
          "still down: " + why + "; next attempt in " + std::to_string(backoff.count()) + " ms");
      // While the line is down, heartbeats repeat the stale point states.
      Heartbeat();
      if (Clock::now() >= status_due_) PublishStatus();
      if (!WaitUntil(Clock::now() + backoff)) break;
      backoff = std::min<milliseconds>(backoff * 2, config_.reopen_max);
      continue;
    }
    // Writes go before the poll. A write may take the line down, hence the check of up_ that
    // follows.
    RunWrites(line);
    if (!up_) continue;
    // A failed round marks the line down and waits 1 s; the next pass then goes through the reopen
    // branch.
    if (!PollDue(line, false)) {
      MarkDown(last_error_);
      backoff = seconds(1);
      if (!WaitUntil(Clock::now() + backoff)) break;
      continue;
    }
    Heartbeat();
    if (Clock::now() >= status_due_) PublishStatus();
    // Sleeps until the earliest group is due or the status is due, whichever comes first. A new
    // write or a stop ends the wait earlier.
    Clock::time_point next = status_due_;
    for (const Group& group : groups_) next = std::min(next, group.due);
    if (!WaitUntil(next)) break;
  }
  // These are the writes that were queued after RequestStop had already taken the queue.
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
    // end_module ends the driver through the line's own instance; otherwise the line is only
    // closed.
    closed = end_module_ ? line.End() : line.Close();
  }
  if (!closed) Log(LogLevel::kWarning, source, closed.error().message);
  Log(LogLevel::kInfo, source, end_module_ ? "closed, the driver ended" : "closed");
  SetThreadLine("");
  // Finish comes last, so the join in WaitStopped returns soon after.
  Finish();
}

void LineWorker::Finish() {
  // finished_ is set under mutex_ and then notified, so the wait predicate in WaitStopped cannot
  // miss it.
  std::lock_guard lock(mutex_);
  finished_ = true;
  wake_.notify_all();
}

// Returns false at the first group whose round shows the line is gone. Values of groups polled
// earlier in the call are already taken, but the round counters are not updated. Once one group is
// polled, a stop ends the loop between groups.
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
    // Every read that succeeded had exactly one attempt that did.
    counters_.failed_attempts += static_cast<uint64_t>(round.attempts - (round.reads - round.failed_reads));
    every_read_answered = every_read_answered && round.failed_reads == 0;
    // The next due time is measured from the last due time, but never before now. Example: due at
    // 1000 ms, period 500 ms, now 1700 ms gives max(1500, 1700) = 1700, so missed rounds are not
    // polled in a burst. With a period of 0 the group is always due.
    group.due = std::max(group.due + group.period, now);
    // Every read failed for want of an answer, or the port went: the line is down.
    bool port_lost = false;
    // line_failed starts true only when every read failed, and any bad value with another reason
    // clears it. A single kPortLost is enough by itself.
    bool line_failed = round.reads > 0 && round.failed_reads == round.reads;
    std::string error;
    for (const host::PointValue& value : round.values) {
      if (value.quality == host::Quality::kGood) continue;
      // The first bad value's message becomes the line's error.
      if (error.empty()) error = value.error.message;
      port_lost = port_lost || value.error.reason == host::Reason::kPortLost;
      line_failed = line_failed && IsLineFailure(value.error.reason);
    }
    if (port_lost || line_failed) {
      last_error_ = error;
      return false;
    }
    const WallClock::time_point when = WallClock::now();
    // round.values follows the plan's point order, which is group.points' order.
    for (size_t i = 0; i < group.points.size(); ++i) Take(group.points[i], round.values[i], when);
  }
  if (polled) {
    ++counters_.rounds;
    // round_time is the time taken by all the groups polled in this call, and RunWrites uses it as
    // the writes' time budget.
    counters_.round_time = took;
    counters_.round_times.Add(took);
    if (every_read_answered) counters_.last_good_round = WallClock::now();
  }
  // Refreshes the table only; the status itself goes out through PublishStatus.
  UpdateLine();
  return true;
}

// Example: the last round took 200 ms. If a group falls due 50 ms into the writes, the writes go
// on until 200 ms have passed. If no group falls due, they go on until the queue is empty. The
// loop also ends once a failed write has marked the line down.
void LineWorker::RunWrites(host::Line& line) {
  const Clock::time_point started = Clock::now();
  auto group_due = [this] {
    const Clock::time_point now = Clock::now();
    return std::any_of(groups_.begin(), groups_.end(), [now](const Group& group) { return group.due <= now; });
  };
  while (up_) {
    // The budget is checked before each write, so the last write may run over it.
    if (group_due() && Clock::now() - started >= counters_.round_time) return;
    const std::optional<WriteJob> job = NextWrite();
    if (!job) return;
    RunWrite(line, *job);
    if (Clock::now() >= status_due_) PublishStatus();
  }
}

// The write and the read-back each count as one command. A failed write is answered with
// kOutOfRange or kFailed, and unanswered marks the line-failure reasons.
void LineWorker::RunWrite(host::Line& line, const WriteJob& job) {
  const PointConfig& point = config_.points[job.point];
  ++counters_.writes;
  ++counters_.commands;
  const host::Status written = line.Write(point.point, job.number);
  CountFailedAttempts(written.ok(), written.attempts());
  if (!written) {
    ++counters_.failed_commands;
    const host::Error& error = written.error();
    Log(LogLevel::kWarning, "line " + config_.name, "write of " + point.name + " failed: " + error.message);
    WriteResult result;
    result.outcome = error.reason == host::Reason::kOutOfRange ? WriteOutcome::kOutOfRange : WriteOutcome::kFailed;
    result.error = error.message;
    result.unanswered = IsLineFailure(error.reason);
    context_.on_result(job, result);
    // A PLC that no longer answers takes the line down as a failed round does.
    if (IsLineFailure(error.reason)) {
      MarkDown(error.message);
    } else {
      UpdateLine();
    }
    return;
  }
  Log(LogLevel::kInfo, "line " + config_.name,
      "wrote " + point.name + " = " + NumberJson(point.point.type, job.number).dump() +
          (job.id.is_null() ? "" : " (id " + job.id.dump() + ")"));
  WriteResult done;
  done.value = NumberJson(point.point.type, job.number);
  context_.on_result(job, done);
  // The new value goes out at once, not with the next round.
  ++counters_.commands;
  // A failed read-back only counts a failed command; it neither makes the point bad nor takes the
  // line down.
  const host::Result<host::Value> read = line.Read(point.point);
  CountFailedAttempts(read.ok(), read.attempts());
  if (read) {
    host::PointValue value;
    value.quality = host::Quality::kGood;
    value.value = *read;
    // Take compares against the last reported value, so a read-back equal to it is not reported as
    // a change.
    Take(job.point, value, WallClock::now());
  } else {
    ++counters_.failed_commands;
  }
  UpdateLine();
}

std::optional<WriteJob> LineWorker::NextWrite() {
  std::lock_guard lock(mutex_);
  // Once stopping, nothing more is handed out even if jobs remain; those are answered by the
  // TakeWrites of RequestStop or Run.
  if (stopping_ || writes_.empty()) return std::nullopt;
  WriteJob job = std::move(writes_.front());
  writes_.pop_front();
  return job;
}

bool LineWorker::Stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

// TakeWrites has already released mutex_, so on_result runs without holding it.
void LineWorker::Refuse(std::deque<WriteJob> jobs, WriteOutcome outcome, const std::string& error) {
  WriteResult refused;
  refused.outcome = outcome;
  refused.error = error;
  for (const WriteJob& job : jobs) context_.on_result(job, refused);
}

// Changes are judged against reported_, the last published value, not the last value read. A good
// value after a bad or stale one is always a change. A bad value is a change only when the quality
// was not already bad or the error text differs.
void LineWorker::Take(size_t point, const host::PointValue& value, WallClock::time_point when) {
  PointState s = points_[point];
  const Reported& reported = reported_[point];
  bool changed;
  if (value.quality == host::Quality::kGood) {
    changed =
        !reported.ever || s.quality != Quality::kGood || !s.raw || Moved(config_.points[point], value.value, reported);
    s.quality = Quality::kGood;
    s.number = value.value.number;
    s.raw = value.value.raw;
    s.error.clear();
  } else {
    changed = !reported.ever || s.quality != Quality::kBad || s.error != value.error.message;
    s.quality = Quality::kBad;
    s.error = value.error.message;
  }
  s.read_at = when;
  Update(point, s, changed);
}

bool LineWorker::Moved(const PointConfig& point, const host::Value& now, const Reported& reported) {
  // A not-a-number never equals itself: the bits tell whether it changed.
  if (point.deadband > 0 && std::isfinite(now.number) && std::isfinite(reported.number)) {
    return std::fabs(now.number - reported.number) > point.deadband;
  }
  return now.raw != reported.raw;
}

// Values with report false still go to on_point, flagged as no change. points_ is read here
// without the lock, which the table's rule allows on the line's thread.
void LineWorker::Update(size_t point, const PointState& state, bool report) {
  {
    std::lock_guard lock(table_mutex_);
    points_[point] = state;
  }
  if (report) {
    Reported& reported = reported_[point];
    reported.ever = true;
    // A point with no number or raw value is recorded as 0, which the next good value is compared
    // against.
    reported.number = state.number.value_or(0);
    reported.raw = state.raw.value_or(0);
    reported.at = Clock::now();
  }
  context_.on_point(PointUpdate{config_, point, points_[point], report});
}

// Example: with a 60 s heartbeat, a point last reported 60 s ago is reported again and its timer
// restarts. Points never reported are skipped.
void LineWorker::Heartbeat() {
  const Clock::time_point now = Clock::now();
  for (size_t i = 0; i < points_.size(); ++i) {
    if (reported_[i].ever && now - reported_[i].at >= context_.heartbeat) Update(i, points_[i], true);
  }
}

// taking_writes_ is cleared under the lock first, so Submit refuses while the points go stale.
// Every point is then published as stale with the reason, the status is published, and any queued
// writes are refused.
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
  for (size_t i = 0; i < points_.size(); ++i) {
    PointState s = points_[i];
    s.quality = Quality::kStale;
    s.error = why;
    s.read_at = since_;
    Update(i, s, true);
  }
  PublishStatus();
  Refuse(TakeWrites(), WriteOutcome::kLineDown, "line " + config_.name + " went down (" + why + "); nothing written");
}

void LineWorker::MarkUp() {
  up_ = true;
  {
    std::lock_guard lock(mutex_);
    // A stop requested while the line was reopening keeps writes refused.
    taking_writes_ = !stopping_;
  }
  since_ = WallClock::now();
  Log(LogLevel::kInfo, "line " + config_.name, "up");
  PublishStatus();
}

void LineWorker::CountFailedAttempts(bool ok, int attempts) {
  // A success took attempts - 1 failed exchanges and a failure took all of them; for example, 3
  // attempts that succeed count 2.
  counters_.failed_attempts += static_cast<uint64_t>(ok ? attempts - 1 : attempts);
}

void LineWorker::UpdateLine() {
  std::lock_guard lock(table_mutex_);
  state_.up = up_;
  state_.since = since_;
  state_.error = up_ ? "" : last_error_;
  state_.counters = counters_;
}

void LineWorker::PublishStatus() {
  UpdateLine();
  context_.on_line(LineUpdate{config_, state_, WallClock::now()});
  // Each publication restarts the status interval, including the ones forced by MarkUp and
  // MarkDown.
  status_due_ = Clock::now() + context_.status_interval;
}

std::deque<WriteJob> LineWorker::TakeWrites() {
  std::lock_guard lock(mutex_);
  // The queue is left empty, and the caller refuses the jobs outside the lock.
  return std::exchange(writes_, {});
}

bool LineWorker::WaitUntil(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  // Wakes on the deadline, a stop or a non-empty queue. It returns false only when stopping, so a
  // write or a time-out lets Run go on.
  wake_.wait_until(lock, until, [this] { return stopping_ || !writes_.empty(); });
  return !stopping_;
}

}  // namespace tavro::gateway
