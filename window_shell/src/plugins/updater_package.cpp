#include "window_shell/plugins/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ws::updater {
namespace {

namespace fs = std::filesystem;

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using ArchiveWriter = std::unique_ptr<archive, decltype(&archive_write_free)>;

// A member's name as a relative path inside the package folder, or nothing when it would
// land outside it (absolute, or climbing with "..").
std::optional<fs::path> inside_name(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path relative;
    for (const auto& part : fs::path(name)) {
        if (part == "..") return std::nullopt;
        if (part.empty() || part == ".") continue;
        relative /= part;
    }
    return relative;
}

// One member as the first pass over the package sees it.
struct Listed {
    std::string name;
    fs::path path;  // relative to the package folder
    char kind = 'f';  // f file, d folder, l symbolic link, h hard link
    std::string target;
};

bool is_below_or_equal(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (const auto& part : prefix) {
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

// Whether a path passes through (or is) one of the package's links.
bool through_link(const fs::path& path, const std::vector<fs::path>& links, bool including_itself) {
    for (const auto& link : links)
        if (is_below_or_equal(path, link) && (including_itself || path != link)) return true;
    return false;
}

// Whether a symbolic link at `link` pointing at `target` stays inside the folder. The target
// is followed by name, so it must not pass through another of the package's links (whose real
// place could differ from its name's).
bool link_stays_inside(const fs::path& link, std::string_view target, const std::vector<fs::path>& links) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<fs::path> parts;
    for (const auto& part : link.parent_path()) parts.push_back(part);
    for (const auto& part : fs::path(target)) {
        if (part.empty() || part == ".") continue;
        fs::path so_far;
        for (const auto& p : parts) so_far /= p;
        if (!so_far.empty() && through_link(so_far, links, true)) return false;
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    return true;
}

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

std::string outside(std::string_view name) {
    return "the update package has a member that lands outside its folder: " + std::string(name);
}

std::string errno_text(int error) { return std::strerror(error); }

} // namespace

namespace {

ArchiveReader open_package(const fs::path& archive_path) {
    ArchiveReader reader(archive_read_new(), archive_read_free);
    if (!reader) return reader;
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) reader.reset();
    return reader;
}

// The first pass: every member is named and checked before anything is written.
std::expected<void, std::string> check_members(const fs::path& archive_path) {
    ArchiveReader reader = open_package(archive_path);
    if (!reader) return std::unexpected(std::string("the update package cannot be read"));
    std::vector<Listed> members;
    archive_entry* entry = nullptr;
    while (true) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return std::unexpected("the update package is damaged: " + archive_text(reader.get()));
        Listed member;
        const char* raw_name = archive_entry_pathname(entry);
        member.name = raw_name != nullptr ? raw_name : "";
        auto relative = inside_name(member.name);
        if (!relative) return std::unexpected(outside(member.name));
        member.path = *relative;
        const auto type = archive_entry_filetype(entry);
        if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
            auto target = inside_name(hardlink);
            if (!target || target->empty()) return std::unexpected(outside(member.name));
            member.kind = 'h';
            member.target = target->string();
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            member.kind = 'l';
            member.target = target != nullptr ? target : "";
        } else if (type == AE_IFDIR) {
            member.kind = 'd';
        } else if (type != AE_IFREG) {
            return std::unexpected("the update package has a member that is not a file, folder or link: " +
                                   member.name);
        }
        members.push_back(std::move(member));
        if (archive_read_data_skip(reader.get()) < ARCHIVE_WARN)
            return std::unexpected("the update package is damaged: " + archive_text(reader.get()));
    }
    std::vector<fs::path> links;
    for (const auto& m : members)
        if (m.kind == 'l') links.push_back(m.path);
    for (const auto& m : members) {
        if (m.path.empty()) continue;
        // Nothing is written through a link, nor over one.
        if (through_link(m.path, links, m.kind != 'l')) return std::unexpected(outside(m.name));
        if (m.kind == 'h' && through_link(m.target, links, true)) return std::unexpected(outside(m.name));
        if (m.kind == 'l' && !link_stays_inside(m.path, m.target, links)) return std::unexpected(outside(m.name));
    }
    return {};
}

} // namespace

std::expected<void, std::string> unpack_package(const fs::path& archive_path, const fs::path& into) {
    if (auto checked = check_members(archive_path); !checked) return checked;
    ArchiveReader reader = open_package(archive_path);
    ArchiveWriter writer(archive_write_disk_new(), archive_write_free);
    if (!reader || !writer) return std::unexpected(std::string("the update package cannot be read"));
    // Members are written by absolute name below `into` (checked above); ".." stays refused by
    // the writer as well.
    archive_write_disk_set_options(writer.get(),
                                   ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_entry* entry = nullptr;
    while (true) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return std::unexpected("the update package is damaged: " + archive_text(reader.get()));
        const auto relative = *inside_name(archive_entry_pathname(entry));
        if (relative.empty()) continue;  // the package folder itself
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink != nullptr) archive_entry_set_hardlink(entry, (into / *inside_name(hardlink)).c_str());
        archive_entry_set_pathname(entry, (into / relative).c_str());
        // Plain permissions only: no set-id or sticky bits come from a download.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
            return std::unexpected("the update package cannot be unpacked: " + archive_text(writer.get()));
        if (archive_entry_size(entry) > 0 && hardlink == nullptr) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int read = ARCHIVE_OK;
            while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
                    return std::unexpected("the update package cannot be unpacked: " + archive_text(writer.get()));
            }
            if (read != ARCHIVE_EOF)
                return std::unexpected("the update package is damaged: " + archive_text(reader.get()));
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
            return std::unexpected("the update package cannot be unpacked: " + archive_text(writer.get()));
    }
    if (archive_write_close(writer.get()) < ARCHIVE_WARN)
        return std::unexpected("the update package cannot be unpacked: " + archive_text(writer.get()));
    return {};
}

std::expected<void, std::string> swap_folders(const fs::path& fresh, const fs::path& installed) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return std::unexpected("the new version cannot take the place of " + installed.string() + ": " +
                               errno_text(errno));
    // No atomic exchange on this file system: the previous folder stays whole beside the new
    // one until the new one is in place, and goes back when that fails.
    fs::path aside = fresh.parent_path() / (fresh.filename().string() + ".previous");
    if (::rename(installed.c_str(), aside.c_str()) != 0)
        return std::unexpected("the installed version cannot be moved aside: " + errno_text(errno));
    if (::rename(fresh.c_str(), installed.c_str()) != 0) {
        const int error = errno;
        ::rename(aside.c_str(), installed.c_str());
        return std::unexpected("the new version cannot take the place of " + installed.string() + ": " +
                               errno_text(error));
    }
    ::rename(aside.c_str(), fresh.c_str());
    return {};
}

} // namespace ws::updater
