# Sourced by the scripts: what they need of the machine. A script that misses a Debian
# package stops, naming the one apt-get line to run; only what building and testing
# need (need_build_prerequisites: scripts/test, scripts/demo) is installed when missing,
# through apt-get on Debian (with sudo when not root) or Homebrew on macOS, saying what.
install_missing=false

# Runs a command as root: as it is when already root, else through sudo.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

# Installs those of the named Debian packages that are not installed yet.
need_debian_packages() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null | grep -qx installed ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    if ! $install_missing; then
        echo "$(basename "$0"): missing prerequisites, which it does not install; install them with:" >&2
        echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    echo "installing with apt-get: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Installs those of the named Homebrew formulae that are not installed yet.
need_brew_packages() {
    local missing=()
    for formula in "$@"; do
        brew list --formula "$formula" >/dev/null 2>&1 || missing+=("$formula")
    done
    [ ${#missing[@]} -eq 0 ] && return
    echo "installing with brew: ${missing[*]}"
    brew install "${missing[@]}"
}

# What building and testing tovrel needs, on this system.
need_build_prerequisites() {
    install_missing=true
    case "$(uname -s)" in
        Darwin) need_brew_packages cmake ninja pkg-config pcre2 utf8proc tl-expected googletest ;;
        *) need_debian_packages cmake ninja-build g++ pkg-config libpcre2-dev libutf8proc-dev libexpected-dev \
            libgtest-dev strace groff-base ;;
    esac
}

# Puts the LLVM tools (llvm-nm, llvm-strip, llvm-lipo and the like) of the newest LLVM
# the machine has first on PATH, under their plain names; asks for Debian's llvm when it
# has none. Debian 12 has LLVM 14 to 16, Debian 13 17 to 19: any of them serves.
need_llvm_tools() {
    llvm_bin() {
        local bin
        for bin in $(ls -d /usr/lib/llvm-*/bin 2>/dev/null | sort -rV); do
            [ -x "$bin/llvm-lipo" ] && [ -x "$bin/llvm-strip" ] && echo "$bin" && return
        done
    }
    [ -n "$(llvm_bin)" ] || need_debian_packages llvm
    PATH=$(llvm_bin):$PATH
}

# The Debian archive that the machine's own apt sources name (deb822 or one-line form),
# printed; nothing when they name none.
debian_mirror() {
    local mirror
    mirror=$(sed -nE 's/^URIs:[[:space:]]+([^[:space:]]+\/debian)\/?$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
        head -n 1)
    [ -n "$mirror" ] || mirror=$(sed -nE 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+\/debian)\/?[[:space:]].*/\2/p' \
        /etc/apt/sources.list 2>/dev/null | head -n 1)
    echo "$mirror"
}
