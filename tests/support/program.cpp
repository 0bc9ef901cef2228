/*
 * Runs child processes and captures their output, with one Windows and one POSIX implementation
 * behind the same functions. program_start prepares the arguments, environment and pipes, and
 * returns a program_child that holds the process and the read ends. program_kill and program_ended
 * act on that child until program_wait has drained the pipes, enforced the deadline, collected the
 * exit state and closed what the child record holds; the record must not be used afterwards.
 * Failures of the plumbing itself abort the test program, while a child that cannot start is
 * reported through its status.
 */
#include "support/program.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#endif

#ifdef _WIN32

[[noreturn]] static void program_fail(const char *what) {
    std::fprintf(stderr, "%s failed: system error %lu\n", what, GetLastError());
    std::abort();
}

// UTF-8 to UTF-16 in two calls: the first only measures, the second fills. The length is passed
// explicitly, so no terminator is counted; an empty text gives n = 0 and an empty result.
static std::wstring program_wide(const std::string &text) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// One argument as the child's command line parser (CommandLineToArgvW, the C runtime's) reads
// it back: quoted, with the backslashes before a quote doubled.
static void program_quote(const std::wstring &arg, std::wstring *line) {
    line->push_back(L'"');
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        // Backslashes are special only before a quote, so they are held back until the next
        // character is known. The argument a\"b has one before the quote and gets 2 * 1 + 1 = 3,
        // while the one in C:\dir stays single.
        line->append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line->push_back(c);
    }
    line->append(2 * backslashes, L'\\');
    line->push_back(L'"');
}

// The caller's environment with each of the "NAME=value" entries set, as a block of
// null-terminated strings.
static std::wstring program_environment(const std::vector<std::string> &set) {
    std::vector<std::wstring> env;
    wchar_t *block = GetEnvironmentStringsW();
    // The block ends with an empty string, so each step skips one string and its terminator until
    // it lands on a null.
    for (const wchar_t *e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
        env.emplace_back(e);
    }
    FreeEnvironmentStringsW(block);
    for (const std::string &entry : set) {
        const std::wstring wide = program_wide(entry);
        // The name keeps its '=', so setting PATH= does not also remove PATHEXT=. Each entry must
        // therefore contain an '='.
        const std::wstring name = wide.substr(0, wide.find(L'=') + 1);
        std::erase_if(env, [&](const std::wstring &e) { return e.starts_with(name); });
        env.push_back(wide);
    }
    std::wstring joined;
    for (const std::wstring &e : env) {
        joined += e;
        joined.push_back(L'\0');
    }
    joined.push_back(L'\0');
    return joined;
}

program_child program_start(const std::string &exe, const std::vector<std::string> &args,
                            const std::string &cwd, program_limits limits,
                            const std::vector<std::string> &env_set, int stdout_fd) {
    if (limits.file_size >= 0 || limits.address_space >= 0 || stdout_fd >= 0) {
        std::fputs("program_start: limits and a given standard output are Linux-only\n", stderr);
        std::abort();
    }
    std::wstring path = program_wide(exe);
    if (path.starts_with(L"/")) {
        path = L"Z:" + path;
    }
    // CreateProcessW gets no separate application name, so the quoted path at the front of this
    // line selects the executable and also becomes the child's argv[0]. The call may write into
    // the buffer, so it cannot be const.
    std::wstring line;
    program_quote(path, &line);
    for (const std::string &a : args) {
        line.push_back(L' ');
        program_quote(program_wide(a), &line);
    }
    std::wstring env = program_environment(env_set);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    HANDLE err_read = nullptr;
    HANDLE err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) ||
        !CreatePipe(&err_read, &err_write, &inherit, 0)) {
        program_fail("CreatePipe");
    }
    // Only the write ends go to the child.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION info = {};
    const std::wstring folder = program_wide(cwd);
    // No console for the child (DETACHED_PROCESS): it writes only to the pipes. A console of
    // its own would come with a console host process, which under wine can outlive a child
    // ended early and hold the pipes (and the test program's own output) open.
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, env.data(),
                                        cwd.empty() ? nullptr : folder.c_str(), &startup, &info);
    const DWORD error = GetLastError();
    // The parent must give up its copies of the write ends: while it held them, program_drain
    // would never see the pipes as closed.
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (!started) {
        // Looks at the folder only after the start has failed, to tell 126 from 127. An empty cwd
        // leaves attributes at 0 and so gives 127. The read ends are still handed over, for
        // program_wait to close.
        const DWORD attributes = cwd.empty() ? 0 : GetFileAttributesW(folder.c_str());
        const bool no_folder = attributes == INVALID_FILE_ATTRIBUTES ||
                               (!cwd.empty() && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0);
        (void)error;
        return {nullptr, out_read, err_read, no_folder ? 126 : 127};
    }
    CloseHandle(info.hThread);
    return {info.hProcess, out_read, err_read, 0};
}

