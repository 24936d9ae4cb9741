#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ws {

// What a file-system command does with a path.
enum class FsAccess { read = 1, write = 2, read_write = 3 };

// Where the file-system plugin may reach. Patterns are "$VARIABLE" (that folder itself) and
// "$VARIABLE/**" (everything below it, at any depth); variables are resolved once at start.
// Paths the user picks in a dialog are added one by one, each for exactly that path and for
// the use the dialog was for (a file picked to open may be read, a save target written). Paths
// are compared after resolving symbolic links and "..", so a link inside an allowed folder
// cannot lead out of it.
class FsScope {
public:
    FsScope() = default;
    FsScope(const FsScope& other);
    FsScope& operator=(const FsScope& other);

    // Resolves the patterns against the variables ("$APPCACHE" → folder); unknown variables
    // and other pattern forms are dropped, so a typo can only narrow the scope.
    static FsScope from_patterns(const std::vector<std::string>& patterns,
                                 const std::map<std::string, std::filesystem::path>& variables);

    void allow_folder(const std::filesystem::path& folder, bool recursive);
    void allow_exact(const std::filesystem::path& path, FsAccess access = FsAccess::read_write);
    bool is_allowed(const std::filesystem::path& path, FsAccess access = FsAccess::read_write) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> folders_;    // the folder itself
    std::vector<std::filesystem::path> recursive_;  // the folder and everything below
    std::map<std::filesystem::path, int> exact_;  // path → FsAccess bits
};

// The absolute, symlink- and dot-free form used for comparisons; empty for a relative path.
std::filesystem::path scope_normal_form(const std::filesystem::path& path);

// The path the kernel holds for an open descriptor: what was really opened, whatever links a
// path went through or were swapped in since. Empty when it cannot be read.
std::string opened_path(int fd);

} // namespace ws
