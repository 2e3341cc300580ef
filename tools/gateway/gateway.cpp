/*
 * Connects line workers to outputs: each worker's point and line updates go to every output, and
 * write requests are checked against the configuration, submitted to the named line's worker, and
 * answered through Answer. Start starts the outputs and then the lines; Stop stops the lines,
 * ending the module, and then the outputs. Reload keeps workers whose line and context are
 * unchanged, stops the others and starts workers for new lines. mutex_ guards lines_, by_name_,
 * config_ and the id memory, while reload_mutex_ holds writes back during a reload. Writes that
 * carry an id are remembered so that each id is carried out once.
 */
#include "gateway/gateway.h"

#include <algorithm>
#include "gateway/log.h"
#include "gateway/outputs.h"

namespace tavro::gateway {
namespace {

// Remember drops the oldest ids once this count or the byte bound below is exceeded.
constexpr size_t kRememberedIds = 100000;
// The ids' memory: keys, results and the tables' own share of each.
constexpr size_t kRememberedIdBytes = 16 << 20;

// The key is counted twice, once in the map and once in the order queue, plus 96 for the rest; a
// 20-byte key counts 136 bytes.
size_t RememberedBytes(const std::string& key) { return 2 * key.size() + 96; }

// Modbus register and coil are not compared, so changing only those keeps a running line.
bool SamePoint(const PointConfig& a, const PointConfig& b) {
  return a.name == b.name && a.point.operand == b.point.operand && a.point.type == b.point.type &&
         a.point.word_order == b.point.word_order && a.period == b.period && a.deadband == b.deadband &&
         a.writable == b.writable;
}

// Whether a line would run the same after a reload: then it goes on running.
bool SameLine(const LineConfig& a, const LineConfig& b) {
  const host::LineConfig& x = a.line;
  const host::LineConfig& y = b.line;
  // Every serial and driver setting that opening the line depends on must match.
  const bool same_port = x.port == y.port && x.model == y.model && x.settings.baud == y.settings.baud &&
                         x.settings.data_bits == y.settings.data_bits && x.settings.stop_bits == y.settings.stop_bits &&
                         x.settings.parity == y.settings.parity && x.timeout == y.timeout && x.number == y.number &&
                         x.module_path == y.module_path &&
                         x.init_file_from_current_folder == y.init_file_from_current_folder &&
                         x.init_file == y.init_file;
  // The two-range std::equal also needs equal point counts, and points are matched in order, so
  // reordering the points counts as a change.
  return a.name == b.name && same_port && a.reopen_max == b.reopen_max &&
         std::equal(a.points.begin(), a.points.end(), b.points.begin(), b.points.end(), SamePoint);
}

// A refusal that came before anything reached the PLC: the same id may come again.
bool NothingWritten(WriteOutcome outcome) {
  // After these outcomes the id is forgotten, so a retry with the same id is accepted; after any
  // other outcome it stays remembered.
  return outcome == WriteOutcome::kLineDown || outcome == WriteOutcome::kStopping ||
         outcome == WriteOutcome::kOutOfRange || outcome == WriteOutcome::kBusy;
}

}  // namespace

Gateway::Gateway(GatewayConfig config) : config_(std::move(config)) {
  // Each output is made with a reference to this gateway.
  for (const OutputKind* kind : kOutputKinds) outputs_.push_back(kind->make(*this));
}

// Stop does nothing when the gateway was never started or has already stopped.
Gateway::~Gateway() { Stop(); }

void Gateway::Start() {
  Log(LogLevel::kInfo, "gateway",
      "starting with " + config_.file + ": " + std::to_string(config_.lines.size()) + " lines, broker " +
          config_.broker.host + ":" + std::to_string(config_.broker.port) + ", prefix " + config_.broker.prefix);
  // Outputs start before any line, so the first updates from the lines find them started.
  for (auto& output : outputs_) output->Start(config_);
  started_ = true;
  // An empty list means every configured line gets a new worker.
  StartLines({});
}

// Heartbeat and status interval are copied from the current config_, so a reload that changes them
// reaches only workers made afterwards; this is why Reload compares them.
LineContext Gateway::Context() {
  LineContext context;
  context.heartbeat = config_.heartbeat;
  context.status_interval = config_.status_interval;
  context.on_point = [this](const PointUpdate& update) {
    for (auto& output : outputs_) output->OnPoint(update);
  };
  context.on_line = [this](const LineUpdate& update) {
    for (auto& output : outputs_) output->OnLine(update);
  };
  context.on_result = [this](const WriteJob& job, const WriteResult& result) { Answer(job, result); };
  return context;
}

// running is indexed like config_.lines; resize pads it with nulls, and each null slot gets a new
// worker. New workers are started only after mutex_ is released.
void Gateway::StartLines(std::vector<std::unique_ptr<LineWorker>> running) {
  std::vector<LineWorker*> fresh;
  {
    std::lock_guard lock(mutex_);
    running.resize(config_.lines.size());
    for (size_t i = 0; i < config_.lines.size(); ++i) {
      if (!running[i]) {
        running[i] = std::make_unique<LineWorker>(config_.lines[i], Context());
        fresh.push_back(running[i].get());
      }
      by_name_[config_.lines[i].name] = i;
    }
    lines_ = std::move(running);
  }
  for (LineWorker* line : fresh) line->Start();
}

bool Gateway::StopLines(bool end_module) {
  // Lines leave lines_ and by_name_ under the lock first, so Write and Snapshot stop seeing them
  // before they are stopped.
  std::vector<std::unique_ptr<LineWorker>> lines;
  {
    std::lock_guard lock(mutex_);
    lines.swap(lines_);
    by_name_.clear();
  }
  // Only a stop that ends the module waits at most kLinesStopBound; otherwise the wait has no
  // bound.
  return StopWorkers(std::move(lines), end_module,
                     end_module ? Clock::now() + kLinesStopBound : Clock::time_point::max());
}

bool Gateway::StopWorkers(std::vector<std::unique_ptr<LineWorker>> lines, bool end_module, Clock::time_point deadline) {
  if (lines.empty()) return true;
  // Ending the driver ends every line of the process: the last line ends it
  // once the others are closed, and only when none was left busy in it.
  bool all = true;
  // All stop requests go out before any wait, so the lines wind down together rather than one
  // after another.
  for (size_t i = 0; i + 1 < lines.size(); ++i) lines[i]->RequestStop(false);
  for (size_t i = 0; i + 1 < lines.size(); ++i) all = Release(lines[i], deadline) && all;
  // With three lines where the second was still busy at the deadline, the third is stopped without
  // ending the module and false is returned.
  lines.back()->RequestStop(end_module && all);
  return Release(lines.back(), deadline) && all;
}

// Returns whether the worker stopped by the deadline; if it did not, the pointer gives up
// ownership, so the worker is never destroyed.
bool Gateway::Release(std::unique_ptr<LineWorker>& line, Clock::time_point deadline) {
  if (line->WaitStopped(deadline)) return true;
  Log(LogLevel::kWarning, "line " + line->config().name,
      "still busy with the PLC after " + std::to_string(kLinesStopBound.count()) +
          " s; the gateway ends without closing it");
  // Its thread still uses it until the process ends.
  static_cast<void>(line.release());
  return false;
}

bool Gateway::Stop() {
  if (!started_) return true;
  started_ = false;
  Log(LogLevel::kInfo, "gateway", "stopping");
  const bool lines_closed = StopLines(true);
  // Outputs stop after the lines, so updates from lines that are still stopping reach outputs that
  // are running.
  for (auto& output : outputs_) output->Stop();
  Log(LogLevel::kInfo, "gateway", "stopped");
  return lines_closed;
}

void Gateway::Reload(GatewayConfig config) {
  Log(LogLevel::kInfo, "gateway", "reloading " + config.file);
  // Outputs prepare before the locks are taken; they get Reload only after the lines that are
  // leaving have stopped.
  for (auto& output : outputs_) output->PrepareReload(config);
  // Writes that arrive meanwhile wait for the lines of the new configuration.
  std::lock_guard reloading(reload_mutex_);
  // A new prefix has every point published anew under it: its lines start anew.
  const bool same_context = config_.broker.prefix == config.broker.prefix && config_.heartbeat == config.heartbeat &&
                            config_.status_interval == config.status_interval;
  std::vector<std::unique_ptr<LineWorker>> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(lines_);
    by_name_.clear();
  }
  std::vector<std::unique_ptr<LineWorker>> kept(config.lines.size());
  std::vector<std::unique_ptr<LineWorker>> leaving;
  // Each old worker moves to the slot of the first equal new line, wherever it now sits; a line
  // moved from index 2 to 0 keeps its worker in slot 0.
  for (auto& worker : old) {
    const auto same = std::find_if(config.lines.begin(), config.lines.end(),
                                   [&](const LineConfig& line) { return SameLine(worker->config(), line); });
    if (same_context && same != config.lines.end()) {
      kept[static_cast<size_t>(same - config.lines.begin())] = std::move(worker);
    } else {
      leaving.push_back(std::move(worker));
    }
  }
  // The wait has no bound and never ends the module, because kept lines still use it.
  StopWorkers(std::move(leaving), false, Clock::time_point::max());
  for (auto& output : outputs_) output->Reload(config);
  {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
  }
  // Slots left null get new workers whose context comes from the new configuration.
  StartLines(std::move(kept));
}

