# Sourced by the scripts of the cross-build and the release: where things are, what is
# pinned, and what of the caller's machine may not reach a build. The cache ($TOVREL_CACHE,
# default build/cache) keeps src/files/ (the pinned inputs), src/<component>-<version>/
# (their trees, unpacked anew at every run), zig-cache/ and deps/<target>/ (the
# libraries); each target's outputs are in $TOVREL_CROSS_ROOT/<target>/ (build/cross).
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=$(mkdir -p "${TOVREL_CACHE:-$repo/build/cache}" && cd "${TOVREL_CACHE:-$repo/build/cache}" && pwd)
out=$(mkdir -p "${TOVREL_CROSS_ROOT:-$repo/build/cross}" && cd "${TOVREL_CROSS_ROOT:-$repo/build/cross}" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
version=$(sed -nE 's/^project\(tovrel VERSION ([0-9.]+) .*/\1/p' "$repo/CMakeLists.txt")
say() { echo "$(basename "$0"): $*"; }
check() { echo "$(basename "$0"): check failed: $*" >&2; exit 1; }

# The clock, as the programs read it, and the file system's times must agree: dpkg-source,
# CMake and ninja set times by the one and compare them with the other. A clock faked for
# the programs only (faketime, which leaves the kernel's times alone) is refused here, at
# once, before its LD_PRELOAD goes with the rest of the environment (below); a machine
# whose own clock is ahead, or behind, is not.
probe=$(mktemp "$cache/.clock-XXXXXX")
skew=$(($(date +%s) - $(stat -c %Y "$probe")))
rm -f "$probe"
[ "${skew#-}" -le 120 ] || { echo "$(basename "$0"): the clock says $(date -u '+%F %T'), but a file written now is" \
    "dated $((skew / 86400)) days and $((skew % 86400)) s apart from it (a clock faked for programs only, as faketime fakes it):" \
    "dpkg-source, CMake and ninja would mix the two and go wrong; make the release under the machine's own clock" >&2
    exit 1; }

# A release is made by its scripts, not by the caller's environment: every variable of it
# goes (CC, CFLAGS, CMAKE_*, PKG_CONFIG*, DESTDIR, GZIP, TAR_OPTIONS, npm_config_*,
# LD_PRELOAD and the like) but the release's own, its date, PATH, HOME (whose git config
# says which clones git may trust) and how the machine reaches the registries, which
# fetch only files checked against their pins; npm reads no user's .npmrc either.
for name in $(compgen -e); do
    case $name in
        PATH | HOME | SOURCE_DATE_EPOCH | TOVREL_CACHE | TOVREL_SOURCES | TOVREL_CROSS_ROOT) ;;
        *_proxy | *_PROXY | NODE_EXTRA_CA_CERTS) ;;
        *) unset "$name" 2>/dev/null || true ;;
    esac
done
export TZ=UTC LC_ALL=C.UTF-8 npm_config_userconfig=/dev/null

pins=$(grep -v '^#' "$repo/scripts/pins")
# A component's pinned Debian (or npm) version, and its tree in the cache.
pinned_version() { awk -v name="$1" '$1 == name { print $3; exit }' <<<"$pins"; }
tree() { echo "$cache/src/$1-$(pinned_version "$1")"; }
zig_version=$(pinned_version zig)
export ZIG
ZIG=$(tree zig)/package/zig
export ZIG_GLOBAL_CACHE_DIR=$cache/zig-cache ZIG_LOCAL_CACHE_DIR=$cache/zig-cache

zig_target() {
    case $1 in
        linux-x86_64) echo x86_64-linux-gnu.2.17 ;;
        linux-aarch64) echo aarch64-linux-gnu.2.17 ;;
        macos-arm64) echo aarch64-macos.11.0-none ;;
        macos-x86_64) echo x86_64-macos.11.0-none ;;
        *) check "no such target: $1" ;;
    esac
}
# Neither the cache's nor the clone's path may reach what is built (cmake/zig-wrapper).
export TOVREL_PATH_MAPS="$cache=.
$repo=."
toolchain=(-G Ninja "-DCMAKE_TOOLCHAIN_FILE=$repo/cmake/zig.cmake" -DCMAKE_BUILD_TYPE=Release)
