#include "gateway/gateway.h"

#include <algorithm>
#include <set>

#include "gateway/log.h"

namespace tavro::gateway {
namespace {

constexpr size_t kRememberedIds = 100000;
// The ids' memory: keys, results and the tables' own share of each.
constexpr size_t kRememberedIdBytes = 16 << 20;
constexpr size_t kIgnoredTopics = 1000;

size_t RememberedBytes(const std::string& key) { return 2 * key.size() + 96; }

bool SameBroker(const BrokerConfig& a, const BrokerConfig& b) {
  auto tls = [](const std::optional<TlsConfig>& t) {
    return t ? t->ca_file + "\n" + t->cert_file + "\n" + t->key_file : std::string("-");
  };
  return a.host == b.host && a.port == b.port && a.client_id == b.client_id && a.user == b.user &&
         a.password == b.password && tls(a.tls) == tls(b.tls) && a.qos == b.qos && a.prefix == b.prefix &&
         a.keepalive == b.keepalive && a.reconnect_max == b.reconnect_max && a.mqtt5 == b.mqtt5;
}

// A certificate renewed under the same name is taken on a reload too.
bool SameHttp(const std::optional<HttpConfig>& a, const std::optional<HttpConfig>& b) {
  if (!a || !b) return !a && !b;
  return a->cert_file.empty() && a->address == b->address && a->port == b->port && a->user == b->user &&
         a->password == b->password && a->cert_file == b->cert_file && a->key_file == b->key_file;
}

bool SamePoint(const PointConfig& a, const PointConfig& b) {
  return a.name == b.name && a.point.operand == b.point.operand && a.point.type == b.point.type &&
         a.point.word_order == b.point.word_order && a.period == b.period && a.deadband == b.deadband &&
         a.writable == b.writable;
}

// Whether a line would run the same after a reload: then it goes on running.
bool SameLine(const LineConfig& a, const LineConfig& b) {
  const host::LineConfig& x = a.line;
  const host::LineConfig& y = b.line;
  const bool same_port = x.port == y.port && x.model == y.model && x.settings.baud == y.settings.baud &&
                         x.settings.data_bits == y.settings.data_bits && x.settings.stop_bits == y.settings.stop_bits &&
                         x.settings.parity == y.settings.parity && x.timeout == y.timeout && x.number == y.number &&
                         x.module_path == y.module_path &&
                         x.init_file_from_current_folder == y.init_file_from_current_folder &&
                         x.init_file == y.init_file;
  return a.name == b.name && same_port && a.reopen_max == b.reopen_max &&
         std::equal(a.points.begin(), a.points.end(), b.points.begin(), b.points.end(), SamePoint);
}

// "PREFIX/LINE/POINT/set" -> LINE, POINT.
bool SplitSetTopic(const std::string& topic, const std::string& prefix, std::string& line, std::string& point) {
  const std::string head = prefix + "/";
  const std::string tail = "/set";
  if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string middle = topic.substr(head.size(), topic.size() - head.size() - tail.size());
  const size_t slash = middle.find('/');
  if (slash == std::string::npos || middle.find('/', slash + 1) != std::string::npos) return false;
  line = middle.substr(0, slash);
  point = middle.substr(slash + 1);
  return true;
}

// A refusal that came before anything reached the PLC: the same id may come again.
bool NothingWritten(WriteOutcome outcome) {
  return outcome == WriteOutcome::kLineDown || outcome == WriteOutcome::kStopping ||
         outcome == WriteOutcome::kOutOfRange || outcome == WriteOutcome::kBusy;
}

}  // namespace

Gateway::Gateway(GatewayConfig config) : config_(std::move(config)) {}

Gateway::~Gateway() { Stop(); }

bool Gateway::Start() {
  Log(LogLevel::kInfo, "gateway",
      "starting with " + config_.file + ": " + std::to_string(config_.lines.size()) + " lines, broker " +
          config_.broker.host + ":" + std::to_string(config_.broker.port) + ", prefix " + config_.broker.prefix);
  if (!StartHttp()) return false;
  StartLink();
  StartLines({});
  return true;
}

bool Gateway::StartHttp() {
  if (!config_.http) return true;
  auto http = std::make_unique<HttpOutput>(*config_.http, [this] { return Status(); });
  std::string error;
  if (!http->Start(error)) {
    Log(LogLevel::kError, "http", error);
    return false;
  }
  http_ = std::move(http);
  return true;
}

void Gateway::StartLink() {
  // Set topics with a level too few or too many are taken too, to be told in the log.
  const std::string& prefix = config_.broker.prefix;
  std::vector<std::string> subscriptions = {prefix + "/+/+/set", prefix + "/+/+/+/set", prefix + "/+/+/+/+/set"};
  auto link = std::make_unique<MqttLink>(config_.broker, outbox_, prefix + "/status", std::move(subscriptions),
                                         [this](const std::string& topic, const std::string& payload, bool retained) {
                                           OnMessage(topic, payload, retained);
                                         });
  link->Start();
  // Status() reads link_ from other threads.
  std::lock_guard lock(mutex_);
  link_ = std::move(link);
}

LineContext Gateway::Context() {
  LineContext context;
  context.prefix = config_.broker.prefix;
  context.heartbeat = config_.heartbeat;
  context.status_interval = config_.status_interval;
  context.outbox = &outbox_;
  context.on_result = [this](const WriteJob& job, WriteOutcome outcome, const std::string& error,
                             const nlohmann::json& value) { Answer(job, outcome, error, value); };
  return context;
}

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
  std::vector<std::unique_ptr<LineWorker>> lines;
  {
    std::lock_guard lock(mutex_);
    lines.swap(lines_);
    by_name_.clear();
  }
  return StopWorkers(std::move(lines), end_module,
                     end_module ? Clock::now() + kLinesStopBound : Clock::time_point::max());
}

