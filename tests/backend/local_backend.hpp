// The local backend (convex_backend.py) as tests use it: started on 127.0.0.1 at a port it chooses,
// told which faults to inject, asked what it applied, and stopped when the object goes. Every wait is
// bounded, and the server also stops by itself after its lifetime.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace varnel_test {

// Where the server script and the interpreter are (set by the build).
inline constexpr const char* kBackendScript = VARNEL_LOCAL_BACKEND;
inline constexpr const char* kPython = VARNEL_PYTHON;

// Options of one server.
struct BackendOptions {
  // Requests without "Authorization: Bearer <token>" get 401.
  std::optional<std::string> token = std::nullopt;
  // Serve TLS with this certificate and key.
  std::optional<std::string> tls_cert = std::nullopt;
  std::optional<std::string> tls_key = std::nullopt;
};

// Waits up to `limit` for `pid` to end; true when it did.
inline bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int raw = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      if (status != nullptr) {
        *status = raw;
      }
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class LocalBackend {
 public:
  explicit LocalBackend(const BackendOptions& options = {}) {
    std::vector<std::string> args = {kPython, kBackendScript, "--lifetime", "600"};
    if (options.token) {
      args.insert(args.end(), {"--token", *options.token});
    }
    if (options.tls_cert) {
      args.insert(args.end(), {"--tls-cert", *options.tls_cert, "--tls-key", options.tls_key.value_or("")});
    }
    int out[2];
    if (::pipe(out) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << kPython;
      return;
    }
    // The first line is the port; it must come within ten seconds.
    std::string line;
    pollfd ready{.fd = out[0], .events = POLLIN, .revents = 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&ready, 1, 100) > 0) {
        char buffer[64];
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0) {
          break;
        }
        line.append(buffer, static_cast<std::size_t>(got));
      }
    }
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      ADD_FAILURE() << "the local backend did not start";
    }
    scheme_ = options.tls_cert ? "https" : "http";
  }

  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;
  LocalBackend(LocalBackend&&) = delete;
  LocalBackend& operator=(LocalBackend&&) = delete;

  ~LocalBackend() { stop(); }

  // Stops the server (SIGTERM, then SIGKILL after five seconds).
  void stop() {
    if (pid_ <= 0) {
      return;
    }
    ::kill(pid_, SIGTERM);
    if (!wait_for_exit(pid_, std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      wait_for_exit(pid_, std::chrono::seconds(5));
    }
    pid_ = -1;
  }

  [[nodiscard]] int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>", or https when it serves TLS.
  [[nodiscard]] std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

  // Queues faults, as the server's FAULT objects.
  void inject(const std::vector<nlohmann::json>& faults) const {
    control("/_control/faults", nlohmann::json{{"faults", faults}}.dump());
  }

  // {"applied":[...],"requests":N,"headers":{...}}
  [[nodiscard]] nlohmann::json applied() const {
    return nlohmann::json::parse(control("/_control/applied", std::nullopt), nullptr, false);
  }

 private:
  // A control request. Over TLS the server's certificate (made by the test) is not checked on this
  // channel, which carries no token; the transport under test checks it.
  std::string control(const std::string& path, const std::optional<std::string>& body) const {
    std::string reply;
    CURL* handle = curl_easy_init();
    const std::string url = this->url() + path;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 10'000L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    if (body) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->c_str());
    }
    curl_easy_setopt(
        handle, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) {
          static_cast<std::string*>(user)->append(data, size * count);
          return size * count;
        });
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    const CURLcode code = curl_easy_perform(handle);
    curl_easy_cleanup(handle);
    EXPECT_EQ(code, CURLE_OK) << "control request " << path;
    return reply;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string scheme_ = "http";
};

// Makes a self-signed certificate for 127.0.0.1 and localhost with the openssl tool, as
// <dir>/<name>.pem and <dir>/<name>.key; false when it failed.
inline bool make_certificate(const std::string& dir, const std::string& name) {
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
      dir + "/" + name + ".key' -out '" + dir + "/" + name + ".pem' > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace varnel_test
