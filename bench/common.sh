# Shared by the benchmarks: builds the release binary and makes a scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target tovrel >/dev/null
tool=$PWD/build/release/tovrel
work=$(mktemp -d "${TMPDIR:-/tmp}/tovrel-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
now_ns() { date +%s%N; }
# Median and worst of the numbers on standard input, one a line.
median_and_worst() { sort -n | awk '{ v[NR] = $1 } END { printf "%s %s\n", v[int((NR + 1) / 2)], v[NR] }'; }
