// An MQTT client for tests: libmosquitto with its own network thread,
// recording every message it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace tavro::testing {

struct Message {
  std::string topic{}, payload{};
  bool retained = false;
  int qos = 0;
};

// Every field has a default, so `{.user = "u", .password = "p"}` compiles
// without missing-initializer warnings.
struct ClientOptions {
  std::string id{};  // "": generated
  std::string user{}, password{};
  std::string ca_file{};  // non-empty: TLS, the server's certificate checked against this CA
  std::string cert_file{}, key_file{};
};

// A libmosquitto client with a network thread of its own. It connects at
// construction (connected() tells how that went) and reconnects by itself,
// plain or TLS, whenever the connection is lost, e.g. while the broker is
// stopped; on every reconnect it subscribes again to what Subscribe() asked
// for. All waits take generous time-outs and return what they found.
class MqttClient {
 public:
  MqttClient(const std::string& host, int port, ClientOptions options = {});
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Waits up to `limit` for the CONNACK; false with the reason in error().
  // Returns at once when the broker refused the connection (bad password).
  bool connected(std::chrono::milliseconds limit) const;
  bool connected() const { return connected(std::chrono::seconds(10)); }
  std::string error() const;
  // Waits until the client has connected `count` times since construction
  // (2: once more after a lost connection) and is connected now.
  bool WaitForConnections(int count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  bool Subscribe(const std::string& pattern, int qos = 1);  // waits for SUBACK
  // Waits for PUBACK at qos 1 (PUBCOMP at 2), for the message to be sent at 0.
  bool Publish(const std::string& topic, const std::string& payload, int qos = 1, bool retain = false);

  // The first message received (since construction, or since Clear()) on
  // `topic` (exact, or an MQTT pattern with + and #) whose payload satisfies
  // `accept`; nothing after `timeout`.
  std::optional<Message> WaitFor(const std::string& topic, std::function<bool(const Message&)> accept = nullptr,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<Message> Messages() const;  // all so far, in order
  size_t Count() const;                   // how many so far
  void Clear();

 private:
  static void OnConnect(mosquitto* handle, void* self, int code);
  static void OnDisconnect(mosquitto* handle, void* self, int code);
  static void OnMessage(mosquitto* handle, void* self, const mosquitto_message* message);
  static void OnSubscribe(mosquitto* handle, void* self, int mid, int count, const int* granted);
  static void OnPublish(mosquitto* handle, void* self, int mid);
  std::string Configure(const ClientOptions& options);  // "" or what is wrong
  void RunNetwork(const std::string& host, int port);
  bool Stopping() const;
  // Records `failure` and waits before the next attempt; false when the client ends meanwhile.
  bool PauseAfterFailure(const std::string& failure);
  // Waits until `mid` is among `done`, or the time-out; sets error_ then.
  bool WaitForAcknowledgement(const std::set<int>& done, int mid, const std::string& what);

  mosquitto* handle_ = nullptr;
  std::thread network_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::chrono::milliseconds retry_pause_{100};  // grows to a second while attempts fail
  bool connected_ = false;
  int connections_ = 0;
  int refused_ = 0;  // CONNACK code of a refused connection, 0 when none
  mutable std::string error_;
  std::vector<std::pair<std::string, int>> subscriptions_;
  std::set<int> subscribed_;
  std::set<int> published_;
  std::vector<Message> messages_;
  unsigned clears_ = 0;  // lets WaitFor notice a Clear() while it waits
};

}  // namespace tavro::testing
