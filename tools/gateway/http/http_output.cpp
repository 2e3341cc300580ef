/*
 * Serves the gateway's status over HTTP or HTTPS. HttpOutput owns at most one Server, built from
 * the [http] part of the configuration, and makes a new one on a reload only when that part
 * changed. Each Server runs a thread of its own that makes an httplib server, binds it (trying
 * again every kHttpRetryInterval while it cannot) and listens, handing connections to a
 * BoundedPool of worker threads. Every request first meets a handler that refuses bodies and
 * checks basic authentication. It then reaches one of three GET routes, each reading the host's
 * snapshot and links afresh.
 */
#include "gateway/http/http_output.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "gateway/http/render.h"
#include "gateway/log.h"

namespace tavro::gateway {

// The page, from status_page.html at build time.
extern const char kStatusPage[];
extern const size_t kStatusPageSize;

namespace {

// httplib's own pool queues every accepted connection; this one takes at
// most `queued` and holds the accepting thread until there is room, so the
// kernel's backlog is the only queue beyond it.
class BoundedPool : public httplib::TaskQueue {
 public:
  // The workers start at once and run Work until shutdown.
  BoundedPool(size_t workers, size_t queued) : queued_(queued) {
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }

  // httplib's accepting thread calls this for each connection. With 32 tasks waiting and all 16
  // workers busy, the next connection holds the accept loop here until a worker takes a task.
  // After shutdown it no longer waits.
  void enqueue(std::function<void()> task) override {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return tasks_.size() < queued_ || shutdown_; });
    tasks_.push_back(std::move(task));
    work_.notify_one();
  }

  // The flag is set under the lock, so a worker or an enqueue about to wait cannot miss it. The
  // joins wait for each worker to finish what is still queued.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void Work() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [this] { return !tasks_.empty() || shutdown_; });
        // A worker ends only once shutdown is set and the queue is empty, so tasks queued before
        // shutdown still run.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Wakes an enqueue blocked on a full queue; the task itself then runs outside the lock.
      room_.notify_one();
      task();
    }
  }

  const size_t queued_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::function<void()>> tasks_;
  bool shutdown_ = false;
  std::vector<std::thread> threads_;
};

// Compares without telling, by its time, how much of a secret matched.
bool SameSecret(const std::string& given, const std::string& expected) {
  // A different length already marks a mismatch. The loop runs over expected's length whatever
  // given holds, so its time does not depend on given. Past given's end it XORs a byte with its
  // complement, which gives 0xFF, so a shorter given never matches; for example "ab" against "abc"
  // starts with differ at 1.
  unsigned char differ = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    differ |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : ~expected[i]));
  }
  return differ == 0;
}

