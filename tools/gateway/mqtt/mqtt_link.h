// The gateway's connection to the broker: a thread of its own that
// connects, reconnects with a growing back-off, publishes what the outbox
// holds, and hands received `set` messages to a handler.
//
// Every connection uses a fresh libmosquitto client: libmosquitto would
// otherwise send the values it queued before a broken connection once the
// next one stands, after they went stale. Instead each connect publishes the
// latest payload of every retained topic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/config.h"
#include "gateway/mqtt/outbox.h"

namespace tavro::gateway {

class MqttLink {
 public:
  // topic, payload, whether the broker delivered it as a retained message.
  using MessageHandler = std::function<void(const std::string&, const std::string&, bool)>;

  // `status_topic` gets "online" retained on every connect, "offline" as the
  // will and on Stop(); `subscriptions` are subscribed on every connect.
  MqttLink(BrokerConfig broker, Outbox& outbox, std::string status_topic, std::vector<std::string> subscriptions,
           MessageHandler on_message);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  void Start();
  // Publishes "offline" and what the outbox still holds, disconnects, ends
  // the thread.
  void Stop();
  bool connected() const { return connected_; }

 private:
  struct Session;
  void Run();
  bool WaitFor(std::chrono::milliseconds delay);  // false when stopping

  BrokerConfig broker_;
  Outbox& outbox_;
  std::string status_topic_;
  std::vector<std::string> subscriptions_;
  MessageHandler on_message_;
  std::atomic<bool> connected_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Once per process, before the first MqttLink and after the last.
void InitMqtt();
void CleanupMqtt();

}  // namespace tavro::gateway