GatewaySnapshot Gateway::Snapshot() const {
  GatewaySnapshot snapshot;
  snapshot.taken = WallClock::now();
  std::lock_guard lock(mutex_);
  snapshot.lines.reserve(lines_.size());
  for (const auto& line : lines_) snapshot.lines.push_back(line->Snapshot());
  return snapshot;
}

std::vector<OutputLink> Gateway::Links() const {
  std::vector<OutputLink> links;
  for (const auto& output : outputs_) {
    std::vector<OutputLink> own = output->Links();
    links.insert(links.end(), own.begin(), own.end());
  }
  return links;
}

void Gateway::Write(WriteRequest request, WriteDone done) {
  // Locks are taken in the same order as in Reload, so a write waits out a whole reload.
  std::lock_guard reloading(reload_mutex_);
  std::lock_guard lock(mutex_);
  const std::string& line_name = request.line;
  const std::string& point_name = request.point;
  WriteJob job;
  job.id = request.id;
  job.number = request.number;
  // Called while both locks are held; done gets the refusal before Write returns.
  auto refuse = [&](WriteOutcome outcome, const std::string& why) {
    Log(LogLevel::kWarning, "gateway",
        "write to " + Excerpt(line_name) + "/" + Excerpt(point_name) + " refused: " + why);
    WriteResult result;
    result.outcome = outcome;
    result.error = why;
    result.id = job.id;
    done(result);
  };
  const auto line = by_name_.find(line_name);
  if (line == by_name_.end()) {
    return refuse(WriteOutcome::kUnknownPoint, "there is no line \"" + Excerpt(line_name) + "\"");
  }
  LineWorker& worker = *lines_[line->second];
  const std::vector<PointConfig>& points = worker.config().points;
  const auto point =
      std::find_if(points.begin(), points.end(), [&](const PointConfig& p) { return p.name == point_name; });
  if (point == points.end()) {
    return refuse(WriteOutcome::kUnknownPoint,
                  "line \"" + line_name + "\" has no point \"" + Excerpt(point_name) + "\"");
  }
  job.point = static_cast<size_t>(point - points.begin());
  // A null id is not deduplicated; line "a", point "p" and id 7 give the key "a/p\n7".
  if (!job.id.is_null()) {
    job.key = line_name + "/" + point_name + "\n" + job.id.dump();
    const auto seen = ids_.find(job.key);
    if (seen != ids_.end()) {
      // An empty stored result marks a write still under way; Answer fills it in.
      const std::string earlier = seen->second.empty() ? "it is under way" : "its result was " + seen->second;
      return refuse(WriteOutcome::kDuplicate,
                    "id " + job.id.dump() + " was received before and is carried out only once; " + earlier);
    }
  }
  if (!point->writable) {
    return refuse(WriteOutcome::kReadOnly, "point \"" + point_name + "\" of line \"" + line_name +
                                               "\" is read-only (writable = true in the configuration allows writes)");
  }
  if (request.boolean && point->point.type != host::Type::kBit) {
    return refuse(WriteOutcome::kBadPayload, "true and false are for bit points; point \"" + point_name +
                                                 "\" is of type " + host::TypeName(point->point.type) +
                                                 " and takes a number");
  }
  // If RoundToFloat gives nothing, the number is unchanged and the range check decides.
  if (point->point.type == host::Type::kFloat) {
    // The largest float the gateway publishes reads back as a little more than it.
    if (const auto rounded = RoundToFloat(job.number)) job.number = *rounded;
  }
  if (!host::InRange(point->point.type, job.number)) {
    return refuse(WriteOutcome::kOutOfRange, NumberText(job.number) + " does not fit type " +
                                                 host::TypeName(point->point.type) + " of point \"" + point_name +
                                                 "\"");
  }
  job.done = done;
  WriteOutcome outcome;
  std::string error;
  // Remembered before submitting, so Answer finds the key when the result comes.
  if (!job.key.empty()) Remember(job.key, "");
  if (!worker.Submit(job, outcome, error)) {
    // A refusal from Submit forgets the id only if nothing reached the PLC.
    if (!job.key.empty() && NothingWritten(outcome)) Forget(job.key);
    return refuse(outcome, error);
  }
}

