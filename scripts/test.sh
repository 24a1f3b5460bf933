#!/usr/bin/env bash
# Builds everything and runs every test; the exit status is ctest's.
#   scripts/test.sh            Release build in build/
#   scripts/test.sh address    ASan + UBSan build in build-asan/
#   scripts/test.sh thread     TSan build in build-tsan/
#   scripts/test.sh armhf      cross build in build-armhf/ (cmake/armhf.cmake): the unit tests under
#   scripts/test.sh arm64      qemu-user, then the system tests of build/ against the ARM daemon
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/packages.sh"

# System tests of the GPIO device and of the serial ports' line control. qemu-user does not forward
# those ioctls (the GPIO device's restricted ioctls of type 'B' and size 0 fail with ENOSYS), so an
# emulated daemon sees failures that a router never gives; they run against the native daemon only.
ioctl_tests=(
  Controls.SelectThenOperateDrivesTheOutputAndLeavesItsEvents
  Controls.DirectOperateNoResponseDrivesTheOutputSilently
  Controls.NonModifiableOutputIsNotDriven
  RouterSerial.HalfDuplexPortStillCarriesTheFrame
  InputEvents.EachEdgeMakesOneEventTimedByItsCycle
  InputEvents.NoEventIsLostOrComesBackOnceConfirmed
  Device.LinesTheIoToolKnowsAreReadAndDrivenThroughTheDeviceAndOthersAreUnsupported
  Routers/Presence.SettingsEnableExactlyThePointsWhoseHardwareExists/FullRouter
  Routers/Presence.SettingsEnableExactlyThePointsWhoseHardwareExists/SomeLinesMissing
  Routers/Presence.SettingsEnableExactlyThePointsWhoseHardwareExists/NoModule
  Routers/Presence.SettingsEnableExactlyThePointsWhoseHardwareExists/NoGnssReceiver
  Routers/Presence.SettingsEnableExactlyThePointsWhoseHardwareExists/GnssByOptGps
)

# Cross-builds everything for $1 (armhf or arm64) and runs its unit tests under qemu-user (statically
# linked); then the native simulator and system tests run the ARM daemon through qemu-user in the
# simulated router, but for the ioctl tests above.
test_arm() {
  local arch=$1 emulator packages
  case $arch in
    armhf) emulator=qemu-arm; packages=("${armhf_packages[@]}") ;;
    arm64) emulator=qemu-aarch64; packages=("${arm64_packages[@]}") ;;
  esac
  # The libraries of the tests and the simulator are the foreign architecture's Debian packages.
  if [ "$(id -u)" -eq 0 ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
  fi
  ensure_packages "${test_packages[@]}" "${packages[@]}"
  cmake -S "$root" -B "$root/build" -G Ninja -DQELVAR_WERROR=ON -DCMAKE_BUILD_TYPE=Release
  cmake --build "$root/build"
  cmake -S "$root" -B "$root/build-$arch" -G Ninja -DQELVAR_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$arch.cmake"
  cmake --build "$root/build-$arch"
  ctest --test-dir "$root/build-$arch" -LE system -j"$(nproc)" --output-on-failure
  local skip
  skip=$(IFS='|'; echo "${ioctl_tests[*]}")
  echo "not run against the $arch daemon (qemu-user does not forward the GPIO and serial ioctls):"
  printf '  %s\n' "${ioctl_tests[@]}"
  QELVAR_DAEMON="$root/build-$arch/qelvard" QELVAR_EMULATOR="$(command -v "$emulator")" \
    ctest --test-dir "$root/build" -L system -E "^(${skip//./\\.})( |\$)" -j"$(nproc)" --output-on-failure
}

case "${1:-}" in
  "") dir=build; opts=(-DCMAKE_BUILD_TYPE=Release) ;;
  address) dir=build-asan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELVAR_SANITIZE=address) ;;
  thread) dir=build-tsan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELVAR_SANITIZE=thread) ;;
  armhf | arm64) test_arm "$1"; exit ;;
  *) echo "usage: $0 [address|thread|armhf|arm64]" >&2; exit 2 ;;
esac

ensure_packages "${test_packages[@]}"
cmake -S "$root" -B "$root/$dir" -G Ninja -DQELVAR_WERROR=ON "${opts[@]}"
cmake --build "$root/$dir"
ctest --test-dir "$root/$dir" -j"$(nproc)" --output-on-failure