bool Gateway::StopWorkers(std::vector<std::unique_ptr<LineWorker>> lines, bool end_module, Clock::time_point deadline) {
  if (lines.empty()) return true;
  // Ending the driver ends every line of the process: the last line ends it
  // once the others are closed, and only when none was left busy in it.
  bool all = true;
  for (size_t i = 0; i + 1 < lines.size(); ++i) lines[i]->RequestStop(false);
  for (size_t i = 0; i + 1 < lines.size(); ++i) all = Release(lines[i], deadline) && all;
  lines.back()->RequestStop(end_module && all);
  return Release(lines.back(), deadline) && all;
}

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
  if (http_) {
    http_->Stop();
    http_.reset();
  }
  if (!link_) return true;
  Log(LogLevel::kInfo, "gateway", "stopping");
  const bool lines_closed = StopLines(true);
  link_->Stop();
  DropLink();
  Log(LogLevel::kInfo, "gateway", "stopped");
  return lines_closed;
}

void Gateway::DropLink() {
  std::lock_guard lock(mutex_);
  link_.reset();
}

GatewayStatus Gateway::Status() {
  GatewayStatus status;
  std::lock_guard lock(mutex_);
  status.taken = WallClock::now();
  for (const auto& line : lines_) status.lines.push_back(line->Status());
  status.links.push_back({"mqtt", config_.broker.host + ":" + std::to_string(config_.broker.port),
                          link_ != nullptr && link_->connected()});
  return status;
}

void Gateway::Reload(GatewayConfig config) {
  Log(LogLevel::kInfo, "gateway", "reloading " + config.file);
  const bool same_broker = SameBroker(config_.broker, config.broker);
  const bool same_http = SameHttp(config_.http, config.http);
  if (!same_http && http_) {
    http_->Stop();
    http_.reset();
  }
  if (!same_broker) {
    link_->Stop();
    DropLink();
  }
  // Sets that arrive meanwhile wait for the lines of the new configuration.
  std::lock_guard reloading(reload_mutex_);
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
  for (auto& worker : old) {
    const auto same = std::find_if(config.lines.begin(), config.lines.end(),
                                   [&](const LineConfig& line) { return SameLine(worker->config(), line); });
    if (same_context && same != config.lines.end()) {
      kept[static_cast<size_t>(same - config.lines.begin())] = std::move(worker);
    } else {
      leaving.push_back(std::move(worker));
    }
  }
  StopWorkers(std::move(leaving), false, Clock::time_point::max());
  std::set<std::string> topics;
  for (const LineConfig& line : config.lines) {
    topics.insert(LineStatusTopic(config.broker.prefix, line.name));
    for (const PointConfig& point : line.points) topics.insert(PointTopic(config.broker.prefix, line.name, point.name));
  }
  // Values of points that are no longer configured leave the broker.
  for (const std::string& topic : outbox_.RetainedTopics()) {
    if (topics.count(topic) == 0) outbox_.Clear(topic);
  }
  {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
  }
  if (!same_broker) StartLink();
  StartLines(std::move(kept));
  if (!same_http) {
    // The old address may be what the new one binds: it goes first. Without
    // it the gateway goes on, the reason logged.
    StartHttp();
  }
}

