#!/usr/bin/env bash
# Whole-process figures of the three programs: wall time from exec to exit (bash's
# EPOCHREALTIME around the run), the program's own "Rendered in" figure, their difference
# (the time outside the render), and the peak memory from one more run under /usr/bin/time -v
# (the Debian package "time"). Each figure is the median of RUNS runs; the runs are repeated
# on all processors and on two (taskset -c 0,1). Then, stage by stage on all processors,
# bench_whole_stages over each program's stamped run (bench_run_<program>) and its start alone
# (bench_startup_<program>), with OTHER_BUILD_DIR's in turn when given (two builds compared
# under the same load). Run from the folder holding textures/:
#   bench/whole_process.sh BUILD_DIR [RUNS] [OTHER_BUILD_DIR]
# The render figure has the message's 10 ms resolution, so the difference carries +-5 ms; the
# stage table's "outside the render" is exact.
set -eu
build=${1:?usage: bench/whole_process.sh BUILD_DIR [RUNS] [OTHER_BUILD_DIR]}
runs=${2:-5}
other=${3:-}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

median() {
    sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf '%-18s %-6s %8s %10s %11s %12s\n' program cores wall_ms render_ms outside_ms peak_rss_kb
for program in raytrace_mesh raytrace_preview raytrace_final; do
    for cores in all 2; do
        if [ "$cores" = all ]; then
            run=()
        else
            run=(taskset -c 0,1)
        fi
        : > "$out/wall"
        : > "$out/render"
        : > "$out/outside"
        for ((i = 0; i < runs; i++)); do
            t0=$EPOCHREALTIME
            "${run[@]}" "$build/$program" "$out/picture.png" 2> "$out/log"
            t1=$EPOCHREALTIME
            render=$(sed -n 's/^INFO: Rendered in \(.*\)s\./\1/p' "$out/log")
            awk -v a="$t0" -v b="$t1" -v r="$render" 'BEGIN {
                printf "%.1f\n", (b - a) * 1000 > "/dev/stderr"
                printf "%.1f\n", (b - a - r) * 1000 }' 2>> "$out/wall" >> "$out/outside"
            awk -v r="$render" 'BEGIN { printf "%.0f\n", r * 1000 }' >> "$out/render"
        done
        "${run[@]}" /usr/bin/time -v "$build/$program" "$out/picture.png" 2> "$out/log"
        rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$out/log")
        printf '%-18s %-6s %8s %10s %11s %12s\n' "$program" "$cores" "$(median < "$out/wall")" \
               "$(median < "$out/render")" "$(median < "$out/outside")" "$rss"
    done
done

stages=()
for program in mesh preview final; do
    stages+=("$program=$build/bench/bench_run_$program")
    if [ -n "$other" ]; then
        stages+=("$program-other=$other/bench/bench_run_$program")
    fi
done
for program in mesh preview final; do
    stages+=("$program-start=$build/bench/bench_startup_$program")
    if [ -n "$other" ]; then
        stages+=("$program-start-other=$other/bench/bench_startup_$program")
    fi
done
"$build/bench/bench_whole_stages" --runs "$((runs * 4 + 1))" "${stages[@]}"
