#pragma once

// The two PaddleOCR server model archives, built small for the fixture file server.

#include "sidecar/net/download.hpp"
#include "sidecar/process/child_process.hpp"
#include "support/file_server.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vornelda::testing {

struct PaddleArchive {
    std::string file;       // name on the server and in D/downloads
    std::string top;        // the archive's top folder
    std::string folder;     // the model folder in D/models/ocr
    std::string env_prefix; // of its download setting
};

inline const PaddleArchive PADDLE_DET = {"PP-OCRv5_server_det_infer.tar", "PP-OCRv5_server_det_infer",
                                         "PP-OCRv5_server_det", "VORNELDA_PADDLE_DET"};
inline const PaddleArchive PADDLE_REC = {"PP-OCRv5_server_rec_infer.tar", "PP-OCRv5_server_rec_infer",
                                         "PP-OCRv5_server_rec", "VORNELDA_PADDLE_REC"};

// Writes the archive of `a` into the server's root, with `files` (each holding "{archive}/{file}")
// inside `top` (its own top folder when empty), and returns the settings that point the download
// at it: URL, exact size and SHA-256.
inline std::vector<std::pair<std::string, std::string>> serve_paddle_archive(
    const FileServer& server, const std::filesystem::path& scratch, const PaddleArchive& a,
    const std::vector<std::string>& files = {"inference.pdiparams", "inference.yml"}, std::string top = "") {
    if (top.empty()) top = a.top;
    const auto content = scratch / ("content-" + a.file);
    std::filesystem::remove_all(content);
    std::filesystem::create_directories(content / top);
    for (const auto& f : files) std::ofstream(content / top / f, std::ios::binary) << a.file << "/" << f;
    const auto archive = server.root() / a.file;
    sidecar::command_succeeds("/usr/bin/tar", {"-cf", archive.string(), "-C", content.string(), top});
    return {{a.env_prefix + "_URL", server.url("/" + a.file)},
            {a.env_prefix + "_SIZE", std::to_string(std::filesystem::file_size(archive))},
            {a.env_prefix + "_SHA256", sidecar::sha256_file_hex(archive).value_or("")}};
}

// Both archives on a file server of their own, with the settings pointing at them for as long as
// this object lives.
class ServedPaddleArchives {
public:
    explicit ServedPaddleArchives(const std::filesystem::path& scratch) {
        for (const auto* a : {&PADDLE_DET, &PADDLE_REC})
            for (const auto& [name, value] : serve_paddle_archive(server, scratch, *a)) {
                ::setenv(name.c_str(), value.c_str(), 1);
                names_.push_back(name);
            }
    }
    ~ServedPaddleArchives() {
        for (const auto& name : names_) ::unsetenv(name.c_str());
    }
    ServedPaddleArchives(const ServedPaddleArchives&) = delete;
    ServedPaddleArchives& operator=(const ServedPaddleArchives&) = delete;

    FileServer server;

private:
    std::vector<std::string> names_;
};

} // namespace vornelda::testing
