#!/bin/sh
# Whole-process wall time and peak memory of the three programs, from /usr/bin/time -v (the
# Debian package "time"), with each program's own render time. Run from the folder holding
# textures/: bench/whole_process.sh BUILD_DIR [RUNS]
set -eu
build=${1:?usage: bench/whole_process.sh BUILD_DIR [RUNS]}
runs=${2:-5}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%-18s %4s %10s %10s %12s\n' program run wall_s render_s peak_rss_kb
for program in raytrace_mesh raytrace_preview raytrace_final; do
    i=1
    while [ "$i" -le "$runs" ]; do
        /usr/bin/time -v "$build/$program" "$out/picture.png" 2> "$out/log"
        wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$out/log" |
               awk -F: '{ s = 0; for (k = 1; k <= NF; k++) s = s * 60 + $k; print s }')
        render=$(sed -n 's/^INFO: Rendered in \(.*\)s\./\1/p' "$out/log")
        rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$out/log")
        printf '%-18s %4d %10s %10s %12s\n' "$program" "$i" "$wall" "$render" "$rss"
        i=$((i + 1))
    done
done
