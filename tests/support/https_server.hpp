#pragma once
// Runs tests/support/https_server.py (HTTPS on 127.0.0.1 with a test CA
// made at start) for as long as the object lives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace test_support {

class HttpsServer {
public:
    // `script` is the server's path; certificates go to `folder`. Plain HTTP
    // when `tls` is off.
    static std::expected<HttpsServer, std::string> start(const std::filesystem::path& script,
                                                         const std::filesystem::path& folder, bool tls = true) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string script_text = script.string(), folder_text = folder.string();
        std::vector<char*> argv = {const_cast<char*>("python3"), script_text.data(), folder_text.data()};
        if (!tls) argv.push_back(const_cast<char*>("--plain"));
        argv.push_back(nullptr);
        pid_t pid = 0;
        int failed = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (failed) {
            ::close(out[0]);
            return std::unexpected("cannot start python3: " + std::string(std::strerror(failed)));
        }
        HttpsServer server;
        server.pid_ = pid;
        // The first line says where the server listens; certificates take a
        // moment to make.
        std::string line;
        pollfd fd{out[0], POLLIN, 0};
        char c;
        while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 30000) > 0 && ::read(out[0], &c, 1) == 1)
            line.push_back(c);
        ::close(out[0]);
        auto ready = nlohmann::json::parse(line, nullptr, false);
        if (!ready.is_object() || !ready.contains("port"))
            return std::unexpected("the test server did not start: " + line);
        server.port_ = ready["port"].get<int>();
        server.tls_ = ready["tls"].get<bool>();
        if (server.tls_) server.ca_ = ready["ca"].get<std::string>();
        return server;
    }

    HttpsServer(HttpsServer&& other) noexcept
        : pid_(std::exchange(other.pid_, 0)), port_(other.port_), tls_(other.tls_), ca_(std::move(other.ca_)) {}
    HttpsServer& operator=(HttpsServer&&) = delete;
    ~HttpsServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }

    int port() const { return port_; }
    // "https://127.0.0.1:PORT" (or http://), to which paths are appended.
    std::string origin() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
    std::string url(std::string_view path) const { return origin() + std::string(path); }
    // The test CA's certificate file.
    const std::string& ca() const { return ca_; }

private:
    HttpsServer() = default;
    pid_t pid_ = 0;
    int port_ = 0;
    bool tls_ = true;
    std::string ca_;
};

// Byte `i` of the server's /bytes bodies.
inline char body_byte(std::size_t i) { return char(i % 251); }

}  // namespace test_support
