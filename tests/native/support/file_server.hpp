#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelda::testing {

// The fixture HTTP file server (tests/fixtures/file_server.py) as a child process on 127.0.0.1.
//
// Files are served byte-exact from `root()`; Range "bytes=N-" is answered with 206 and
// Content-Range. Per-path rules change its behaviour (see file_server.py for every key):
//   server.set_rule("/a.bin", {{"status", 404}});
//   server.set_rule("/a.bin", {{"cut_after", 1000}, {"times", 1}});   // first answer cut short
//   server.set_rule("/a.bin", {{"ignore_range", true}});
//   server.set_rule("/big", {{"generate", {{"size", 17651819}, {"seed", 1}}}});
// Every request is logged, so a test can assert that none was made:
//   EXPECT_TRUE(server.requests().empty());
class FileServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::optional<std::string> range; // the Range header as sent, if any
    };

    // Starts the server on a fresh temporary folder (created and removed by this object) or on
    // the given folder. `started()` tells whether it runs; `error()` why not.
    FileServer();
    explicit FileServer(std::filesystem::path root);
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    bool started() const { return port_ != 0; }
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}{path}"
    std::string url(std::string_view path) const;
    const std::filesystem::path& root() const { return root_; }

    // Writes a file below root() (folders created); returns its path.
    std::filesystem::path write_file(std::string_view relative_path, std::string_view bytes) const;

    // Replaces the rule of one path / removes all rules. Takes effect with the next request.
    void set_rule(const std::string& path, nlohmann::json rule);
    void clear_rules();

    // Requests received so far, oldest first; and forgetting them.
    std::vector<Request> requests() const;
    std::vector<Request> requests_for(std::string_view path) const;
    void clear_requests() const;

    // The bytes the server generates for {"generate": {"size": size, "seed": seed}}, from `start`.
    static std::string generated_payload(std::uint64_t size, unsigned seed = 0, std::uint64_t start = 0);

    // The fixture script's path.
    static std::filesystem::path script_path();

private:
    void start();
    void write_config() const;

    std::filesystem::path root_;
    std::filesystem::path state_dir_;
    bool owns_root_ = false;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string error_;
    nlohmann::json rules_ = nlohmann::json::object();
};

} // namespace vornelda::testing