// The exit code TerminateProcess gives a child that program_kill or the time-out ends.
constexpr UINT PROGRAM_KILLED = 0x7e000009u;

void program_kill(const program_child &c) {
    if (c.process != nullptr) {
        TerminateProcess(c.process, PROGRAM_KILLED);
    }
}

// A child that never started counts as ended, so a caller polling for the end does not loop
// forever. The zero time-out makes the wait a mere check.
bool program_ended(const program_child &c) {
    return c.process == nullptr || WaitForSingleObject(c.process, 0) == WAIT_OBJECT_0;
}

// Appends what the pipe holds now to *text, without waiting; false once the pipe is closed.
static bool program_drain(HANDLE pipe, std::string *text) {
    for (;;) {
        DWORD available = 0;
        // ReadFile would block on an empty pipe, so the amount is looked up first and no more than
        // that is requested.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            return false;
        }
        if (available == 0) {
            return true;
        }
        char buffer[4096];
        DWORD n = 0;
        if (!ReadFile(pipe, buffer, available < sizeof buffer ? available : sizeof buffer, &n,
                      nullptr) ||
            n == 0) {
            return false;
        }
        text->append(buffer, n);
    }
}

// Collects both pipes by looking at them in turn, as poll does on Linux, until the child has
// ended and what it wrote has been read: the end of the pipes is not waited for, since under
// wine a child ended early in its start can leave them open.
program_result program_wait(const program_child &c, double timeout_s) {
    program_result r = {-1, 0, "", ""};
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(timeout_s);
    const HANDLE out = static_cast<HANDLE>(c.out);
    const HANDLE err = static_cast<HANDLE>(c.err);
    bool out_open = true;
    bool err_open = true;
    if (c.process == nullptr) {
        r.status = c.start_status;
    } else {
        for (;;) {
            // The end is sampled before the pipes are drained: output written just before the exit
            // is then still picked up in this last round. The 1 ms wait also paces the loop.
            const bool ended = WaitForSingleObject(c.process, 1) == WAIT_OBJECT_0;
            out_open = out_open && program_drain(out, &r.out);
            err_open = err_open && program_drain(err, &r.err_bytes);
            if (ended) {
                break;
            }
            // No break here: the loop goes on until the process is seen to have ended, so output
            // written before the kill is kept.
            if (clock::now() > deadline) {
                TerminateProcess(c.process, PROGRAM_KILLED);
            }
        }
        DWORD code = 0;
        GetExitCodeProcess(c.process, &code);
        // Windows has no signals, so the special exit code marks a killed child; status then stays
        // at -1.
        if (code == PROGRAM_KILLED) {
            r.signal = 9;
        } else {
            r.status = static_cast<int>(code);
        }
        CloseHandle(c.process);
    }
    CloseHandle(out);
    CloseHandle(err);
    // Drops a '\r' only directly before '\n': "a\r\nb\rc" becomes "a\nb\rc". Standard output is
    // left as written.
    for (size_t i = 0; i < r.err_bytes.size(); i++) {
        if (!(r.err_bytes[i] == '\r' && i + 1 < r.err_bytes.size() && r.err_bytes[i + 1] == '\n')) {
            r.err.push_back(r.err_bytes[i]);
        }
    }
    return r;
}

#else

extern char **environ;

[[noreturn]] static void program_fail(const char *what) {
    std::perror(what);
    std::abort();
}

// The caller's environment with each of the "NAME=value" entries set.
static std::vector<std::string> program_environment(const std::vector<std::string> &set) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        env.emplace_back(*e);
    }
    for (const std::string &entry : set) {
        // With the '=' included, FOO=1 replaces FOO= but leaves FOOBAR= alone. If set names a
        // variable twice, the later entry wins.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string &e) { return e.starts_with(name); });
        env.push_back(entry);
    }
    return env;
}

// Sets the soft and the hard limit alike, so an unprivileged child cannot raise it again.
static void program_limit(int resource, long bytes) {
    const rlimit limit = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    ::setrlimit(resource, &limit);
}