void Gateway::OnMessage(const std::string& topic, const std::string& payload, bool retained) {
  std::lock_guard reloading(reload_mutex_);
  std::lock_guard lock(mutex_);
  std::string line_name;
  std::string point_name;
  if (!SplitSetTopic(topic, config_.broker.prefix, line_name, point_name)) return Ignore(topic);
  // An empty retained message clears a retained request at the broker; it asks for nothing.
  if (payload.empty() && retained) return;
  WriteJob job;
  std::string error;
  const auto request = ParseSetRequest(payload, job.id, error);
  const std::string result_topic = topic + "/result";
  auto refuse = [&](WriteOutcome outcome, const std::string& why) {
    Log(LogLevel::kWarning, "gateway",
        "write to " + Excerpt(line_name) + "/" + Excerpt(point_name) + " refused: " + why);
    outbox_.Send(result_topic, ResultPayload(job.id, outcome, why));
  };
  if (retained) {
    // A retained request would be carried out again on every connect.
    refuse(WriteOutcome::kRetained, "a retained set message is not carried out; publish it without the retain flag");
    return;
  }
  if (!request) return refuse(WriteOutcome::kBadPayload, error);
  job.number = request->number;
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
  job.result_topic = result_topic;
  if (!job.id.is_null()) {
    job.key = line_name + "/" + point_name + "\n" + job.id.dump();
    const auto seen = ids_.find(job.key);
    if (seen != ids_.end()) {
      const std::string earlier = seen->second.empty() ? "it is under way" : "its result was " + seen->second;
      return refuse(WriteOutcome::kDuplicate,
                    "id " + job.id.dump() + " was received before and is carried out only once; " + earlier);
    }
  }
  if (!point->writable) {
    return refuse(WriteOutcome::kReadOnly, "point \"" + point_name + "\" of line \"" + line_name +
                                               "\" is read-only (writable = true in the configuration allows writes)");
  }
  if (request->boolean && point->point.type != host::Type::kBit) {
    return refuse(WriteOutcome::kBadPayload, "true and false are for bit points; point \"" + point_name +
                                                 "\" is of type " + host::TypeName(point->point.type) +
                                                 " and takes a number");
  }
  if (point->point.type == host::Type::kFloat) {
    // The largest float the gateway publishes reads back as a little more than it.
    if (const auto rounded = RoundToFloat(job.number)) job.number = *rounded;
  }
  if (!host::InRange(point->point.type, job.number)) {
    return refuse(WriteOutcome::kOutOfRange, NumberText(job.number) + " does not fit type " +
                                                 host::TypeName(point->point.type) + " of point \"" + point_name +
                                                 "\"");
  }
  WriteOutcome outcome;
  if (!job.key.empty()) Remember(job.key, "");
  if (!worker.Submit(job, outcome, error)) {
    if (!job.key.empty() && NothingWritten(outcome)) Forget(job.key);
    return refuse(outcome, error);
  }
}

void Gateway::Ignore(const std::string& topic) {
  // Each such topic is told once, and only so many are remembered.
  const std::string shown = Excerpt(topic, 128);
  if (ignored_topics_.size() >= kIgnoredTopics || !ignored_topics_.insert(shown).second) return;
  Log(LogLevel::kWarning, "gateway",
      "ignored a message on " + shown + ": a set topic is " + config_.broker.prefix + "/LINE/POINT/set");
}

void Gateway::Answer(const WriteJob& job, WriteOutcome outcome, const std::string& error, const nlohmann::json& value) {
  const std::string payload = ResultPayload(job.id, outcome, error, value);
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
  outbox_.Send(job.result_topic, payload);
}

void Gateway::Remember(const std::string& key, const std::string& result) {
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

void Gateway::Forget(const std::string& key) { ids_.erase(key); }

}  // namespace tavro::gateway
