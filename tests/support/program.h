// Runs a program as a child process, without a shell: fork and exec with the arguments as
// given, the standard output and error collected through pipes, the exit status or signal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Resource limits for a child, each applied when not negative: RLIMIT_FSIZE in bytes (with
// SIGXFSZ ignored, so that write() fails with EFBIG instead) and RLIMIT_AS in bytes.
struct program_limits {
    long file_size = -1;
    long address_space = -1;
};

// How a child process ended and what it wrote.
struct program_result {
    int status;  // exit status; -1 when a signal ended it
    int signal;  // the signal that ended it, or 0
    std::string err;
    std::string out;
};

// A started child: its pid and the read ends of its output pipes.
struct program_child {
    pid_t pid;
    int out_fd;
    int err_fd;
};

// Starts exe with args in the folder cwd (empty: the caller's), under the limits, with the
// "NAME=value" entries of env set over the caller's environment. A child that cannot enter
// cwd exits with 126, one whose exe cannot be run with 127. With stdout_fd not negative, the
// child's standard output is that descriptor instead of a pipe (and out stays empty).
program_child program_start(const std::string &exe, const std::vector<std::string> &args,
                            const std::string &cwd = "", program_limits limits = {},
                            const std::vector<std::string> &env = {}, int stdout_fd = -1);

// Collects the child's output until it ends, killing it after timeout_s seconds (a hang
// shows as SIGKILL), and reaps it. Call once per child.
program_result program_wait(const program_child &c, double timeout_s = 600);

// Start and wait in one.
program_result program_run(const std::string &exe, const std::vector<std::string> &args,
                           const std::string &cwd = "", program_limits limits = {},
                           const std::vector<std::string> &env = {});

// Standard error with the seconds of the timing line replaced by "#.##", for exact
// comparisons.
std::string stderr_without_time(const std::string &err);