program_child program_start(const std::string &exe, const std::vector<std::string> &args,
                            const std::string &cwd, program_limits limits,
                            const std::vector<std::string> &env_set, int stdout_fd) {
    // Everything the child needs is prepared before the fork, so that between fork and exec
    // the child makes system calls only.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(exe.c_str()));
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    // envp only points into these strings, so env has to stay alive and unchanged until the fork.
    const std::vector<std::string> env = program_environment(env_set);
    std::vector<char *> envp;
    for (const std::string &e : env) {
        envp.push_back(const_cast<char *>(e.c_str()));
    }
    envp.push_back(nullptr);
    int out[2];
    int err[2];
    // Close-on-exec keeps the original pipe descriptors out of the executed program, and the read
    // ends of earlier children out of later ones. The copies dup2 makes on 1 and 2 do not carry
    // the flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        program_fail("pipe2");
    }
    // Leaves no pending output in the child's copy of the stdio buffers.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The folder changes before execve, so a relative exe is looked up from cwd, and PATH is
        // not searched. A program that itself exits with 126 or 127 looks the same to the caller
        // as a failed start.
        if ((!cwd.empty() && ::chdir(cwd.c_str()) != 0) ||
            ::dup2(stdout_fd >= 0 ? stdout_fd : out[1], 1) < 0 || ::dup2(err[1], 2) < 0) {
            ::_exit(126);
        }
        // Limits and ignored signals both survive execve, so setting them here reaches the
        // program.
        if (limits.file_size >= 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            program_limit(RLIMIT_FSIZE, limits.file_size);
        }
        if (limits.address_space >= 0) {
            program_limit(RLIMIT_AS, limits.address_space);
        }
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        program_fail("fork");
    }
    // With a given stdout_fd nobody holds the write end of the out pipe after the exec, so its
    // read end reports end of file at once and out stays empty. stdout_fd itself remains the
    // caller's to close.
    return {pid, out[0], err[0]};
}

// Valid until program_wait has reaped the child; on one that has ended but is unreaped, the signal
// has no effect.
void program_kill(const program_child &c) { ::kill(c.pid, SIGKILL); }

bool program_ended(const program_child &c) {
    // waitid also returns 0 when the child is still running, so the zeroed si_pid tells the cases
    // apart: it becomes the pid only after an exit. WNOWAIT leaves the child for program_wait.
    siginfo_t info = {};
    return ::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == c.pid;
}

program_result program_wait(const program_child &c, double timeout_s) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(timeout_s);
    // The kill is sent once; both loops below then carry on as usual, to collect the remaining
    // output and the exit state.
    bool killed = false;
    const auto kill_when_late = [&] {
        if (!killed && clock::now() > deadline) {
            ::kill(c.pid, SIGKILL);
            killed = true;
        }
    };
    program_result r = {-1, 0, "", ""};
    // Both pipes are watched together, since a child blocked on one full pipe would never finish
    // the other.
    pollfd fds[2] = {{c.out_fd, POLLIN, 0}, {c.err_fd, POLLIN, 0}};
    std::string *text[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        // The 10 ms time-out lets the deadline be checked even when the child writes nothing.
        if (::poll(fds, 2, 10) < 0 && errno != EINTR) {
            program_fail("poll");
        }
        for (int i = 0; i < 2; i++) {
            // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the
            // read must then run to see end of file.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                text[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                open--;
            }
        }
        kill_when_late();
    }
    int st = 0;
    // A child can close its output and keep running, so the wait polls with WNOHANG to keep the
    // deadline in force.
    for (;;) {
        const pid_t done = ::waitpid(c.pid, &st, WNOHANG);
        if (done == c.pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            program_fail("waitpid");
        }
        kill_when_late();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.err_bytes = r.err;
    // An exit with 3 gives status 3 and signal 0; a SIGKILL leaves status at -1 and gives signal
    // 9.
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signal = WTERMSIG(st);
    }
    return r;
}

#endif

program_result program_run(const std::string &exe, const std::vector<std::string> &args,
                           const std::string &cwd, program_limits limits,
                           const std::vector<std::string> &env) {
    return program_wait(program_start(exe, args, cwd, limits, env));
}

std::string stderr_without_time(const std::string &err) {
    // "Rendered in <digits>.<two digits>s." (no std::regex: GCC 12 warns inside it under ASan)
    const std::string lead = "Rendered in ";
    std::string result = err;
    for (size_t at = result.find(lead); at != std::string::npos;
         at = result.find(lead, at + lead.size())) {
        size_t i = at + lead.size();
        const size_t digits = i;
        while (i < result.size() && std::isdigit(static_cast<unsigned char>(result[i]))) {
            i++;
        }
        // Five characters must follow the digits: ".34s." in "Rendered in 12.34s.". There digits =
        // 12 and i = 14, so 14 + 3 - 12 = 5 characters, "12.34", are replaced and "s." stays. Text
        // of another shape is left as it is.
        if (i > digits && i + 5 <= result.size() && result[i] == '.' &&
            std::isdigit(static_cast<unsigned char>(result[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(result[i + 2])) && result[i + 3] == 's' &&
            result[i + 4] == '.') {
            result.replace(digits, i + 3 - digits, "#.##");
        }
    }
    return result;
}
