// Runs a program as a child process, without a shell: fork and exec with the arguments as
// given (on Windows CreateProcessW, the arguments quoted so that the child's command line
// parser gives them back as they were), the standard output and error collected through pipes,
// the exit status or signal.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <string>
#include <vector>

// Resource limits for a child, each applied when not negative: RLIMIT_FSIZE in bytes (with
// SIGXFSZ ignored, so that write() fails with EFBIG instead) and RLIMIT_AS in bytes. Linux
// only: on Windows a limit ends the test program with a message (the tests that need one skip
// themselves there).
struct program_limits {
    long file_size = -1;
    long address_space = -1;
};

// How a child process ended and what it wrote.
struct program_result {
    int status;       // exit status; -1 when a signal ended it
    int signal;       // the signal that ended it, or 0 (on Windows 9 when the time-out ended it)
    std::string err;  // with Windows' line ends ("\r\n") as "\n", so that one text fits both
    std::string out;
    std::string err_bytes = {};  // standard error exactly as the child wrote it
};

// A started child: its pid and the read ends of its output pipes.
#ifdef _WIN32
struct program_child {
    void *process;  // HANDLE of the child; null when it could not be started
    void *out;      // read ends of its pipes (HANDLEs)
    void *err;
    int start_status;  // when process is null: 126 (cwd cannot be entered) or 127
};
#else
struct program_child {
    pid_t pid;
    int out_fd;
    int err_fd;
};
#endif

// Starts exe with args in the folder cwd (empty: the caller's), under the limits, with the
// "NAME=value" entries of env set over the caller's environment. A child that cannot enter
// cwd exits with 126, one whose exe cannot be run with 127. With stdout_fd not negative, the
// child's standard output is that descriptor instead of a pipe (and out stays empty; Linux
// only). Strings are UTF-8. On Windows an exe path that starts with "/" is one of the Linux
// file system that made the cross build, reached under wine through its drive Z:.
program_child program_start(const std::string &exe, const std::vector<std::string> &args,
                            const std::string &cwd = "", program_limits limits = {},
                            const std::vector<std::string> &env = {}, int stdout_fd = -1);

// Ends the child at once, as a power cut would end it (SIGKILL; TerminateProcess on Windows,
// which program_wait then reports as signal 9).
void program_kill(const program_child &c);

// True once the child has ended; it stays unreaped, so that its pid cannot be reused before
// program_wait collects it.
bool program_ended(const program_child &c);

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
