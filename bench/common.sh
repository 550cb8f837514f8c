# Shared by the benchmarks: builds the release binary (or takes the one TOVREL_BENCH_BINARY
# names, such as the bin/tovrel of a release archive) and makes a scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${TOVREL_BENCH_BINARY:-}" ]; then
    tool=$(cd "$(dirname "$TOVREL_BENCH_BINARY")" && pwd)/$(basename "$TOVREL_BENCH_BINARY")
else
    cmake --preset release >/dev/null
    cmake --build --preset release --target tovrel >/dev/null
    tool=$PWD/build/release/tovrel
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tovrel-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Wall-clock nanoseconds (to the microsecond) into the variable named $1: bash 5's
# EPOCHREALTIME, costing no process, so that a time holds only what it times; perl where
# bash is older (macOS's own bash 3.2), since macOS's date has no %N.
clock_into() {
    if [[ -n ${EPOCHREALTIME:-} ]]; then
        printf -v "$1" '%s000' "${EPOCHREALTIME/[.,]/}"
    else
        printf -v "$1" '%s' "$(perl -MTime::HiRes=time -e 'printf "%.0f", time * 1e9')"
    fi
}
# The same on standard output.
now_ns() {
    local now
    clock_into now
    echo "$now"
}
export -f clock_into now_ns
# Median and worst of the numbers on standard input, one a line.
median_and_worst() { sort -n | awk '{ v[NR] = $1 } END { printf "%s %s\n", v[int((NR + 1) / 2)], v[NR] }'; }
