#include "sidecar/process/extract.hpp"

#include "sidecar/process/child_process.hpp"
#include "sidecar/base/text.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <system_error>

namespace vornelda::sidecar {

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
