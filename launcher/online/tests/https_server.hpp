#pragma once
// Test-only: a real HTTPS server on 127.0.0.1 (cpp-httplib over OpenSSL) with a CA and a certificate for the
// given host names made by the openssl command for this run, and the client settings that send those host
// names to it. Peer verification stays on: the client trusts only this run's CA. (Debian's cpp-httplib is built
// with OpenSSL; its pkg-config flags turn the header's TLS part on.)
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/testing.hpp"
#include "launcher/online/http_client.hpp"

namespace https_test {

namespace fs = std::filesystem;

// A CA and a server certificate for `hosts`, made once per folder.
inline void make_certificates(const fs::path& dir, const std::vector<std::string>& hosts) {
  fs::create_directories(dir);
  std::string san;
  for (const std::string& h : hosts) san += (san.empty() ? "DNS:" : ",DNS:") + h;
  std::string d = "'" + dir.string() + "'";
  testing_support::sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout " + d +
                      "/ca.key -out " + d + "/ca.pem 2>/dev/null");
  testing_support::sh("openssl req -newkey rsa:2048 -nodes -subj /CN=" + hosts.front() + " -keyout " + d +
                      "/server.key -out " + d + "/server.csr 2>/dev/null");
  testing_support::write_text(dir / "ext.cnf", "subjectAltName=" + san + "\n");
  testing_support::sh("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                      "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d +
                      "/server.pem 2>/dev/null");
}

// A handler that sends the headers and the first bytes of a long body, then holds the connection without
// sending until this object is destroyed. The server's threads may outlive the test body that made it, so
// they share the flag that releases them.
class Stall {
 public:
  Stall() = default;
  Stall(const Stall&) = delete;
  Stall& operator=(const Stall&) = delete;
  ~Stall() { *released_ = true; }
  httplib::Server::Handler handler(std::string first_bytes) const {
    return [released = released_, first_bytes](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [released, first_bytes](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(first_bytes.data(), first_bytes.size());
                                 // Held until released: the waiting limit only bounds a test that hangs.
                                 (void)testing_support::wait_until([&] { return released->load(); },
                                                                   "the stalled answer to be released");
                                 return false;
                               });
    };
  }

 private:
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

class Server {
 public:
  Server(const fs::path& dir, std::vector<std::string> hosts) : dir_(dir), hosts_(std::move(hosts)) {
    make_certificates(dir_, hosts_);
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "server.pem").c_str(), (dir_ / "server.key").c_str());
  }
  ~Server() { stop(); }

  httplib::SSLServer& http() { return *server_; }

  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    EXPECT_TRUE(testing_support::wait_until([this] { return server_->is_running(); }, "the HTTPS server to listen"));
  }
  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }

  // Client settings that trust this run's CA and reach the server under every host name.
  launcher::HttpSettings client() const {
    launcher::HttpSettings s;
    s.user_agent = "qor-launcher-test";
    s.connect_timeout_seconds = 5;
    s.total_timeout_seconds = 60;
    s.ca_file = (dir_ / "ca.pem").string();
    for (const std::string& h : hosts_) s.connect_to.push_back(h + ":443:127.0.0.1:" + std::to_string(port_));
    return s;
  }

 private:
  fs::path dir_;
  std::vector<std::string> hosts_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace https_test
