#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace ambrel::test {

// What a forked child left behind: its exit code (-1 when it did not end in time or died by
// a signal) and its peak resident set.
struct ChildRun {
    int exit_code = -1;
    long max_rss_kib = 0;
};

// Runs `body` in a forked child, whose return value is the exit code, and measures how much
// memory it took at its peak. The child is killed when it outlives `timeout`.
inline ChildRun run_in_child(const std::function<int()>& body, std::chrono::milliseconds timeout) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    ChildRun run;
    if (pid < 0) return run;
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            run.max_rss_kib = usage.ru_maxrss;
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.max_rss_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
}

// The sanitizers keep freed memory in quarantine (256 MiB by default) or shadow it, so a peak resident
// set says little about what the program holds; memory bounds are checked without it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kRssMeaningful = false;
#else
inline constexpr bool kRssMeaningful = true;
#endif

}  // namespace ambrel::test
