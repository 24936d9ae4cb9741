#pragma once

// Shared pieces of the provisioning tests: the fake interpreter and its scripted state, exact-size
// payload files, runtime archives, environment overrides and a readable form of the
// "setup-progress" records.

#include "support/fake_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vornelda::testing {

namespace fs = std::filesystem;

inline const fs::path FIXTURES = VORNELDA_FIXTURES_DIR;
inline const fs::path FAKE_PYTHON = FIXTURES / "fake_python";

// Sets and unsets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.contains(name)) return;
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// `size` bytes that differ between seeds, so a copy from the wrong source shows.
inline void write_payload(const fs::path& path, std::uint64_t size, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
    for (auto& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    write_bytes(path, bytes);
}

// Places a copy of the fake interpreter at `at`; with `version` it claims that version.
inline void install_fake_python(const fs::path& at, std::optional<std::string> version = std::nullopt) {
    fs::create_directories(at.parent_path());
    fs::copy_file(FAKE_PYTHON, at, fs::copy_options::overwrite_existing);
    fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    if (version) write_bytes(at.parent_path().parent_path() / "fake-version", *version);
}

// The scripted state of every fake interpreter of a test, and the log of their calls.
class FakePythonState {
public:
    FakePythonState(const fs::path& folder, ScopedEnv& env) : folder_(folder) {
        fs::create_directories(folder_);
        env.set("FAKE_PYTHON_STATE", folder_.string());
        env.unset("FAKE_PYTHON_LOG");
    }
    void set(const std::string& name, const std::string& content) { write_bytes(folder_ / name, content); }
    void clear(const std::string& name) { fs::remove(folder_ / name); }

    // Every call of a fake interpreter so far: {"exe", "argv", "cwd", "env"}.
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(folder_ / "calls.jsonl");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // The calls whose argv starts with `first` and `second` (e.g. "-m", "pip").
    std::vector<nlohmann::json> calls_with(const std::string& first, const std::string& second) const {
        std::vector<nlohmann::json> out;
        for (auto& call : calls()) {
            const auto& argv = call["argv"];
            if (argv.size() >= 2 && argv[0] == first && argv[1] == second) out.push_back(call);
        }
        return out;
    }

private:
    fs::path folder_;
};

// Builds a runtime archive (top folder "python", bin/python3.12 = the fake interpreter); `size`
// pads it to exactly that many bytes.
inline bool make_fake_runtime_archive(const fs::path& out, std::optional<std::uint64_t> size = std::nullopt) {
    std::string command = "/usr/bin/python3 '" + (FIXTURES / "make_runtime_archive.py").string() + "' '" +
                          out.string() + "' --interpreter '" + FAKE_PYTHON.string() + "'";
    if (size) command += " --size " + std::to_string(*size);
    return std::system(command.c_str()) == 0;
}

// One "setup-progress" record as a line: "phase percent state message", then " [done/total]" for
// records with byte counts and " !detail" for records with a detail.
inline std::string describe_progress(const std::string& payload) {
    auto record = nlohmann::ordered_json::parse(payload);
    std::string line = record["phase"].get<std::string>() + " " + std::to_string(record["percent"].get<int>()) + " " +
                       record["state"].get<std::string>() + " " + record["message"].get<std::string>();
    if (!record["bytes_downloaded"].is_null())
        line += " [" + std::to_string(record["bytes_downloaded"].get<std::uint64_t>()) + "/" +
                std::to_string(record["bytes_total"].get<std::uint64_t>()) + "]";
    if (!record["detail"].is_null()) line += " !" + record["detail"].get<std::string>();
    return line;
}

inline std::vector<std::string> progress_lines(const FakeApp& app) {
    std::vector<std::string> out;
    for (auto& payload : app.payloads("setup-progress")) out.push_back(describe_progress(payload));
    return out;
}

} // namespace vornelda::testing
