// Runs a function in a forked child and collects its exit status and output.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace korb_test {

struct ChildResult {
    int status = -1;  // exit status, or -signal when killed
    std::string out;
    std::string err;
};

inline std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// `body` runs in the child with standard output and error on pipes; its return value is the
// child's exit status. `prepare` runs first in the child, before the pipes replace 1 and 2.
inline ChildResult run_in_child(const std::function<int()>& body,
                                const std::function<void()>& prepare = {}) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (prepare)
            prepare();
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
        const int status = body();
        std::fflush(nullptr);
        ::_exit(status);
    }
    ::close(out[1]);
    ::close(err[1]);
    ChildResult result;
    // Read both pipes at once so that neither can fill up and stall the child.
    std::thread err_reader([&] { result.err = read_all(err[0]); });
    result.out = read_all(out[0]);
    err_reader.join();
    ::close(out[0]);
    ::close(err[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    return result;
}

}  // namespace korb_test