// Base64 with '=' padding, as Basic authentication needs. Each 3 bytes become 4 digits; a last
// single byte gives 2 digits and "==", and a last pair gives 3 digits and "=". For example, 7
// bytes give 8 digits plus 2 digits and "==", so 12 characters.
std::string Base64(const std::string& text) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (const int shift : {18, 12, 6, 0}) out += kDigits[(n >> shift) & 63];
  }
  if (i + 1 == text.size()) {
    const uint32_t n = static_cast<unsigned char>(text[i]) << 16;
    out += std::string{kDigits[(n >> 18) & 63], kDigits[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == text.size()) {
    const uint32_t n = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
    out += std::string{kDigits[(n >> 18) & 63], kDigits[(n >> 12) & 63], kDigits[(n >> 6) & 63], '='};
  }
  return out;
}

// SO_REUSEADDR only: httplib sets SO_REUSEPORT, with which a second gateway
// on the same port would bind too and take half of the requests.
void ReuseAddressOnly(int socket) {
  const int yes = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// "", "0" and "000" mean no body; any other digit means one. An absent header reads as "", so it
// means no body.
bool HasBody(const std::string& content_length) { return content_length.find_first_not_of('0') != std::string::npos; }

// Reads the oldest queued OpenSSL error and clears the rest, so a later check does not report
// stale ones.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// Bodies for the error handler; a status not listed gets an empty one.
const char* StatusText(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request: the request is malformed, or carries a body\n";
    case 401:
      return "401 Unauthorized: this gateway's status needs a user name and password\n";
    case 404:
      return "404 Not Found: the gateway serves /, /api/status and /metrics\n";
    case 405:
      return "405 Method Not Allowed: the gateway's status is read-only (GET and HEAD)\n";
    case 413:
      return "413 Payload Too Large: requests to the gateway carry no body\n";
    case 414:
      return "414 URI Too Long\n";
    default:
      return "";
  }
}

// Serves one [http] configuration from a thread of its own; an address that
// cannot be bound is tried again until it can, or until Stop.
class Server {
 public:
  // Run starts in the constructor's body, after every member is initialized, since it reads
  // config_, mutex_ and stopping_ at once.
  Server(HttpConfig config, const OutputHost& host) : config_(std::move(config)), host_(host) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const HttpConfig& config() const { return config_; }

  // stopping_ is set under the lock that Run holds while it publishes serving_. So either Stop
  // sees the server, or Run sees the stop and returns without listening. wake_ ends a retry wait.
  void Stop() {
    std::shared_ptr<httplib::Server> serving;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      serving = serving_;
    }
    wake_.notify_all();
    if (serving) {
      // A stop before the server runs would be lost, and the thread never end.
      while (!serving->is_running() && !listen_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      serving->stop();
    }
    // The join returns once Run has ended, so destroying a Server leaves no thread behind.
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Each pass makes and binds a new server. The stopping_ check and the publishing of serving_
  // happen under one lock, which Stop relies on.
  void Run() {
    std::string told;
    while (true) {
      std::string error;
      std::shared_ptr<httplib::Server> server = Make(error);
      if (server && !server->bind_to_port(config_.address, config_.port)) {
        error = "cannot listen on " + Address() + ": " + std::strerror(errno);
        server.reset();
      }
      {
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        if (!server) {
          // Each reason once, not every few seconds.
          if (error != told) {
            Log(LogLevel::kError, "http",
                error + "; trying again every " + std::to_string(kHttpRetryInterval.count()) + " s");
            told = error;
          }
          // The wait ends early when Stop sets stopping_.
          wake_.wait_for(lock, kHttpRetryInterval, [this] { return stopping_; });
          if (stopping_) return;
          continue;
        }
        serving_ = server;
      }
      Log(LogLevel::kInfo, "http",
          std::string("serving the status page on ") + (Tls() ? "https://" : "http://") + Address() + "/" +
              (config_.user.empty() ? "" : " (basic authentication)"));
      server->listen_after_bind();
      // listen_after_bind returns after serving->stop(), or at once if listening failed. The flag
      // lets Stop's wait end in the second case, where the server never reports running.
      listen_ended_ = true;
      return;
    }
  }

  bool Tls() const { return !config_.cert_file.empty(); }

  std::string Address() const {
    // A colon marks an IPv6 address, which is bracketed: "::1" with port 8443 gives "[::1]:8443".
    const bool v6 = config_.address.find(':') != std::string::npos;
    return (v6 ? "[" : "") + config_.address + (v6 ? "]" : "") + ":" + std::to_string(config_.port);
  }

  // An unusable certificate or key gives a reason and null, which Run reports and retries later.
  // Plain HTTP always yields a server.
  std::shared_ptr<httplib::Server> Make(std::string& error) {
    std::shared_ptr<httplib::Server> server;
    if (Tls()) {
      auto secure = std::make_shared<httplib::SSLServer>(config_.cert_file.c_str(), config_.key_file.c_str());
      if (!secure->is_valid()) {
        error = "cannot serve HTTPS with " + config_.cert_file + " and " + config_.key_file;
        return nullptr;
      }
      server = std::move(secure);
    } else {
      server = std::make_shared<httplib::Server>();
    }
    Route(*server);
    return server;
  }

  void Route(httplib::Server& http) {
    // httplib calls this factory when its server starts, so each Server has its own pool of
    // kHttpWorkers threads.
    http.new_task_queue = [] { return new BoundedPool(kHttpWorkers, kHttpQueuedConnections); };
    http.set_socket_options(ReuseAddressOnly);
    // Headers and body go out in separate writes: without it the body waits
    // for the client's delayed acknowledgement, 40 ms on Linux.
    http.set_tcp_nodelay(true);
    // A body beyond kHttpMaxBodyBytes is refused by httplib before any handler runs.
    http.set_payload_max_length(kHttpMaxBodyBytes);
    // A client that sends nothing frees its worker soon; a kept connection
    // holds its worker while idle, so it is let go soon too, or clients
    // polling once a second would keep every worker to themselves.
    http.set_read_timeout(2, 0);
    http.set_write_timeout(5, 0);
    http.set_keep_alive_timeout(1);
    http.set_keep_alive_max_count(100);
    http.set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Content-Security-Policy",
                               "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                               "connect-src 'self'; img-src data:; frame-ancestors 'none'"}});
    // Built once per server. It is "Basic " followed by the base64 of user:password, and it is
    // empty when there is no user, which turns authentication off.
    const std::string expected = config_.user.empty() ? "" : "Basic " + Base64(config_.user + ":" + config_.password);
    http.set_pre_routing_handler([expected](const httplib::Request& request, httplib::Response& response) {
      // httplib leaves the body of a GET unread, to be taken for the next request.
      if (request.has_header("Transfer-Encoding") || HasBody(request.get_header_value("Content-Length"))) {
        // Bodies are refused before authentication is checked. GET and HEAD get 400 and other
        // methods 405. The connection is closed, since a body left unread would be taken as the
        // next request.
        response.status = request.method == "GET" || request.method == "HEAD" ? 400 : 405;
        response.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
      // Unhandled passes the request on to the routes. A missing Authorization header reads as ""
      // and fails the comparison.
      if (expected.empty() || SameSecret(request.get_header_value("Authorization"), expected)) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      response.status = 401;
      response.set_header("WWW-Authenticate", "Basic realm=\"tavro-gateway\", charset=\"UTF-8\"");
      return httplib::Server::HandlerResponse::Handled;
    });
    http.Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(kStatusPage, kStatusPageSize), "text/html; charset=utf-8");
    });
    // Each request takes a new snapshot through host_, which must outlive the Server.
    http.Get("/api/status", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(StatusJson(host_.Snapshot(), host_.Links()), "application/json");
    });
    http.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(MetricsText(host_.Snapshot(), host_.Links()), "text/plain; version=0.0.4; charset=utf-8");
    });
    // Answers every path of these methods with 405 and the methods allowed.
    const auto refuse_change = [](const httplib::Request&, httplib::Response& response) {
      response.status = 405;
      response.set_header("Allow", "GET, HEAD");
    };
    http.Post(".*", refuse_change);
    http.Put(".*", refuse_change);
    http.Patch(".*", refuse_change);
    http.Delete(".*", refuse_change);
    http.Options(".*", refuse_change);
    // Adds a plain-text body to error answers the handlers left without one, such as the 401 and
    // 405 above.
    http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
      if (response.body.empty()) response.set_content(StatusText(response.status), "text/plain; charset=utf-8");
    });
  }

  const HttpConfig config_;
  const OutputHost& host_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Shared, so that Stop can call stop on it outside the lock while Run listens on it.
  std::shared_ptr<httplib::Server> serving_;
  // Atomic, since Run's thread writes it and Stop's wait reads it without the lock.
  std::atomic<bool> listen_ended_{false};
  std::thread thread_;
};

