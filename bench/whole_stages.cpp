// Whole runs of programs, stage by stage. Each program is started RUNS times, the programs in
// turn (so that two builds compared run alternately, under the same load), with one argument,
// a picture path in a fresh folder under /tmp; standard output and standard error go to pipes
// that this program reads as the child writes them. Stamps, all on CLOCK_MONOTONIC:
//
//   start        just before the child is spawned (posix_spawn)
//   grass, map   the arrival of the line "INFO: Loaded texture ..." of each image
//   rendering    the arrival of "INFO: Rendering... "
//   done         the arrival of "done."
//   <name>       the child's own stamps, printed as "stamp <name> <ns>" on its standard
//                output (bench_run_<program>, bench/run_stamped.cpp)
//   exit         wait4 returning the child's end
//
// Per program it prints each stamp's median distance from the one before (the stamps of a run
// in the order of the steps; a line's arrival carries the pipe's wake-up, some microseconds,
// so a short step after it can come out slightly negative), the median
// of the wall time from start to exit, of the time outside the render (wall minus the
// distance from "picture" to "render", where the child stamps them), of the minor page
// faults and of the peak memory. Run from the folder that holds textures/:
//
//   bench_whole_stages [--runs N] [--json FILE] PROGRAM...
//
// With --json, the same medians also go to FILE as JSON, for scripts/plot-performance.
//
// A program given as NAME=PATH is listed as NAME. A run that fails (a non-zero status, or
// different stamps than the program's first run) is reported and ends the measurement.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct whole_program {
    std::string name;
    std::string path;
    std::vector<std::string> order;                   // the stamps of the first run, by time
    std::map<std::string, std::vector<double>> gaps;  // per stamp, ms from the one before
    std::vector<double> wall;
    std::vector<double> outside;
    std::vector<double> faults;
    std::vector<double> peak_kb;
};

long long whole_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double whole_median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The stderr markers, found in the text read so far (a line may come in pieces).
struct whole_marker {
    const char *text;
    const char *name;
};
constexpr whole_marker WHOLE_MARKERS[] = {
    {"INFO: Loaded texture \"textures/grass.png\"", "grass"},
    {"INFO: Loaded texture \"textures/mercator.png\"", "map"},
    {"INFO: Rendering... ", "rendering"},
    {"done.", "done"},
};

// Every stamp a run can have, in the order of the steps.
const std::string WHOLE_ORDER[] = {
    "start",  "main",   "grass", "map",       "scene_build", "accel_attach", "picture", "rendering",
    "render", "encode", "file",  "file_free", "done",        "release",      "exit"};

// One run of p; false (with a message) when it fails.
bool whole_run_once(whole_program *p, const std::string &picture) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        std::perror("pipe");
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    std::vector<char *> argv = {p->path.data(), const_cast<char *>(picture.c_str()), nullptr};

    std::vector<std::pair<long long, std::string>> stamps;
    const long long start = whole_now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, p->path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        std::fprintf(stderr, "%s: cannot start: %s\n", p->path.c_str(), std::strerror(spawned));
        return false;
    }
    stamps.emplace_back(start, "start");

    std::string out_text;
    std::string err_text;
    size_t next_marker = 0;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("poll");
            return false;
        }
        for (pollfd &f : fds) {
            if (f.fd < 0 || f.revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(f.fd, buffer, sizeof buffer);
            const long long now = whole_now();
            if (n <= 0) {
                close(f.fd);
                f.fd = -1;
                open_fds--;
                continue;
            }
            if (&f == &fds[0]) {
                out_text.append(buffer, static_cast<size_t>(n));
                continue;
            }
            err_text.append(buffer, static_cast<size_t>(n));
            for (size_t i = 0; i < std::size(WHOLE_MARKERS); i++) {
                const size_t at = err_text.find(WHOLE_MARKERS[i].text, next_marker);
                if (at != std::string::npos) {
                    stamps.emplace_back(now, WHOLE_MARKERS[i].name);
                    next_marker = std::max(next_marker, at + std::strlen(WHOLE_MARKERS[i].text));
                }
            }
        }
    }
    int status = 0;
    rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("wait4");
        return false;
    }
    const long long end = whole_now();
    stamps.emplace_back(end, "exit");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s: failed (status %d):\n%s", p->path.c_str(), status,
                     err_text.c_str());
        return false;
    }
    // The child's own stamps.
    long long picture_at = -1;
    long long render_at = -1;
    for (size_t at = 0; (at = out_text.find("stamp ", at)) != std::string::npos;) {
        char name[64];
        long long ns = 0;
        if (std::sscanf(out_text.c_str() + at, "stamp %63s %lld", name, &ns) == 2) {
            stamps.emplace_back(ns, name);
            if (std::strcmp(name, "picture") == 0) {
                picture_at = ns;
            } else if (std::strcmp(name, "render") == 0) {
                render_at = ns;
            }
        }
        at += 6;
    }
    // In the order the steps are taken, which the arrival of a line may not keep (its wake-up
    // can come after the child's next stamp); unknown names go last, by time.
    const auto rank = [](const std::string &name) {
        const auto at = std::find(std::begin(WHOLE_ORDER), std::end(WHOLE_ORDER), name);
        return at - std::begin(WHOLE_ORDER);
    };
    std::stable_sort(stamps.begin(), stamps.end(), [&](const auto &a, const auto &b) {
        const auto ra = rank(a.second);
        const auto rb = rank(b.second);
        return ra != rb ? ra < rb : a.first < b.first;
    });
    std::vector<std::string> order;
    for (const auto &s : stamps) {
        order.push_back(s.second);
    }
    if (p->order.empty()) {
        p->order = order;
    } else if (order != p->order) {
        std::fprintf(stderr, "%s: the stamps came in another order than in its first run\n",
                     p->path.c_str());
        return false;
    }
    for (size_t i = 1; i < stamps.size(); i++) {
        p->gaps[stamps[i].second].push_back((stamps[i].first - stamps[i - 1].first) / 1e6);
    }
    const double wall = (end - start) / 1e6;
    p->wall.push_back(wall);
    if (picture_at >= 0 && render_at >= 0) {
        p->outside.push_back(wall - (render_at - picture_at) / 1e6);
    }
    p->faults.push_back(static_cast<double>(usage.ru_minflt));
    p->peak_kb.push_back(static_cast<double>(usage.ru_maxrss));
    return true;
}

