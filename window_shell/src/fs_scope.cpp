/*
 * Decides which file-system paths commands may touch. Paths are compared in a normal form:
 * absolute, with symlinks resolved where they exist and no trailing slash. Grants come as folders
 * matched exactly, folders matched with everything beneath them, and exact paths carrying access
 * bits. A mutex guards all three lists, so grants can be added while other threads query.
 */
#include "window_shell/fs_scope.hpp"

#include <unistd.h>

#include <climits>
#include <system_error>

namespace ws {

std::filesystem::path scope_normal_form(const std::filesystem::path& path) {
    // A relative or empty path normalizes to empty, which every caller treats as not allowed or
    // not granted.
    if (path.empty() || !path.is_absolute()) return {};
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) resolved = path.lexically_normal();
    auto text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return std::filesystem::path(text);
}

FsScope::FsScope(const FsScope& other) {
    std::lock_guard lock(other.mutex_);
    folders_ = other.folders_;
    recursive_ = other.recursive_;
    exact_ = other.exact_;
}

FsScope& FsScope::operator=(const FsScope& other) {
    if (this == &other) return *this;
    // scoped_lock takes both mutexes without a lock-order deadlock when two scopes are assigned to
    // each other concurrently.
    std::scoped_lock lock(mutex_, other.mutex_);
    folders_ = other.folders_;
    recursive_ = other.recursive_;
    exact_ = other.exact_;
    return *this;
}

FsScope FsScope::from_patterns(const std::vector<std::string>& patterns,
                               const std::map<std::string, std::filesystem::path>& variables) {
    FsScope scope;
    for (const auto& pattern : patterns) {
        if (pattern.empty() || pattern.front() != '$') continue;
        bool recursive = pattern.ends_with("/**");
        std::string name = recursive ? pattern.substr(0, pattern.size() - 3) : pattern;
        auto it = variables.find(name);
        if (it == variables.end()) continue;
        scope.allow_folder(it->second, recursive);
    }
    return scope;
}

void FsScope::allow_folder(const std::filesystem::path& folder, bool recursive) {
    auto normal = scope_normal_form(folder);
    if (normal.empty()) return;
    std::lock_guard lock(mutex_);
    (recursive ? recursive_ : folders_).push_back(normal);
}

void FsScope::allow_exact(const std::filesystem::path& path, FsAccess access) {
    auto normal = scope_normal_form(path);
    if (normal.empty()) return;
    std::lock_guard lock(mutex_);
    // Access bits are ORed in, so repeated grants for one path accumulate.
    exact_[normal] |= static_cast<int>(access);
}

bool FsScope::is_allowed(const std::filesystem::path& path, FsAccess access) const {
    auto normal = scope_normal_form(path);
    if (normal.empty()) return false;
    std::lock_guard lock(mutex_);
    if (auto it = exact_.find(normal); it != exact_.end()) {
        const int wanted = static_cast<int>(access);
        // An exact grant must cover every requested bit. If it falls short, the folder lists can
        // still allow the path.
        if ((it->second & wanted) == wanted) return true;
    }
    // Folder grants carry no access bits, so a matching folder allows any access.
    for (const auto& folder : folders_)
        if (normal == folder) return true;
    for (const auto& folder : recursive_) {
        if (normal == folder) return true;
        auto rel = normal.lexically_relative(folder);
        // lexically_relative gives "b/c" for "/a/b/c" under "/a" but "../ab" for "/ab", so a
        // sibling that merely shares a name prefix is rejected.
        if (!rel.empty() && *rel.begin() != "..") return true;
    }
    return false;
}

std::string opened_path(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(PATH_MAX, '\0');
    const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
    // A result that fills the whole buffer may be truncated, so it is treated like a failure and
    // yields an empty string.
    if (got <= 0 || static_cast<std::size_t>(got) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(got));
    return target;
}

} // namespace ws
