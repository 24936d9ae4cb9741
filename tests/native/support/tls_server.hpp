/*
 * Starts the HTTPS fixture server for one test. openssl writes a key and a self-signed certificate
 * into a TempDir, the script runs through popen, and its first output gives the port and process
 * id. SSL_CERT_FILE points at the certificate until destruction.
 */
#pragma once

#include "support/fake_app.hpp"
#include "support/file_server.hpp"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vornelda::testing {

// The fixture HTTPS server (tests/fixtures/tls_redirect_server.py) with a fresh self-signed
// certificate for 127.0.0.1, trusted through SSL_CERT_FILE while it lives.
class TlsServer {
public:
    TlsServer() {
        const auto key = dir_.path() / "key.pem";
        certificate_ = dir_.path() / "cert.pem";
        const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                      "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" +
                                      certificate_.string() + "' >/dev/null 2>&1";
        // If the certificate cannot be made, nothing is started and port_ stays 0.
        if (std::system(make_cert.c_str()) != 0) return;
        const auto script = FileServer::script_path().parent_path() / "tls_redirect_server.py";
        // exec makes the interpreter replace the shell that popen starts.
        const std::string command = "exec /usr/bin/python3 '" + script.string() + "' --cert '" +
                                    certificate_.string() + "' --key '" + key.string() + "'";
        pipe_ = ::popen(command.c_str(), "r");
        if (pipe_ == nullptr) return;
        int port = 0;
        // port_ is set only when both numbers were read, and started() checks exactly that.
        if (std::fscanf(pipe_, "PORT %d PID %d", &port, &pid_) == 2) port_ = port;
        ::setenv("SSL_CERT_FILE", certificate_.c_str(), 1);
    }
    ~TlsServer() {
        ::unsetenv("SSL_CERT_FILE");
        // Killing the reported process first lets pclose, which waits for the child to end, return
        // promptly.
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        if (pipe_ != nullptr) ::pclose(pipe_);
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    bool started() const { return port_ != 0; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    const std::filesystem::path& certificate() const { return certificate_; }

private:
    // Declared first, so the folder exists before the constructor body runs and is removed only
    // after the destructor body has stopped the server.
    TempDir dir_;
    std::filesystem::path certificate_;
    FILE* pipe_ = nullptr;
    int pid_ = 0;
    int port_ = 0;
};

} // namespace vornelda::testing
