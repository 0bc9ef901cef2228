#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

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
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string &e) { return e.starts_with(name); });
        env.push_back(entry);
    }
    return env;
}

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
    const std::vector<std::string> env = program_environment(env_set);
    std::vector<char *> envp;
    for (const std::string &e : env) {
        envp.push_back(const_cast<char *>(e.c_str()));
    }
    envp.push_back(nullptr);
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        program_fail("pipe2");
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if ((!cwd.empty() && ::chdir(cwd.c_str()) != 0) ||
            ::dup2(stdout_fd >= 0 ? stdout_fd : out[1], 1) < 0 || ::dup2(err[1], 2) < 0) {
            ::_exit(126);
        }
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
    return {pid, out[0], err[0]};
}

program_result program_wait(const program_child &c, double timeout_s) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(timeout_s);
    bool killed = false;
    const auto kill_when_late = [&] {
        if (!killed && clock::now() > deadline) {
            ::kill(c.pid, SIGKILL);
            killed = true;
        }
    };
    program_result r = {-1, 0, "", ""};
    pollfd fds[2] = {{c.out_fd, POLLIN, 0}, {c.err_fd, POLLIN, 0}};
    std::string *text[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, 10) < 0 && errno != EINTR) {
            program_fail("poll");
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                text[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
        kill_when_late();
    }
    int st = 0;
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
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signal = WTERMSIG(st);
    }
    return r;
}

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
        if (i > digits && i + 5 <= result.size() && result[i] == '.' &&
            std::isdigit(static_cast<unsigned char>(result[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(result[i + 2])) && result[i + 3] == 's' &&
            result[i + 4] == '.') {
            result.replace(digits, i + 3 - digits, "#.##");
        }
    }
    return result;
}
