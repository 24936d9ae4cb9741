/*
 * Runs the fixture HTTP file server as a Python child process and talks to it through files and
 * one pipe. start makes a private state folder holding config.json, which holds the per-path
 * rules, and requests.log, with one JSON object per line. It spawns the script with stdout on a
 * pipe and waits for its PORT line. Afterwards set_rule and clear_rules rewrite the config while
 * the server runs, and requests() parses the log again on each call. The destructor kills and
 * reaps the child, removes the state folder, and removes the served root only when this object
 * created it.
 */
#include "file_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vornelda::testing {
namespace {

std::filesystem::path make_temp_dir(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    char* made = ::mkdtemp(pattern.data());
    return made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
}

} // namespace

std::filesystem::path FileServer::script_path() {
    // tests/native/support/file_server.cpp -> tests/fixtures/file_server.py
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fixtures" / "file_server.py";
}

FileServer::FileServer() : root_(make_temp_dir("vornelda-files-")), owns_root_(true) { start(); }

FileServer::FileServer(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_);
    start();
}

FileServer::~FileServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        // waitpid reaps the killed child so it does not linger as a zombie; the call is retried
        // only when a signal interrupts it.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    std::error_code ec;
    if (!state_dir_.empty()) std::filesystem::remove_all(state_dir_, ec);
    if (owns_root_ && !root_.empty()) std::filesystem::remove_all(root_, ec);
}

void FileServer::start() {
    state_dir_ = make_temp_dir("vornelda-file-server-");
    if (state_dir_.empty() || root_.empty()) {
        error_ = "cannot create temporary folders";
        return;
    }
    write_config();
    std::ofstream(state_dir_ / "requests.log").close();

    int fds[2];
    // O_CLOEXEC keeps both pipe ends from passing through exec. The dup2 below gives the child a
    // stdout copy of the write end that does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // SIGPIPE is reset to its default action in the child, so the server does not inherit it if
    // the test process ignores SIGPIPE.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = {"/usr/bin/python3",
                                     script_path().string(),
                                     "--root",
                                     root_.string(),
                                     "--config",
                                     (state_dir_ / "config.json").string(),
                                     "--log",
                                     (state_dir_ / "requests.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, "/usr/bin/python3", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        pid_ = -1;
        ::close(fds[0]);
        error_ = std::strerror(rc);
        return;
    }

    // Read "PORT <n>\n"; a busy machine may take a while to start Python.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads until the first newline arrives or 60 seconds pass. Each poll waits at most 200 ms, so
    // the deadline is checked regularly.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[64];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // For PORT 8123 followed by a newline, substr(5) holds 8123 and the newline, and stoi stops at
    // the newline to give 8123. Any other line leaves port_ at 0.
    if (line.rfind("PORT ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    if (port_ == 0) error_ = "file server did not report its port: " + line;
}

std::string FileServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::filesystem::path FileServer::write_file(std::string_view relative_path, std::string_view bytes) const {
    // relative_path() drops a leading root, so /dir/a.bin and dir/a.bin both land at
    // root_/dir/a.bin.
    auto path = root_ / std::filesystem::path(relative_path).relative_path();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

void FileServer::write_config() const {
    // Written beside and renamed into place, so the server never reads half a file.
    auto tmp = state_dir_ / "config.json.tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << rules_.dump();
    }
    std::filesystem::rename(tmp, state_dir_ / "config.json");
}

void FileServer::set_rule(const std::string& path, nlohmann::json rule) {
    rules_[path] = std::move(rule);
    write_config();
}

void FileServer::clear_rules() {
    rules_ = nlohmann::json::object();
    write_config();
}

std::vector<FileServer::Request> FileServer::requests() const {
    std::vector<Request> out;
    std::ifstream in(state_dir_ / "requests.log");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // Parsing without exceptions turns a malformed line into a discarded value, which is
        // skipped instead of aborting the whole read.
        auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_discarded()) continue;
        Request r;
        r.method = json.value("method", "");
        r.path = json.value("path", "");
        if (json.contains("range") && json["range"].is_string()) r.range = json["range"].get<std::string>();
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<FileServer::Request> FileServer::requests_for(std::string_view path) const {
    std::vector<Request> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

void FileServer::clear_requests() const { std::ofstream(state_dir_ / "requests.log", std::ios::trunc).close(); }

std::string FileServer::generated_payload(std::uint64_t size, unsigned seed, std::uint64_t start) {
    constexpr std::uint64_t period = 65521;
    std::string pattern(period, '\0');
    // The pattern is rebuilt from seed on every call, so equal seeds always give equal bytes. With
    // seed 1, k = 0 gives byte 1 and k = 1 gives 31 + 0 + 1 = 32.
    for (std::uint64_t k = 0; k < period; ++k) pattern[k] = static_cast<char>((k * 31 + k / 251 + seed) % 256);
    std::string out;
    if (start >= size) return out;
    out.reserve(size - start);
    for (std::uint64_t i = start; i < size;) {
        std::uint64_t offset = i % period;
        // Copies whole runs of the pattern at once. For size 70000 and start 65000 it appends 521
        // bytes from offset 65000, then 4479 bytes from offset 0.
        std::uint64_t n = std::min(period - offset, size - i);
        out.append(pattern, offset, n);
        i += n;
    }
    return out;
}

} // namespace vornelda::testing
