// A loopback HTTP or HTTPS server for tests, on cpp-httplib: answers every POST through a handler
// and records what it was sent. Bound to 127.0.0.1 on a port chosen by the system.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct StubRequest {
  std::string path;
  std::string body;
};

struct StubReply {
  int status = 200;
  std::string body;
};

class StubHttpServer {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;

  // Plain http; with a certificate and key file, https.
  explicit StubHttpServer(Handler handler, const std::string& certificate = "",
                          const std::string& key = "")
      : handler_(std::move(handler)) {
    if (certificate.empty()) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      server_ = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
    }
    server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      StubRequest seen{request.path, request.body};
      StubReply reply = handler_(seen);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(seen));
      }
      response.status = reply.status;
      response.set_content(reply.body, "text/xml");
    });
    // Bound and listening from here on: clients queue until the thread accepts.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // httplib's stop() does nothing until the listening loop has begun; a server destroyed
    // before that (a client that gave up early on a loaded machine) would never be joined.
    for (int waited = 0; port_ > 0 && !server_->is_running() && waited < 10000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~StubHttpServer() {
    server_->stop();
    thread_.join();
  }
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  int port() const { return port_; }
  std::vector<StubRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  Handler handler_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<StubRequest> requests_;
};

// A CA and a certificate for 127.0.0.1 signed by it, made with the openssl command in `directory`:
// ca.pem, server.pem, server.key. False when the command failed.
inline bool makeTestCertificates(const std::filesystem::path& directory) {
  std::string d = directory.string();
  std::string script =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=TestCA >/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj /CN=127.0.0.1 >/dev/null 2>&1 && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1";
  return std::system(script.c_str()) == 0;
}
