// The broker harness against the real mosquitto: messages and retained
// values, users and ACL, TLS, a broker killed and started again, and no broker
// left behind by a test that ends or is killed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "testsupport/gateway/broker.h"
#include "testsupport/gateway/mqtt_client.h"

namespace tavro::testing {
namespace {

using namespace std::chrono_literals;

// Clients connect to the numeric loopback address, the same address that Accepts probes; the TLS
// test tries the name localhost separately.
constexpr const char* kHost = "127.0.0.1";

// Makes a fresh TCP socket and tries a blocking connect to the loopback port. Only a successful
// connect counts as someone listening, so a refused connection reads as a closed port. The probe
// socket is closed in every case, so repeated polling holds no descriptors.
bool Accepts(int port) {
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return accepted;
}

// Whether nothing listens on `port` any more, within a generous time.
bool ClosedWithin(int port, std::chrono::seconds limit) {
  // The deadline is fixed once and the port is probed every 50 ms. With a 20 s limit that is
  // roughly 400 probes. The result is false only when a probe still connects after the deadline
  // has passed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Accepts(port)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The payload is captured by value, so the predicate outlives its argument. It is passed to
// WaitFor to pick one message out of others on the same topic.
std::function<bool(const Message&)> PayloadIs(const std::string& payload) {
  return [payload](const Message& message) { return message.payload == payload; };
}

class BrokerTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp keeps every test body in the fixture from running when no broker binary is
  // available, and the skip message carries the reason.
  void SetUp() override {
    std::string why;
    if (!BrokerAvailable(&why)) GTEST_SKIP() << "mosquitto not installed: " << why;
  }
};

TEST_F(BrokerTest, RetainedAndLiveMessagesReachSubscribers) {
  Broker broker;
  // Default options give a plain listener only, so the TLS port stays 0. The word "running" in the
  // log shows the broker came up.
  ASSERT_GT(broker.port(), 0);
  EXPECT_EQ(broker.tls_port(), 0);
  EXPECT_NE(broker.log().find("running"), std::string::npos) << broker.log();

  MqttClient publisher(kHost, broker.port());
  ASSERT_TRUE(publisher.connected()) << publisher.error() << broker.log();
  // The message is published at QoS 1 with the retain flag. The retained copy checked below must
  // carry both of these.
  ASSERT_TRUE(publisher.Publish("plant/line1/speed", R"({"value": 4660})", 1, true)) << publisher.error();

  // Subscribed after the publication: only the retained copy can bring it.
  MqttClient subscriber(kHost, broker.port());
  ASSERT_TRUE(subscriber.Subscribe("plant/#")) << subscriber.error() << broker.log();
  // A single-level wildcard pattern matches the one retained topic.
  const auto retained = subscriber.WaitFor("plant/+/speed");
  ASSERT_TRUE(retained.has_value()) << broker.log();
  EXPECT_EQ(retained->topic, "plant/line1/speed");
  EXPECT_EQ(retained->payload, R"({"value": 4660})");
  EXPECT_TRUE(retained->retained);
  EXPECT_EQ(retained->qos, 1);

  ASSERT_TRUE(publisher.Publish("plant/line1/speed", "live", 0));
  const auto live = subscriber.WaitFor("plant/line1/speed", PayloadIs("live"));
  ASSERT_TRUE(live.has_value()) << broker.log();
  EXPECT_FALSE(live->retained);
  EXPECT_EQ(live->qos, 0);
  // Exactly two messages are stored: the retained copy, delivered once, and the live one.
  EXPECT_EQ(subscriber.Messages().size(), 2u);

  // Waits end empty-handed on a topic nobody publishes, and after Clear() on
  // what came before it.
  EXPECT_FALSE(subscriber.WaitFor("plant/line2/#", nullptr, 300ms).has_value());
  // Clear drops the stored messages. A wait for a topic that already arrived then runs out its 300
  // ms instead of finding an old message.
  subscriber.Clear();
  EXPECT_TRUE(subscriber.Messages().empty());
  EXPECT_FALSE(subscriber.WaitFor("plant/line1/speed", nullptr, 300ms).has_value());
  ASSERT_TRUE(publisher.Publish("plant/line1/speed", "after clear"));
  EXPECT_TRUE(subscriber.WaitFor("plant/line1/speed", PayloadIs("after clear")).has_value());
}

TEST_F(BrokerTest, UsersAndAclDecideWhoMayConnectAndPublish) {
  BrokerOptions options;
  options.users = {{"reader", "reader-secret"}, {"writer", "writer-secret"}};
  // The ACL lets reader only read plant/#, while writer may read and write there.
  options.acl =
      "user reader\n"
      "topic read plant/#\n"
      "user writer\n"
      "topic readwrite plant/#\n";
  Broker broker(options);

  struct Refused {
    const char* what;
    ClientOptions options;
  };
  // Each refused case must fail to connect, and its error must contain "refused". SCOPED_TRACE
  // names the case that failed.
  for (const Refused& refused :
       {Refused{"anonymous", {}}, Refused{"wrong password", {.user = "reader", .password = "writer-secret"}},
        Refused{"unknown user", {.user = "nobody", .password = "reader-secret"}}}) {
    SCOPED_TRACE(refused.what);
    MqttClient client(kHost, broker.port(), refused.options);
    EXPECT_FALSE(client.connected());
    EXPECT_NE(client.error().find("refused"), std::string::npos) << client.error();
  }

  MqttClient reader(kHost, broker.port(), {.user = "reader", .password = "reader-secret"});
  MqttClient writer(kHost, broker.port(), {.user = "writer", .password = "writer-secret"});
  ASSERT_TRUE(reader.Subscribe("plant/#")) << reader.error() << broker.log();
  ASSERT_TRUE(writer.connected()) << writer.error();

  // The broker acknowledges the reader's publication but drops it; once the
  // writer's later one has arrived, the reader's would have too.
  ASSERT_TRUE(reader.Publish("plant/line1/setpoint/set", "from reader")) << reader.error();
  ASSERT_TRUE(writer.Publish("plant/line1/setpoint/set", "from writer")) << writer.error();
  ASSERT_TRUE(reader.WaitFor("plant/line1/setpoint/set", PayloadIs("from writer")).has_value()) << broker.log();
  // Every message the reader holds is checked, not only the last one.
  for (const Message& message : reader.Messages()) EXPECT_NE(message.payload, "from reader");
  // The broker's log shows the reader's publication was denied rather than lost.
  EXPECT_NE(broker.log().find("Denied PUBLISH from"), std::string::npos) << broker.log();
}

TEST_F(BrokerTest, TlsListenerTakesClientsThatTrustItsCa) {
  BrokerOptions options;
  options.tls = true;
  Broker broker(options);
  ASSERT_GT(broker.tls_port(), 0);
  // The TLS listener gets a port of its own, next to the plain one.
  EXPECT_NE(broker.tls_port(), broker.port());
  const Certificates& certificates = broker.certificates();
  // All five certificate and key files must exist on disk.
  for (const std::string& file : {certificates.ca_file, certificates.server_cert, certificates.server_key,
                                  certificates.client_cert, certificates.client_key}) {
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }

  ClientOptions trusting;
  trusting.ca_file = certificates.ca_file;
  MqttClient secure(kHost, broker.tls_port(), trusting);
  ASSERT_TRUE(secure.Subscribe("secure/#")) << secure.error() << broker.log();
  ASSERT_TRUE(secure.Publish("secure/ping", "over TLS")) << secure.error();
  EXPECT_TRUE(secure.WaitFor("secure/ping", PayloadIs("over TLS")).has_value()) << broker.log();
  // The same name works: the server certificate is for localhost too.
  MqttClient by_name("localhost", broker.tls_port(), trusting);
  EXPECT_TRUE(by_name.connected()) << by_name.error() << broker.log();

  // Without a CA the client speaks plain MQTT to the TLS listener; with
  // another CA it cannot trust the server's certificate.
  MqttClient plain(kHost, broker.tls_port());
  // The bounded wait of 3 s covers a connection that should never complete.
  EXPECT_FALSE(plain.connected(3s));
  EXPECT_FALSE(plain.error().empty());
  ClientOptions other_ca;
  // Certificates made in another folder come from an unrelated CA, so the server's certificate
  // does not chain to it.
  other_ca.ca_file = MakeCertificates(broker.dir() + "/other").ca_file;
  MqttClient stranger(kHost, broker.tls_port(), other_ca);
  EXPECT_FALSE(stranger.connected(3s));
  EXPECT_FALSE(stranger.error().empty());
  ClientOptions missing_ca;
  missing_ca.ca_file = broker.dir() + "/no-such-ca.crt";
  MqttClient misconfigured(kHost, broker.tls_port(), missing_ca);
  // A CA file that does not exist fails the client, and its error names the file.
  EXPECT_FALSE(misconfigured.connected());
  EXPECT_NE(misconfigured.error().find("no-such-ca.crt"), std::string::npos) << misconfigured.error();
}

TEST_F(BrokerTest, TlsListenerCanDemandClientCertificates) {
  BrokerOptions options;
  options.tls = true;
  options.require_certificate = true;
  Broker broker(options);
  const Certificates& certificates = broker.certificates();

  ClientOptions without_certificate;
  without_certificate.ca_file = certificates.ca_file;
  MqttClient anonymous(kHost, broker.tls_port(), without_certificate);
  // A client that trusts the CA but shows no certificate of its own is turned away by this
  // listener.
  EXPECT_FALSE(anonymous.connected(3s));

  ClientOptions with_certificate = without_certificate;
  with_certificate.cert_file = certificates.client_cert;
  with_certificate.key_file = certificates.client_key;
  MqttClient known(kHost, broker.tls_port(), with_certificate);
  EXPECT_TRUE(known.connected()) << known.error() << broker.log();
}

TEST_F(BrokerTest, StoppedBrokerComesBackOnItsPortsAndClientsReconnect) {
  BrokerOptions options;
  options.tls = true;
  Broker broker(options);
  // The ports are kept before Stop so the test can check that Start binds the same ones again.
  const int port = broker.port();
  const int tls_port = broker.tls_port();
  MqttClient publisher(kHost, port);
  ClientOptions trusting;
  trusting.ca_file = broker.certificates().ca_file;
  MqttClient subscriber(kHost, tls_port, trusting);
  ASSERT_TRUE(subscriber.Subscribe("plant/#")) << subscriber.error();
  ASSERT_TRUE(publisher.Publish("plant/status", "before", 1, true));
  ASSERT_TRUE(subscriber.WaitFor("plant/status", PayloadIs("before")).has_value());

  broker.Stop();
  EXPECT_FALSE(broker.running());
  // After Stop, neither listener accepts connections.
  EXPECT_FALSE(Accepts(port));
  EXPECT_FALSE(Accepts(tls_port));
  {
    // Ending a client while its broker is away must not hang.
    MqttClient orphan(kHost, port);
  }

  broker.Start();
  EXPECT_EQ(broker.port(), port);
  EXPECT_EQ(broker.tls_port(), tls_port);
  // Both clients must reconnect on their own once the broker is back, before anything is
  // published.
  ASSERT_TRUE(publisher.WaitForConnections(2)) << publisher.error() << broker.log();
  ASSERT_TRUE(subscriber.WaitForConnections(2)) << subscriber.error() << broker.log();
  // Nothing is kept over the restart; the subscription is made again by the client.
  ASSERT_TRUE(publisher.Publish("plant/status", "after", 1, true)) << publisher.error();
  EXPECT_TRUE(subscriber.WaitFor("plant/status", PayloadIs("after")).has_value()) << broker.log();
  broker.Start();  // already running: nothing happens
  EXPECT_EQ(broker.port(), port);
}

// Another program holding the port for a moment (a listener, so mosquitto's
// SO_REUSEADDR does not get past it) delays Start() but does not fail it.
TEST_F(BrokerTest, StartWaitsForItsPortToBeFreed) {
  Broker broker;
  const int port = broker.port();
  // Stopping frees the port so the holder below can bind it.
  broker.Stop();
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A bound and listening socket holds the port, so mosquitto cannot take it.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(listen(holder, 1), 0);
  // The holder is closed after one second, so Start must wait and retry rather than fail at once.
  std::thread release([holder] {
    std::this_thread::sleep_for(1s);
    close(holder);
  });
  broker.Start();
  // The join comes after Start returns, so the release is known to have happened.
  release.join();
  EXPECT_EQ(broker.port(), port);
  // The log records at least one failed bind before the broker got the port.
  EXPECT_NE(broker.log().find("Address already in use"), std::string::npos) << broker.log();
  MqttClient client(kHost, port);
  EXPECT_TRUE(client.connected()) << client.error() << broker.log();
}

TEST_F(BrokerTest, NoBrokerOutlivesItsTest) {
  int port = 0;
  std::string dir;
  {
    Broker broker;
    port = broker.port();
    dir = broker.dir();
  }
  EXPECT_TRUE(ClosedWithin(port, 20s));
  EXPECT_FALSE(std::filesystem::exists(dir));

  // A test process killed outright takes its broker with it.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t test_process = fork();
  ASSERT_GE(test_process, 0);
  if (test_process == 0) {
    // The child closes its read end, so when the child dies the parent's read sees end of file.
    close(report[0]);
    Broker broker;
    const std::string line = std::to_string(broker.port()) + " " + broker.dir() + "\n";
    if (write(report[1], line.data(), line.size()) < 0) _exit(1);
    // The child waits here until it is killed, so the broker's destructor never runs.
    pause();
    _exit(0);
  }
  close(report[1]);
  std::string line;
  char c;
  while (read(report[0], &c, 1) == 1 && c != '\n') line += c;
  close(report[0]);
  // SIGKILL gives the child no chance to run destructors. Only the broker's own arrangement for
  // its parent's death can end it.
  kill(test_process, SIGKILL);
  // The child is reaped so no zombie is left behind.
  waitpid(test_process, nullptr, 0);
  ASSERT_FALSE(line.empty()) << "the killed process's broker did not start";
  const size_t space = line.find(' ');
  // The port is the text before the first space, and the folder is everything after it.
  const int killed_port = std::stoi(line.substr(0, space));
  EXPECT_TRUE(ClosedWithin(killed_port, 20s)) << "broker still running on " << killed_port;
  // No destructor ran for the killed process's broker, so the test removes that broker's folder
  // itself.
  std::filesystem::remove_all(line.substr(space + 1));
}

}  // namespace
}  // namespace tavro::testing
