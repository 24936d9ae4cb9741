/*
 * Remembers whether `python -c program` succeeds, keyed by interpreter path and program text, and
 * stores each outcome with a stamp of the files it depends on and the generation counter as read
 * before the check ran. A lookup reuses an outcome only when both that generation and a freshly
 * taken stamp still match. forget_environment_checks bumps the generation and empties the map. The
 * mutex guards only the map: the check itself runs unlocked, so two callers may run the same check
 * at once, and the later store wins.
 */
#include "sidecar/state/environment_checks.hpp"

#include "sidecar/process/child_process.hpp"
#include "sidecar/state/layout.hpp"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornelda::sidecar {
namespace {

// What one file or folder looked like: enough to notice a write, a replacement or a removal.
struct FileStamp {
    // stamp_of returns this all-default value for a path it cannot stat, so a file appearing or
    // vanishing always changes the stamp.
    bool exists = false;
    // Seconds times 1e9 plus nanoseconds: 5 s and 300 ns give 5000000300. The ctime also moves on
    // changes that keep the mtime, such as a chmod or a rename over the file.
    long long mtime_ns = 0;
    long long ctime_ns = 0;
    long long size = 0;
    unsigned long long inode = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::filesystem::path& path, bool follow_links) {
    struct stat st {};
    // lstat describes the link itself, so the venv's bin/python link and the interpreter it leads
    // to are stamped separately; a repointed link is noticed even when its target looks the same.
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return {};
    return {true, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec, static_cast<long long>(st.st_size),
            static_cast<unsigned long long>(st.st_ino)};
}

// Everything a check's outcome depends on besides the interpreter's path.
std::vector<FileStamp> environment_stamp(const ws::AppHandle& app, const std::filesystem::path& python) {
    // For D/ocr-venv/bin/python, two parent_path steps give D/ocr-venv.
    const auto venv = python.parent_path().parent_path();
    const auto manifests = manifests_dir(app);
    return {
        stamp_of(python, false),  // the link itself
        stamp_of(python, true),   // the interpreter it leads to
        stamp_of(venv, true),
        stamp_of(venv / "pyvenv.cfg", true),
        stamp_of(venv / ".setup-complete", true),
        stamp_of(venv / ".ocr-deps-complete", true),
        stamp_of(venv / "lib" / "python3.12" / "site-packages", true),
        stamp_of(manifests, true),
        stamp_of(manifests / "ocr-deps.json", true),
        stamp_of(paddle_marker_path(app), true),
    };
}

struct Remembered {
    std::vector<FileStamp> stamp;
    unsigned long long generation = 0;
    bool outcome = false;
};

// An entry counts only while its stored generation equals this value, so one fetch_add invalidates
// every outcome taken before it.
std::atomic<unsigned long long> generation{0};
std::mutex remembered_mutex;
std::map<std::pair<std::string, std::string>, Remembered> remembered;

} // namespace

bool remembered_python_check(const ws::AppHandle& app, const std::filesystem::path& python,
                             std::string_view program) {
    std::pair<std::string, std::string> key{python.string(), std::string(program)};
    // Taken before the check runs: a change during the run makes the outcome stale at once.
    const unsigned long long taken_at = generation.load();
    // Taken before the check as well, so the outcome is filed under the state seen before it ran;
    // any later change makes the next stamp differ.
    auto stamp = environment_stamp(app, python);
    {
        std::lock_guard lock(remembered_mutex);
        auto it = remembered.find(key);
        if (it != remembered.end() && it->second.generation == taken_at && it->second.stamp == stamp)
            return it->second.outcome;
    }
    // Runs outside the lock, so a slow interpreter start does not hold up lookups for other keys.
    const bool outcome = command_succeeds(python, {"-c", key.second});
    std::lock_guard lock(remembered_mutex);
    // If forget_environment_checks ran during the check, taken_at is already behind the
    // generation, so this entry never matches and waits to be overwritten or cleared.
    remembered[std::move(key)] = Remembered{std::move(stamp), taken_at, outcome};
    return outcome;
}

void forget_environment_checks() {
    // Bumped before clearing: a check still in flight stores its older generation afterwards, and
    // that entry is never matched.
    generation.fetch_add(1);
    std::lock_guard lock(remembered_mutex);
    remembered.clear();
}

} // namespace vornelda::sidecar