// A renewed certificate under the same name is taken on a reload too.
bool SameHttp(const std::optional<HttpConfig>& a, const std::optional<HttpConfig>& b) {
  // Two absent configurations match, and one absent against one present does not. Any
  // configuration with a cert_file never matches, so an HTTPS server is made anew on each reload
  // and reads its files again.
  if (!a || !b) return !a && !b;
  return a->cert_file.empty() && a->address == b->address && a->port == b->port && a->user == b->user &&
         a->password == b->password && a->cert_file == b->cert_file && a->key_file == b->key_file;
}

class HttpOutput final : public Output {
 public:
  explicit HttpOutput(OutputHost& host) : host_(host) {}

  void Start(const GatewayConfig& config) override { Reload(config); }

  // Runs before the new configuration takes effect. A changed or removed [http] part destroys the
  // server, which stops it and joins its thread.
  void PrepareReload(const GatewayConfig& next) override {
    // The old address goes first: it may be what the new one binds.
    if (server_ && !SameHttp(server_->config(), next.http)) server_.reset();
  }

  void Reload(const GatewayConfig& config) override {
    // Makes a server only when none runs, so one kept by PrepareReload goes on undisturbed.
    if (!server_ && config.http) server_ = std::make_unique<Server>(*config.http, host_);
  }

  void Stop() override { server_.reset(); }

  // The table is read on each request.
  void OnPoint(const PointUpdate&) override {}
  void OnLine(const LineUpdate&) override {}

 private:
  OutputHost& host_;
  std::unique_ptr<Server> server_;  // only the gateway's thread changes it
};

std::unique_ptr<Output> MakeHttpOutput(OutputHost& host) { return std::make_unique<HttpOutput>(host); }

}  // namespace

const OutputKind kHttpOutput = {"http", MakeHttpOutput};

bool HttpAvailable() { return true; }

// Builds a TLS context only to load the two files; the first step that fails gives the reason. The
// context is freed on every path once it exists.
bool CheckServerCertificate(const std::string& cert_file, const std::string& key_file, std::string& why) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    why = "TLS cannot be set up: " + OpenSslError();
    return false;
  }
  bool sound = false;
  if (SSL_CTX_use_certificate_chain_file(context, cert_file.c_str()) != 1) {
    why = "cannot use the certificate " + cert_file + ": " + OpenSslError();
  } else if (SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The reason is peeked before OpenSslError would consume it, so a key that belongs to another
    // certificate gets its own message.
    const bool mismatch = ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH;
    why = mismatch ? "the key " + key_file + " is not the one of the certificate " + cert_file
                   : "cannot use the key " + key_file + ": " + OpenSslError();
    ERR_clear_error();
  } else if (SSL_CTX_check_private_key(context) != 1) {
    // Catches a key that loaded but does not match the certificate.
    why = "the key " + key_file + " is not the one of the certificate " + cert_file;
    ERR_clear_error();
  } else {
    sound = true;
  }
  SSL_CTX_free(context);
  return sound;
}

}  // namespace tavro::gateway
