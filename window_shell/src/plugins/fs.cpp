#include "window_shell/plugins.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace ws {
namespace {

std::expected<std::string, std::string> path_arg(const Invocation& invocation) {
    const auto& args = invocation.args();
    auto it = args.is_object() ? args.find("path") : args.end();
    if (it == args.end() || !it->is_string()) return std::unexpected(std::string("missing path"));
    return it->get<std::string>();
}

class FsPlugin final : public Plugin {
public:
    std::string_view name() const override { return "fs"; }

    std::expected<void, std::string> initialize(ShellServices& services) override {
        services_ = &services;
        return {};
    }

    bool handle(std::string_view command, Invocation& invocation) override {
        if (command != "exists" && command != "mkdir" && command != "read_file" && command != "write_file") return false;
        auto path = path_arg(invocation);
        if (!path) {
            invocation.reject(std::string(command) + ": " + path.error());
            return true;
        }
        const auto access = command == "exists" || command == "read_file" ? FsAccess::read : FsAccess::write;
        if (!services_->fs_scope().is_allowed(*path, access)) {
            invocation.reject("forbidden path: " + *path);
            return true;
        }
        if (command == "exists") exists(*path, invocation);
        else if (command == "mkdir") mkdir(*path, invocation);
        else if (command == "read_file") read_file(*path, invocation);
        else write_file(*path, invocation);
        return true;
    }

private:
    static void exists(const std::string& path, Invocation& invocation) {
        std::error_code ec;
        invocation.resolve(nlohmann::json(std::filesystem::exists(path, ec)));
    }

    static void mkdir(const std::string& path, Invocation& invocation) {
        const auto& args = invocation.args();
        bool recursive = false;
        if (auto options = args.find("options"); options != args.end() && options->is_object())
            recursive = options->value("recursive", false);
        std::error_code ec;
        if (recursive) std::filesystem::create_directories(path, ec);
        else if (!std::filesystem::create_directory(path, ec) && !ec)
            ec = std::make_error_code(std::errc::file_exists);
        if (ec) invocation.reject("failed to create directory " + path + ": " + ec.message());
        else invocation.resolve_null();
    }

    static void read_file(const std::string& path, Invocation& invocation) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            invocation.reject("failed to open file " + path + ": " + std::strerror(errno));
            return;
        }
        in.seekg(0, std::ios::end);
        const auto size = in.tellg();
        in.seekg(0, std::ios::beg);
        Bytes bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
        if (!bytes.empty() && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
            invocation.reject("failed to read file " + path);
            return;
        }
        invocation.resolve_bytes(std::move(bytes));
    }

    static void write_file(const std::string& path, Invocation& invocation) {
        if (!invocation.has_bytes_payload()) {
            invocation.reject("write_file expects the file's bytes as the request body");
            return;
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
            invocation.reject("failed to open file " + path + ": " + std::strerror(errno));
            return;
        }
        const auto& bytes = invocation.bytes();
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) invocation.reject("failed to write file " + path);
        else invocation.resolve_null();
    }

    ShellServices* services_ = nullptr;
};

} // namespace

std::unique_ptr<Plugin> fs_plugin() { return std::make_unique<FsPlugin>(); }

} // namespace ws
