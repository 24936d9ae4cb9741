#include "sidecar/process/extract.hpp"

#include "sidecar/process/child_process.hpp"
#include "sidecar/base/text.hpp"

#include <algorithm>
#include <sstream>
#include <sys/stat.h>
#include <system_error>

namespace vornelda::sidecar {
namespace {

// True when a member name, as the archive stores it, would be placed outside the folder it is
// unpacked into: an absolute name, or one that climbs with "..". tar would quietly strip such
// prefixes and unpack the member somewhere else than its name says; a model or runtime archive
// never needs them, so the archive is refused instead.
bool member_escapes(std::string_view name) {
    if (name.starts_with('/')) return true;
    for (const auto& part : std::filesystem::path(name))
        if (part == "..") return true;
    return false;
}

// The first member name that escapes, or "" when none does. tar lists the names as stored, one per
// line (line feeds inside a name come out escaped). A listing that fails means a broken archive.
std::expected<std::string, std::string> member_outside(const std::filesystem::path& archive, bool gzip) {
    SpawnOptions list;
    list.program = "/usr/bin/tar";
    list.args = {gzip ? "-tzf" : "-tf", archive.native()};
    list.stdin_mode = StdioMode::Null;
    auto listed = run_and_capture(list);
    if (!listed) return std::unexpected("Failed to run tar: " + listed.error());
    if (!listed->status.success()) return std::unexpected("Failed to extract " + path_text(archive));
    std::istringstream lines(listed->stdout_bytes);
    for (std::string name; std::getline(lines, name);)
        if (member_escapes(name)) return name;
    return std::string();
}

// The first symbolic link under `top` (itself included) whose target lies outside `top` once the
// folder is moved into place: an absolute target, or a relative one that resolves (through the
// links already unpacked) to somewhere outside. Returns "{link} -> {target}", or "" when none; a
// tree that cannot be walked to its end counts as unsafe, so nothing unchecked is moved into place.
std::string link_outside(const std::filesystem::path& staging, const std::filesystem::path& top) {
    std::error_code ec;
    auto describe = [&](const std::filesystem::path& link) {
        auto target = std::filesystem::read_symlink(link, ec);
        return path_text(link.lexically_relative(staging)) + " -> " + path_text(target);
    };
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(top, ec))) return describe(top);
    const auto root = std::filesystem::canonical(top, ec);
    if (ec) return path_text(top.lexically_relative(staging)) + ": " + ec.message();
    auto it = std::filesystem::recursive_directory_iterator(top, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        const auto target = std::filesystem::read_symlink(it->path(), ec);
        if (ec) return describe(it->path());
        if (target.is_absolute()) return describe(it->path());
        const auto resolved = std::filesystem::weakly_canonical(it->path().parent_path() / target, ec);
        if (ec) return describe(it->path());
        const auto inside = resolved.lexically_relative(root);
        if (inside.empty() || *inside.begin() == "..") return describe(it->path());
    }
    if (ec) return path_text(top.lexically_relative(staging)) + ": " + ec.message();
    return {};
}

} // namespace

std::filesystem::path extraction_staging_dir(const std::filesystem::path& parent, std::string_view top) {
    std::string name = ".extract-" + std::string(top);
    std::replace(name.begin() + 9, name.end(), '/', '-');
    return parent / name;
}

std::expected<void, std::string> extract_archive(const std::filesystem::path& archive, std::string_view top,
                                                 const std::filesystem::path& destination, bool gzip) {
    // A root path has no parent folder to hold the staging folder.
    if (destination.empty() || destination.relative_path().empty())
        return std::unexpected("Invalid destination " + path_text(destination));
    const auto parent = destination.parent_path(); // empty for a bare name: the current folder

    std::error_code ec;
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected("Failed to create " + path_text(parent) + ": " + ec.message());
    }

    auto outside = member_outside(archive, gzip);
    if (!outside) return std::unexpected(outside.error());
    if (!outside->empty())
        return std::unexpected("Archive " + path_text(archive) + " has a member outside its folder: " + *outside);

    const auto staging = extraction_staging_dir(parent, top);
    std::filesystem::remove_all(staging, ec);
    ec.clear();
    std::filesystem::create_directories(staging, ec);
    if (ec) return std::unexpected("Failed to create " + path_text(staging) + ": " + ec.message());

    SpawnOptions tar;
    tar.program = "/usr/bin/tar";
    tar.args = {gzip ? "-xzf" : "-xf", archive.native(), "-C", staging.native()};
    auto child = spawn_child(tar);
    if (!child) return std::unexpected("Failed to run tar: " + child.error());
    auto status = child->process.wait();
    if (!status) return std::unexpected("Failed to run tar: " + status.error());
    if (!status->success()) return std::unexpected("Failed to extract " + path_text(archive));

    const auto extracted = staging / top;
    struct stat extracted_stat;
    if (::stat(extracted.c_str(), &extracted_stat) != 0)
        return std::unexpected("Archive " + path_text(archive) + " did not contain expected root " + std::string(top));
    if (auto link = link_outside(staging, extracted); !link.empty()) {
        std::filesystem::remove_all(staging, ec);
        return std::unexpected("Archive " + path_text(archive) + " has a link pointing outside its folder: " + link);
    }

    std::filesystem::remove_all(destination, ec);
    ec.clear();
    std::filesystem::rename(extracted, destination, ec);
    if (ec)
        return std::unexpected("Failed to install extracted runtime/model " + path_text(extracted) + " -> " +
                               path_text(destination) + ": " + ec.message());

    std::filesystem::remove_all(staging, ec);
    return {};
}

} // namespace vornelda::sidecar
