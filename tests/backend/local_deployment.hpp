// The local deployment (deployment/local/serve.mjs) as tests use it: the shipped Convex functions on
// convex-test behind the backend's HTTP interface, started on 127.0.0.1 at a port it chooses and stopped
// when the object goes; it also stops by itself after its lifetime. A bearer token is an identity there.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "local_backend.hpp"

namespace varnel_test {

// Where the host script and node are (set by the build).
inline constexpr const char* kDeploymentHost = VARNEL_LOCAL_DEPLOYMENT;
inline constexpr const char* kNode = VARNEL_NODE;

class LocalDeployment {
 public:
  LocalDeployment() {
    const std::filesystem::path packages =
        std::filesystem::path(kDeploymentHost).parent_path().parent_path() / "node_modules";
    if (!std::filesystem::exists(packages)) {
      ADD_FAILURE() << packages << " is missing: run bash scripts/deployment-deps.sh";
      return;
    }
    const ServerProcess server = start_server({kNode, kDeploymentHost, "--lifetime", "600"});
    pid_ = server.pid;
    port_ = server.port;
  }

  LocalDeployment(const LocalDeployment&) = delete;
  LocalDeployment& operator=(const LocalDeployment&) = delete;
  LocalDeployment(LocalDeployment&&) = delete;
  LocalDeployment& operator=(LocalDeployment&&) = delete;

  ~LocalDeployment() { stop_server(pid_); }

  [[nodiscard]] int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every document of every table ({"<table>":[...],...}, each in the order made), or discarded when the
  // host could not give them.
  [[nodiscard]] nlohmann::json tables() const {
    const HttpResult result = http_request(url() + "/_control/tables", std::nullopt);
    return nlohmann::json::parse(result.body, nullptr, false);
  }

  // Calls query `path` with `args` as identity `token`: the reply's JSON ({"status":"success","value":...}
  // or {"status":"error",...}), or discarded when the reply was not JSON.
  [[nodiscard]] nlohmann::json query(const std::string& path, const nlohmann::json& args,
                                     const std::string& token) const {
    const nlohmann::json body = {{"path", path}, {"args", args}, {"format", "json"}};
    const HttpResult result = http_request(url() + "/api/query", body.dump(), token);
    return nlohmann::json::parse(result.body, nullptr, false);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace varnel_test
