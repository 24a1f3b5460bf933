# Debian packages of the build, the tests and the demo; sourced by the scripts beside it.

# Compiler, build tools, test libraries, the FUSE library of the simulated router, and the tools behind
# the Debian package (dpkg-shlibdeps, file).
build_packages=(cmake ninja-build g++ binutils pkg-config libgtest-dev libgmock-dev libfuse3-dev fuse3
  dpkg-dev file)
# mbed TLS: TLS on the master connection (the daemon builds without it when it is missing).
build_packages+=(libmbedtls-dev)
# dumpcap and tshark decode the system tests' traffic; busybox runs the init script as a router's shell
# does, systemd brings systemd-analyze for the unit, and lintian checks the package.
test_packages=("${build_packages[@]}" tshark busybox systemd lintian)
# clang-format 14 checks the formatting of the tree (scripts/format.sh).
format_packages=(clang-format-14)
# socat bridges the demo's port from the host into the simulated router.
demo_packages=("${build_packages[@]}" socat)
# nft blocks a station inside a test's router; openssl makes the TLS tests' certificates and python3 is
# the master's independent TLS end.
test_packages+=(nftables openssl python3)
# The ARM modes of scripts/test.sh: Debian's cross compilers, qemu-user, and the foreign architecture's
# libraries of the unit tests (multi-arch; the script adds the architecture to dpkg). libc6:ARCH is also
# the loader and C library of the emulated daemon.
armhf_packages=(crossbuild-essential-armhf qemu-user libc6:armhf libgtest-dev:armhf libgmock-dev:armhf
  libmbedtls-dev:armhf)
arm64_packages=(crossbuild-essential-arm64 qemu-user libc6:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  libmbedtls-dev:arm64)

# Installs the packages that are missing when run as root; otherwise names them and fails.
ensure_packages() {
  local missing=() p
  # dpkg-query prints one status per installed architecture of a package: installed is any "installed".
  for p in "$@"; do
    dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "run this script as root (sudo) to install them, or: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
  # tshark asks whether normal users may capture; the answer is no, and it must not be asked.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}
