#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

// Small helpers for tests that need files and stand-in programs.
namespace vornelda::testing {

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A file of exactly `size` bytes (sparse, so large sizes cost nothing).
inline void write_file_of_size(const std::filesystem::path& path, std::uintmax_t size) {
    write_bytes(path, "");
    std::filesystem::resize_file(path, size);
}

// An executable shell script.
inline void write_script(const std::filesystem::path& path, std::string_view body) {
    write_bytes(path, std::string("#!/bin/sh\n") + std::string(body));
    ::chmod(path.c_str(), 0755);
}

// A stand-in interpreter that answers `-c PROGRAM` for exactly the programs given (program text ->
// exit status) and exits 97 for any other program text or argument shape, so a wrong program text
// fails loudly.
inline void write_check_python(const std::filesystem::path& path, const std::map<std::string, int>& answers) {
    std::string body = "[ \"$#\" = 2 ] && [ \"$1\" = \"-c\" ] || exit 98\n";
    for (const auto& [program, status] : answers)
        body += "[ \"$2\" = '" + program + "' ] && exit " + std::to_string(status) + "\n";
    body += "exit 97\n";
    write_script(path, body);
}

} // namespace vornelda::testing
