#include "testsupport/gateway/mqtt_client.h"

#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace tavro::testing {
namespace {

// Acknowledgements come within milliseconds on loopback; the margin is for a
// heavily loaded machine.
constexpr auto kAcknowledgementLimit = std::chrono::seconds(20);
constexpr int kKeepAliveSeconds = 30;
// Quick reconnects, so a test that restarts the broker need not wait long.
constexpr std::chrono::milliseconds kFirstRetry{100};  // as retry_pause_ starts
constexpr std::chrono::milliseconds kLastRetry{1000};
// How long one network round waits for traffic; also how soon the thread
// notices the client ending.
constexpr int kLoopWaitMilliseconds = 100;
constexpr int kSubscribeRefused = 0x80;

void InitialiseLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    mosquitto_lib_init();
    // A TLS write to a broker that was just killed raises SIGPIPE, which would
    // end the test process instead of reporting a lost connection.
    signal(SIGPIPE, SIG_IGN);
  });
}

std::string GeneratedId() {
  static std::atomic<int> next{1};
  return "tavro-test-" + std::to_string(getpid()) + "-" + std::to_string(next++);
}

MqttClient& Self(void* self) { return *static_cast<MqttClient*>(self); }

}  // namespace

MqttClient::MqttClient(const std::string& host, int port, ClientOptions options) {
  InitialiseLibrary();
  const std::string id = options.id.empty() ? GeneratedId() : options.id;
  handle_ = mosquitto_new(id.c_str(), true, this);
  if (handle_ == nullptr) {
    error_ = "mosquitto_new failed for client id " + id;
    return;
  }
  const std::string setup_error = Configure(options);
  if (!setup_error.empty()) {
    error_ = setup_error;
    mosquitto_destroy(handle_);
    handle_ = nullptr;
    return;
  }
  network_ = std::thread([this, host, port] { RunNetwork(host, port); });
}

MqttClient::~MqttClient() {
  if (handle_ == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  // Also wakes the network thread from its wait for traffic.
  mosquitto_disconnect(handle_);
  network_.join();
  mosquitto_destroy(handle_);
}

std::string MqttClient::Configure(const ClientOptions& options) {
  mosquitto_threaded_set(handle_, true);
  mosquitto_connect_callback_set(handle_, OnConnect);
  mosquitto_disconnect_callback_set(handle_, OnDisconnect);
  mosquitto_message_callback_set(handle_, OnMessage);
  mosquitto_subscribe_callback_set(handle_, OnSubscribe);
  mosquitto_publish_callback_set(handle_, OnPublish);
  if (!options.user.empty()) {
    const int rc = mosquitto_username_pw_set(handle_, options.user.c_str(),
                                             options.password.empty() ? nullptr : options.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return std::string("user name not accepted: ") + mosquitto_strerror(rc);
  }
  for (const std::string* file : {&options.ca_file, &options.cert_file, &options.key_file}) {
    if (!file->empty() && access(file->c_str(), R_OK) != 0) return "cannot read " + *file + ": " + std::strerror(errno);
  }
  if (!options.ca_file.empty()) {
    const int rc = mosquitto_tls_set(handle_, options.ca_file.c_str(), nullptr,
                                     options.cert_file.empty() ? nullptr : options.cert_file.c_str(),
                                     options.key_file.empty() ? nullptr : options.key_file.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return "TLS setup with CA " + options.ca_file + " failed: " + mosquitto_strerror(rc);
  }
  return "";
}

// libmosquitto's own thread (mosquitto_loop_start) gives up for good when a
// TLS reconnect meets a broker that is not there (the connection fails with
// EPROTO, which it treats as fatal), so a client of a restarted TLS broker
// would never come back. This loop retries after every failure of any kind.
void MqttClient::RunNetwork(const std::string& host, int port) {
  const std::string where = host + ":" + std::to_string(port);
  int rc = mosquitto_connect(handle_, host.c_str(), port, kKeepAliveSeconds);
  while (!Stopping()) {
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop(handle_, kLoopWaitMilliseconds, 1);
    if (rc == MOSQ_ERR_SUCCESS) continue;
    const std::string reason = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (!PauseAfterFailure("connection to " + where + " failed: " + reason)) break;
    rc = mosquitto_reconnect(handle_);
  }
}

bool MqttClient::Stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool MqttClient::PauseAfterFailure(const std::string& failure) {
  std::unique_lock lock(mutex_);
  // A refusal's reason (bad password) says more than the lost connection after it.
  if (!connected_ && refused_ == 0) error_ = failure;
  const bool stopping = changed_.wait_for(lock, retry_pause_, [this] { return stopping_; });
  retry_pause_ = std::min(retry_pause_ * 2, kLastRetry);
  return !stopping;
}

void MqttClient::OnConnect(mosquitto* handle, void* self, int code) {
  MqttClient& client = Self(self);
  std::lock_guard lock(client.mutex_);
  if (code != 0) {
    client.refused_ = code;
    client.error_ = std::string("broker refused the connection: ") + mosquitto_connack_string(code);
  } else {
    client.connected_ = true;
    client.retry_pause_ = kFirstRetry;
    ++client.connections_;
    client.refused_ = 0;
    for (const auto& [pattern, qos] : client.subscriptions_) {
      mosquitto_subscribe(handle, nullptr, pattern.c_str(), qos);
    }
  }
  client.changed_.notify_all();
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int code) {
  MqttClient& client = Self(self);
  std::lock_guard lock(client.mutex_);
  client.connected_ = false;
  if (code != 0 && client.refused_ == 0) {
    client.error_ = std::string("connection lost: ") + mosquitto_strerror(code);
  }
  client.changed_.notify_all();
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  MqttClient& client = Self(self);
  std::lock_guard lock(client.mutex_);
  client.messages_.push_back(Message{
      message->topic, std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen)),
      message->retain, message->qos});
  client.changed_.notify_all();
}

void MqttClient::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  MqttClient& client = Self(self);
  std::lock_guard lock(client.mutex_);
  if (count > 0 && granted[0] == kSubscribeRefused) {
    client.error_ = "broker refused the subscription (message id " + std::to_string(mid) + ")";
  } else {
    client.subscribed_.insert(mid);
  }
  client.changed_.notify_all();
}