void Gateway::Answer(const WriteJob& job, WriteResult result) {
  const WriteOutcome outcome = result.outcome;
  // If the key was already evicted, only the bookkeeping is skipped; done is still called, outside
  // mutex_.
  if (!job.key.empty()) {
    std::lock_guard lock(mutex_);
    const auto seen = ids_.find(job.key);
    if (seen != ids_.end()) {
      if (NothingWritten(outcome)) {
        Forget(job.key);
      } else {
        seen->second = OutcomeName(outcome);
      }
    }
  }
  result.id = job.id;
  job.done(result);
}

void Gateway::Remember(const std::string& key, const std::string& result) {
  // emplace leaves an existing key's place and result unchanged; only new keys are queued and
  // counted.
  if (ids_.emplace(key, result).second) {
    id_order_.push_back(key);
    id_bytes_ += RememberedBytes(key);
  }
  while (id_order_.size() > kRememberedIds || id_bytes_ > kRememberedIdBytes) {
    // An id forgotten before its turn leaves its key in the order; it counts until then.
    ids_.erase(id_order_.front());
    id_bytes_ -= RememberedBytes(id_order_.front());
    id_order_.pop_front();
  }
}

// Only the map entry goes; the order queue and byte count keep the key until it is evicted.
void Gateway::Forget(const std::string& key) { ids_.erase(key); }

}  // namespace tavro::gateway