// The medians as JSON: per program its stamps in order with each one's median distance from
// the one before, and the wall time, the time outside the render and the peak memory.
bool whole_write_json(const char *path, int runs, std::vector<whole_program> &programs) {
    FILE *f = std::fopen(path, "w");
    if (f == nullptr) {
        std::fprintf(stderr, "%s: cannot write: %s\n", path, std::strerror(errno));
        return false;
    }
    std::fprintf(f, "{\"runs\": %d, \"programs\": [", runs);
    for (size_t k = 0; k < programs.size(); k++) {
        whole_program &p = programs[k];
        std::fprintf(f, "%s\n  {\"name\": \"%s\", \"stamps\": [", k ? "," : "", p.name.c_str());
        for (size_t i = 1; i < p.order.size(); i++) {
            std::fprintf(f, "%s{\"name\": \"%s\", \"ms\": %.3f}", i > 1 ? ", " : "",
                         p.order[i].c_str(), whole_median(p.gaps[p.order[i]]));
        }
        std::fprintf(f, "], \"wall_ms\": %.3f, \"outside_ms\": %.3f, \"peak_kb\": %.0f}",
                     whole_median(p.wall), p.outside.empty() ? -1.0 : whole_median(p.outside),
                     whole_median(p.peak_kb));
    }
    std::fprintf(f, "\n]}\n");
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 21;
    const char *json = nullptr;
    std::vector<whole_program> programs;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
            continue;
        }
        if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
            json = argv[++i];
            continue;
        }
        std::string arg = argv[i];
        const size_t eq = arg.find('=');
        whole_program p;
        p.path = eq == std::string::npos ? arg : arg.substr(eq + 1);
        p.name = eq == std::string::npos ? arg.substr(arg.rfind('/') + 1) : arg.substr(0, eq);
        programs.push_back(p);
    }
    if (programs.empty() || runs < 1) {
        std::fputs("usage: bench_whole_stages [--runs N] [--json FILE] [NAME=]PROGRAM...\n",
                   stderr);
        return 2;
    }
    char folder[] = "/tmp/whole_stages_XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string picture = std::string(folder) + "/picture.png";
    bool ok = true;
    for (int r = 0; r < runs && ok; r++) {
        for (whole_program &p : programs) {
            if (!whole_run_once(&p, picture)) {
                ok = false;
                break;
            }
        }
    }
    std::remove(picture.c_str());
    rmdir(folder);
    if (!ok) {
        return 1;
    }
    std::printf("medians of %d runs, ms from the stamp before\n", runs);
    for (whole_program &p : programs) {
        std::printf("%s:", p.name.c_str());
        for (size_t i = 1; i < p.order.size(); i++) {
            std::printf(" %s %.2f", p.order[i].c_str(), whole_median(p.gaps[p.order[i]]));
        }
        std::printf("\n    wall %.2f", whole_median(p.wall));
        if (!p.outside.empty()) {
            std::printf("  outside the render %.2f", whole_median(p.outside));
        }
        std::printf("  minor faults %.0f  peak %.0f kB\n", whole_median(p.faults),
                    whole_median(p.peak_kb));
    }
    return json == nullptr || whole_write_json(json, runs, programs) ? 0 : 1;
}
