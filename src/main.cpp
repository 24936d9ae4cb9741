#include "config/application_context.hpp"
#include "lib/run.hpp"

#include <window_shell/plugins/updater.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// A write to a closed pipe or socket must fail with an error the writer handles, not end the
// process; and a standard stream that was closed at start must not be taken by the first file
// the process opens.
void prepare_process() {
    ::signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    // The updater's proof that a new build starts: its version, before any window or engine.
    if (argc == 2 && ws::updater::version_probe_argument == argv[1]) {
        std::puts(vornelda::config::app_version);
        return 0;
    }
    prepare_process();
    vornelda::run();
    return 0;
}
