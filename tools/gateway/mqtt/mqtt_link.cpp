#include "gateway/mqtt/mqtt_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "gateway/log.h"
#include "gateway/payload.h"

namespace tavro::gateway {
namespace {

const char* kSource = "broker";

std::string Describe(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

void InitMqtt() { mosquitto_lib_init(); }

void CleanupMqtt() { mosquitto_lib_cleanup(); }

// One connection: the libmosquitto client and what is in flight on it.
// Lives on the link's thread only; the callbacks run inside mosquitto_loop
// on that thread.
struct MqttLink::Session {
  MqttLink& link;
  mosquitto* client = nullptr;
  bool up = false;                      // CONNACK accepted
  bool fresh = false;                   // up, and the retained topics not yet published
  bool lost = false;                    // the broker refused or dropped us
  std::map<int, OutMessage> in_flight;  // QoS > 0 messages that are not retained, until confirmed
  std::map<int, std::string> topics;    // the topic of every QoS > 0 message, until confirmed
  int status_mid = -1;
  bool status_sent = false;

  explicit Session(MqttLink& owner) : link(owner) {}
  ~Session() {
    if (client != nullptr) mosquitto_destroy(client);
  }

  bool Create(std::string& error) {
    const BrokerConfig& b = link.broker_;
    client = mosquitto_new(b.client_id.c_str(), true, this);
    if (client == nullptr) {
      error = "cannot create an MQTT client: " + std::string(std::strerror(errno));
      return false;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, b.mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    if (!b.user.empty())
      mosquitto_username_pw_set(client, b.user.c_str(), b.password.empty() ? nullptr : b.password.c_str());
    if (b.tls) {
      const int rc = mosquitto_tls_set(client, b.tls->ca_file.c_str(), nullptr,
                                       b.tls->cert_file.empty() ? nullptr : b.tls->cert_file.c_str(),
                                       b.tls->key_file.empty() ? nullptr : b.tls->key_file.c_str(), nullptr);
      if (rc != MOSQ_ERR_SUCCESS) {
        error = "cannot use the TLS files (check ca_file, cert_file, key_file): " + Describe(rc);
        return false;
      }
    }
    mosquitto_will_set(client, link.status_topic_.c_str(), 7, "offline", 1, true);
    mosquitto_connect_callback_set(client,
                                   [](mosquitto*, void* self, int rc) { static_cast<Session*>(self)->OnConnect(rc); });
    mosquitto_disconnect_callback_set(client,
                                      [](mosquitto*, void* self, int) { static_cast<Session*>(self)->up = false; });
    mosquitto_publish_v5_callback_set(client,
                                      [](mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
                                        static_cast<Session*>(self)->OnPublished(mid, reason);
                                      });
    mosquitto_message_callback_set(client, [](mosquitto*, void* self, const mosquitto_message* message) {
      auto* session = static_cast<Session*>(self);
      const std::string payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
      session->link.on_message_(message->topic, payload, message->retain);
    });
    return true;
  }

  void OnPublished(int mid, int reason) {
    in_flight.erase(mid);
    if (mid == status_mid) status_sent = true;
    const auto topic = topics.find(mid);
    if (topic == topics.end()) return;
    // 0x80 and up: the broker took the message and passes it to nobody.
    if (reason >= 0x80 && link.outbox_.NoteRefused(topic->second, mosquitto_reason_string(reason))) {
      Log(LogLevel::kWarning, kSource,
          "the broker refused the message on " + topic->second + ": " + mosquitto_reason_string(reason) +
              " (check the broker's ACL for the gateway's user); told once per topic");
    }
    topics.erase(topic);
  }

  void OnConnect(int rc) {
    if (rc != 0) {
      const char* why = link.broker_.mqtt5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
      Log(LogLevel::kError, kSource,
          "the broker refused the connection: " + std::string(why) + " (check user, password and the broker's ACL)");
      lost = true;
      return;
    }
    up = true;
    fresh = true;
    for (const std::string& pattern : link.subscriptions_) {
      if (link.broker_.mqtt5) {
        // A retained set keeps its retain flag even when it arrives on this
        // subscription while connected, so it is refused then too.
        mosquitto_subscribe_v5(client, nullptr, pattern.c_str(), link.broker_.qos, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                               nullptr);
      } else {
        mosquitto_subscribe(client, nullptr, pattern.c_str(), link.broker_.qos);
      }
    }
  }

  bool Publish(OutMessage message, int qos) {
    int mid = 0;
    const int rc = mosquitto_publish(client, &mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                     message.payload.data(), qos, message.retained);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    if (qos > 0) topics[mid] = message.topic;
    // A retained message needs no keeping: every retained topic goes out again after a connect.
    if (qos > 0 && !message.retained) in_flight.emplace(mid, std::move(message));
    return true;
  }

  // Hands on what the outbox holds; after a connect every retained topic.
  void PublishPending() {
    const int qos = link.broker_.qos;
    if (fresh) {
      fresh = false;
      Publish({link.status_topic_, "online", true}, 1);
      for (OutMessage& message : link.outbox_.Take(true)) Publish(std::move(message), qos);
      return;
    }
    for (OutMessage& message : link.outbox_.Take(false)) Publish(std::move(message), qos);
  }

  // What was sent but not confirmed goes back to the outbox for the next connection.
  void GiveBack() {
    std::vector<OutMessage> unconfirmed;
    for (auto& [mid, message] : in_flight) unconfirmed.push_back(std::move(message));
    in_flight.clear();
    link.outbox_.Return(std::move(unconfirmed));
  }
};

MqttLink::MqttLink(BrokerConfig broker, Outbox& outbox, std::string status_topic,
                   std::vector<std::string> subscriptions, MessageHandler on_message)
    : broker_(std::move(broker)),
      outbox_(outbox),
      status_topic_(std::move(status_topic)),
      subscriptions_(std::move(subscriptions)),
      on_message_(std::move(on_message)) {}

MqttLink::~MqttLink() { Stop(); }

void MqttLink::Start() {
  thread_ = std::thread([this] { Run(); });
}

void MqttLink::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool MqttLink::WaitFor(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, delay, [this] { return stopping_; });
}

void MqttLink::Run() {
  const std::string where = broker_.host + ":" + std::to_string(broker_.port);
  std::chrono::milliseconds backoff{500};
  const std::chrono::milliseconds longest = broker_.reconnect_max;
  bool reported = false;  // the current outage was logged
  auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  while (!stopping()) {
    Session session(*this);
    std::string error;
    if (!session.Create(error)) {
      Log(LogLevel::kError, kSource, error);
      if (!WaitFor(longest)) break;
      continue;
    }
    // Asynchronous, so that a broker that does not answer never holds up a stop.
    int rc = mosquitto_connect_async(session.client, broker_.host.c_str(), broker_.port,
                                     static_cast<int>(broker_.keepalive.count()));
    while (rc == MOSQ_ERR_SUCCESS && !session.lost && !stopping()) {
      rc = mosquitto_loop(session.client, 10, 1);
      if (session.up) {
        if (!connected_) {
          Log(LogLevel::kInfo, kSource, "connected to " + where + " as " + broker_.client_id);
          connected_ = true;
          reported = false;
          backoff = std::chrono::milliseconds(500);
        }
        session.PublishPending();
      }
    }
    if (stopping() && session.up && rc == MOSQ_ERR_SUCCESS) {
      // A clean end: the last values, then "offline", each confirmed, then goodbye.
      session.PublishPending();
      int mid = 0;
      mosquitto_publish(session.client, &mid, status_topic_.c_str(), 7, "offline", 1, true);
      session.status_mid = mid;
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (!session.status_sent && Clock::now() < deadline &&
             mosquitto_loop(session.client, 50, 1) == MOSQ_ERR_SUCCESS) {
      }
      mosquitto_disconnect(session.client);
      mosquitto_loop(session.client, 50, 1);
      connected_ = false;
      Log(LogLevel::kInfo, kSource, "disconnected from " + where + " (status offline)");
      break;
    }
    session.GiveBack();
    if (connected_) {
      connected_ = false;
      Log(LogLevel::kWarning, kSource, "connection to " + where + " lost: " + Describe(rc) + "; reconnecting");
    } else if (!reported && !session.lost) {
      Log(LogLevel::kWarning, kSource,
          "cannot connect to " + where + ": " + Describe(rc) + " (check that the broker runs there); retrying");
      reported = true;
    }
    if (!WaitFor(backoff)) break;
    backoff = std::min(backoff * 2, longest);
  }
}

}  // namespace tavro::gateway
