#include "gateway/mqtt/mqtt_output.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "gateway/log.h"
#include "gateway/mqtt/mqtt_link.h"
#include "gateway/mqtt/outbox.h"

namespace tavro::gateway {
namespace {

constexpr size_t kIgnoredTopics = 1000;

bool SameBroker(const BrokerConfig& a, const BrokerConfig& b) {
  auto tls = [](const std::optional<TlsConfig>& t) {
    return t ? t->ca_file + "\n" + t->cert_file + "\n" + t->key_file : std::string("-");
  };
  return a.host == b.host && a.port == b.port && a.client_id == b.client_id && a.user == b.user &&
         a.password == b.password && tls(a.tls) == tls(b.tls) && a.qos == b.qos && a.prefix == b.prefix &&
         a.keepalive == b.keepalive && a.reconnect_max == b.reconnect_max && a.mqtt5 == b.mqtt5;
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

// Drawn once per process: every line status of one run of the gateway
// carries it, so a consumer tells a status left behind by a gateway that
// died (retained, still "up") from one of the run that publishes now.
const std::string& Session() {
  static const std::string session = [] {
    std::random_device random;
    const uint64_t bits = uint64_t{random()} << 32 | random();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return std::string(text);
  }();
  return session;
}

std::string StatusPayload(const LineUpdate& update, const std::string& broker_refused) {
  const LineState& state = update.state;
  const LineCounters& counters = state.counters;
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["state"] = state.up ? "up" : "down";
  status["since"] = Timestamp(state.since);
  status["port"] = update.line.line.port;
  status["model"] = host::ModelName(update.line.line.model);
  status["rounds"] = counters.rounds;
  status["telegrams"] = Telegrams(counters);
  status["retries"] = Retries(counters);
  status["errors"] = counters.failed_commands;
  status["writes"] = counters.writes;
  status["round_ms"] = std::round(static_cast<double>(counters.round_time.count()) / 100.0) / 10.0;
  if (!state.up) status["error"] = state.error;
  // Messages the broker refused (MQTT 5) reach nobody: the status tells where it lets one through.
  if (!broker_refused.empty()) status["broker_refused"] = broker_refused;
  status["session"] = Session();
  status["ts"] = Timestamp(update.when);
  return status.dump();
}

class MqttOutput final : public Output {
 public:
  explicit MqttOutput(OutputHost& host) : host_(host) {}

  void Start(const GatewayConfig& config) override {
    {
      std::lock_guard lock(mutex_);
      broker_ = config.broker;
    }
    StartLink();
  }

  void PrepareReload(const GatewayConfig& next) override {
    if (SameBroker(broker_, next.broker)) return;
    // Before the gateway's lock: the link's thread may wait for it with a set message.
    link_->Stop();
    DropLink();
  }

  void Reload(const GatewayConfig& config) override {
    std::set<std::string> topics;
    for (const LineConfig& line : config.lines) {
      topics.insert(LineStatusTopic(config.broker.prefix, line.name));
      for (const PointConfig& point : line.points) {
        topics.insert(PointTopic(config.broker.prefix, line.name, point.name));
      }
    }
    // Values of points that are no longer configured leave the broker.
    for (const std::string& topic : outbox_.RetainedTopics()) {
      if (topics.count(topic) == 0) outbox_.Clear(topic);
    }
    {
      std::lock_guard lock(mutex_);
      broker_ = config.broker;
    }
    if (!link_) StartLink();
  }

  void Stop() override {
    if (!link_) return;
    link_->Stop();
    DropLink();
  }

  void OnPoint(const PointUpdate& update) override {
    if (!update.report) return;
    const PointConfig& point = update.line.points[update.point];
    const PointState& s = update.state;
    outbox_.Retain(PointTopic(Prefix(), update.line.name, point.name),
                   ValuePayload(point.point.type, s.number, s.read_at, s.quality, s.error));
  }

  void OnLine(const LineUpdate& update) override {
    outbox_.Retain(LineStatusTopic(Prefix(), update.line.name), StatusPayload(update, outbox_.Refusals()));
  }

  std::vector<OutputLink> Links() const override {
    std::lock_guard lock(mutex_);
    return {{"mqtt", broker_.host + ":" + std::to_string(broker_.port), link_ != nullptr && link_->connected()}};
  }

 private:
  std::string Prefix() {
    std::lock_guard lock(mutex_);
    return broker_.prefix;
  }

  void StartLink() {
    // Set topics with a level too few or too many are taken too, to be told in the log.
    const std::string prefix = Prefix();
    std::vector<std::string> subscriptions = {prefix + "/+/+/set", prefix + "/+/+/+/set", prefix + "/+/+/+/+/set"};
    auto link = std::make_unique<MqttLink>(broker_, outbox_, prefix + "/status", std::move(subscriptions),
                                           [this](const std::string& topic, const std::string& payload, bool retained) {
                                             OnMessage(topic, payload, retained);
                                           });
    link->Start();
    std::lock_guard lock(mutex_);
    link_ = std::move(link);
  }

  // Links() reads link_ from other threads; only the gateway's thread changes it.
  void DropLink() {
    std::lock_guard lock(mutex_);
    link_.reset();
  }

  void OnMessage(const std::string& topic, const std::string& payload, bool retained) {
    WriteRequest request;
    if (!SplitSetTopic(topic, Prefix(), request.line, request.point)) return Ignore(topic);
    // An empty retained message clears a retained request at the broker; it asks for nothing.
    if (payload.empty() && retained) return;
    std::string error;
    const auto parsed = ParseSetRequest(payload, request.id, error);
    const std::string result_topic = topic + "/result";
    auto refuse = [&](WriteOutcome outcome, const std::string& why) {
      Log(LogLevel::kWarning, "gateway",
          "write to " + Excerpt(request.line) + "/" + Excerpt(request.point) + " refused: " + why);
      outbox_.Send(result_topic, ResultPayload(request.id, outcome, why));
    };
    if (retained) {
      // A retained request would be carried out again on every connect.
      refuse(WriteOutcome::kRetained, "a retained set message is not carried out; publish it without the retain flag");
      return;
    }
    if (!parsed) return refuse(WriteOutcome::kBadPayload, error);
    request.number = parsed->number;
    request.boolean = parsed->boolean;
    host_.Write(std::move(request), [this, result_topic](const WriteResult& result) {
      outbox_.Send(result_topic, ResultPayload(result.id, result.outcome, result.error, result.value));
    });
  }

  // Logs once a message on a topic the subscriptions take that is no set topic.
  void Ignore(const std::string& topic) {
    // Each such topic is told once, and only so many are remembered.
    const std::string shown = Excerpt(topic, 128);
    std::string prefix;
    {
      std::lock_guard lock(mutex_);
      if (ignored_topics_.size() >= kIgnoredTopics || !ignored_topics_.insert(shown).second) return;
      prefix = broker_.prefix;
    }
    Log(LogLevel::kWarning, "gateway",
        "ignored a message on " + shown + ": a set topic is " + prefix + "/LINE/POINT/set");
  }

  OutputHost& host_;
  // Kept across reconnects and reloads: a write under way answers into it.
  Outbox outbox_;
  std::unique_ptr<MqttLink> link_;
  mutable std::mutex mutex_;  // guards broker_, ignored_topics_, and link_ where it changes
  BrokerConfig broker_;
  std::set<std::string> ignored_topics_;
};

std::unique_ptr<Output> MakeMqttOutput(OutputHost& host) { return std::make_unique<MqttOutput>(host); }

}  // namespace

const OutputKind kMqttOutput = {"mqtt", MakeMqttOutput};

std::string PointTopic(const std::string& prefix, const std::string& line, const std::string& point) {
  return prefix + "/" + line + "/" + point;
}

std::string LineStatusTopic(const std::string& prefix, const std::string& line) {
  return prefix + "/" + line + "/status";
}

}  // namespace tavro::gateway
