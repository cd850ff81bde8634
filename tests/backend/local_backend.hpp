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
  // Apply nothing: forward every request that no fault answers to this deployment
  // ("http://127.0.0.1:<port>"), as a fault-injecting proxy in front of it.
  std::optional<std::string> upstream = std::nullopt;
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

// A server started as a child process: its process id and the port it printed, or pid -1 and port 0.
struct ServerProcess {
  pid_t pid = -1;
  int port = 0;
};

// Starts `args` (args[0] is the program's path) with its standard output to a pipe and waits up to ten
// seconds for the first line, the port it listens on.
inline ServerProcess start_server(std::vector<std::string> args) {
  ServerProcess server;
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return server;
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
  const int spawned = posix_spawn(&server.pid, args.front().c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    server.pid = -1;
    ADD_FAILURE() << "cannot start " << args.front();
    return server;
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
  server.port = std::atoi(line.c_str());
  if (server.port <= 0) {
    ADD_FAILURE() << args.at(1) << " did not start";
  }
  return server;
}

// The status and body of one HTTP request; status 0 when none came.
struct HttpResult {
  long status = 0;
  std::string body;
};

// GETs `url`, or POSTs `body` to it (as JSON, with "Authorization: Bearer <token>" when a token is given),
// within ten seconds. Over TLS the server's certificate (made by the test) is not checked: these requests
// carry the tests' own control data, and the transport under test checks certificates itself.
inline HttpResult http_request(const std::string& url, const std::optional<std::string>& body,
                               const std::optional<std::string>& token = std::nullopt) {
  HttpResult result;
  CURL* handle = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string authorization = "Authorization: Bearer " + token.value_or("");
  if (token) {
    headers = curl_slist_append(headers, authorization.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 10'000L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  if (body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->c_str());
  }
  curl_easy_setopt(
      handle, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result.body);
  if (curl_easy_perform(handle) == CURLE_OK) {
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return result;
}

// Stops a server started by start_server (SIGTERM, then SIGKILL after five seconds); sets `pid` to -1.
inline void stop_server(pid_t& pid) {
  if (pid <= 0) {
    return;
  }
  ::kill(pid, SIGTERM);
  if (!wait_for_exit(pid, std::chrono::seconds(5))) {
    ::kill(pid, SIGKILL);
    wait_for_exit(pid, std::chrono::seconds(5));
  }
  pid = -1;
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
    if (options.upstream) {
      args.insert(args.end(), {"--upstream", *options.upstream});
    }
    const ServerProcess server = start_server(args);
    pid_ = server.pid;
    port_ = server.port;
    scheme_ = options.tls_cert ? "https" : "http";
  }

  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;
  LocalBackend(LocalBackend&&) = delete;
  LocalBackend& operator=(LocalBackend&&) = delete;

  ~LocalBackend() { stop(); }

  // Stops the server (SIGTERM, then SIGKILL after five seconds).
  void stop() { stop_server(pid_); }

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
  // A control request.
  std::string control(const std::string& path, const std::optional<std::string>& body) const {
    const HttpResult result = http_request(url() + path, body);
    EXPECT_EQ(result.status, 200) << "control request " << path;
    return result.body;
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