void MqttClient::OnPublish(mosquitto*, void* self, int mid) {
  MqttClient& client = Self(self);
  std::lock_guard lock(client.mutex_);
  client.published_.insert(mid);
  client.changed_.notify_all();
}

bool MqttClient::connected(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  if (handle_ == nullptr) return false;
  const bool settled = changed_.wait_for(lock, limit, [this] { return connected_ || refused_ != 0; });
  if (!settled && error_.empty()) error_ = "no CONNACK within " + std::to_string(limit.count()) + " ms";
  return connected_;
}

bool MqttClient::WaitForConnections(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return connected_ && connections_ >= count; });
}

std::string MqttClient::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool MqttClient::WaitForAcknowledgement(const std::set<int>& done, int mid, const std::string& what) {
  std::unique_lock lock(mutex_);
  if (changed_.wait_for(lock, kAcknowledgementLimit, [&] { return done.count(mid) > 0; })) return true;
  if (error_.empty() || connected_) {
    error_ = "no acknowledgement for " + what + " within " + std::to_string(kAcknowledgementLimit.count()) + " s";
  }
  return false;
}

bool MqttClient::Subscribe(const std::string& pattern, int qos) {
  if (!connected()) return false;
  {
    std::lock_guard lock(mutex_);
    subscriptions_.emplace_back(pattern, qos);
  }
  int mid = 0;
  const int rc = mosquitto_subscribe(handle_, &mid, pattern.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::lock_guard lock(mutex_);
    error_ = "subscribing to " + pattern + " failed: " + mosquitto_strerror(rc);
    return false;
  }
  return WaitForAcknowledgement(subscribed_, mid, "the subscription to " + pattern);
}

bool MqttClient::Publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
  if (!connected()) return false;
  int mid = 0;
  const int rc =
      mosquitto_publish(handle_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::lock_guard lock(mutex_);
    error_ = "publishing to " + topic + " failed: " + mosquitto_strerror(rc);
    return false;
  }
  return WaitForAcknowledgement(published_, mid, "the message to " + topic);
}

std::optional<Message> MqttClient::WaitFor(const std::string& topic, std::function<bool(const Message&)> accept,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t checked = 0;
  unsigned clears = 0;
  {
    std::lock_guard lock(mutex_);
    clears = clears_;
  }
  while (true) {
    std::vector<Message> fresh;
    {
      std::unique_lock lock(mutex_);
      const auto something_new = [&] { return clears_ != clears || messages_.size() > checked; };
      if (!changed_.wait_until(lock, deadline, something_new)) return std::nullopt;
      if (clears_ != clears) {
        clears = clears_;
        checked = 0;
      }
      fresh.assign(messages_.begin() + static_cast<std::ptrdiff_t>(checked), messages_.end());
      checked = messages_.size();
    }
    // `accept` runs without the lock held, so it may use the client itself.
    for (const Message& message : fresh) {
      bool matches = false;
      mosquitto_topic_matches_sub(topic.c_str(), message.topic.c_str(), &matches);
      if (matches && (!accept || accept(message))) return message;
    }
  }
}

std::vector<Message> MqttClient::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

size_t MqttClient::Count() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

void MqttClient::Clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
  ++clears_;
  changed_.notify_all();
}

}  // namespace tavro::testing
