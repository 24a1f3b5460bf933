#!/usr/bin/env bash
# Builds everything and runs every test; the exit status is ctest's.
#   scripts/test.sh            Release build in build/
#   scripts/test.sh address    ASan + UBSan build in build-asan/: its unit tests, then the system
#   scripts/test.sh thread     TSan build in build-tsan/          tests of build/ against its daemon
#   scripts/test.sh armhf      cross build in build-armhf/ (cmake/armhf.cmake): the unit tests under
#   scripts/test.sh arm64      qemu-user, then the system tests of build/ against the ARM daemon
# The system tests drive the daemon from outside, so one build of them (the native Release build, made
# first where it is missing) runs every kind of daemon.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/packages.sh"

# System tests that do not run against an emulated daemon, only against the native one.
# The GPIO device and the serial ports' line control: qemu-user does not forward their ioctls (the GPIO
# device's restricted ioctls of type 'B' and size 0 fail with ENOSYS), so the daemon would see failures
# that a router never gives.
ioctl_tests=(
  Controls.SelectThenOperateDrivesTheOutputAndLeavesItsEvents
  Controls.DirectOperateNoResponseDrivesTheOutputSilently
  RouterSerial.HalfDuplexPortStillCarriesTheFrame
  InputEvents.EachEdgeMakesOneEventTimedByItsCycle
  InputEvents.NoEventIsLostOrComesBackOnceConfirmed
  Device.LinesTheIoToolKnowsAreReadAndDrivenThroughTheDeviceAndOthersAreUnsupported
  Routers/Presence.SettingsEnableExactlyThePointsWhoseHardwareExists/FullRouter
  Routers/Presence.SettingsEnableExactlyThePointsWhoseHardwareExists/SomeLinesMissing
  Routers/Presence.SettingsEnableExactlyThePointsWhoseHardwareExists/NoModule
  Routers/Presence.SettingsEnableExactlyThePointsWhoseHardwareExists/NoGnssReceiver
  Routers/Presence.SettingsEnableExactlyThePointsWhoseHardwareExists/GnssByOptGps
  Routers/Presence.SettingsEnableExactlyThePointsWhoseHardwareExists/ReadingsOfZero
  RelativeTimeEvents.ReadOfG2v3CarriesTheCommonTimeFirst
  Controls.WriteOfAnOutputSetsTheStateWritten
  Controls.ConfirmOfAnUnsolicitedResponseKeepsTheSelection
  Controls.RepeatedDirectOperateIsExecutedOnce
  Controls.FailedDriveIsAHardwareError
  Profile.ObjectRows
  Transports/Probe.IntegrityPrintsEveryPointDecoded/Tcp
  Transports/Probe.IntegrityPrintsEveryPointDecoded/Udp
  Transports/Probe.LatchOperatesTheOutput/Tcp
  Transports/Probe.LatchOperatesTheOutput/Udp
  BadInputMaster.NeverConfirmingLeavesTheEventsOfferedAndThePollsAnswered
  Fault.GpioDeviceThatFailsAndComesBackIsReadAgain
  Fault.MasterThatStopsReadingIsReplacedAndTheEventsAreStillThere
  Procedures/Conformance.Procedure/select_then_operate
  Procedures/Conformance.Procedure/confirm_between_select_and_operate
  Restart.NullUnsolicitedResponseThenEventsOnceConfirmed
  StandardMaster.FullBufferOfAPointInNoClassAsksForOneIntegrityPoll
  Shipped/ShippedSettings.EachEventOnceAndNoPollLoop/defaults
  Shipped/ShippedSettings.EachEventOnceAndNoPollLoop/example
  Tls.MasterWithItsCertificateIsPolledOperatesAndGetsUnsolicitedResponses
  Tls.DialledMasterIsServedOverTls
)
# The simulator moves the daemon's wall clock with a preloaded library of the host's architecture,
# which an emulated daemon cannot load.
clock_tests=(
  Fault.WallClockJumpsLeaveTheSelectTimeAlone
  Fault.WallClockJumpsLeaveTheConfirmationWaitAlone
)
# The init script and the systemd unit start the daemon by its path: an ARM program runs that way only
# where binfmt_misc hands it to qemu-user, and the tests leave the host's kernel as it is.
service_tests=(
  SystemdUnit.StartCommandsRestartOverAKilledRunsFifos
  SystemdUnit.StartsAndServesUnderItsRestrictions
  Service/InitScript.StartsStatusRestartsAfterAKillAndStops/plain_sh
  Service/InitScript.StartsStatusRestartsAfterAKillAndStops/busybox_start_stop_daemon
  Service/InitScript.StartsStatusRestartsAfterAKillAndStops/dpkg_start_stop_daemon
  Service/InitScript.RestartGivesANewDaemon/plain_sh
  Service/InitScript.RestartGivesANewDaemon/busybox_start_stop_daemon
  Service/InitScript.RestartGivesANewDaemon/dpkg_start_stop_daemon
  Service/InitScript.TryRestartRestartsOnlyARunningDaemon/plain_sh
  Service/InitScript.TryRestartRestartsOnlyARunningDaemon/busybox_start_stop_daemon
  Service/InitScript.TryRestartRestartsOnlyARunningDaemon/dpkg_start_stop_daemon
  Service/InitScript.PackageUpgradeRestartsAndRemovalStopsTheDaemon/plain_sh
  Service/InitScript.PackageUpgradeRestartsAndRemovalStopsTheDaemon/busybox_start_stop_daemon
  Service/InitScript.PackageUpgradeRestartsAndRemovalStopsTheDaemon/dpkg_start_stop_daemon
  Service/InitScriptRefusedSettings.StartFails/plain_sh
  Service/InitScriptRefusedSettings.StartFails/busybox_start_stop_daemon
  Service/InitScriptRefusedSettings.StartFails/dpkg_start_stop_daemon
  Tools.StatsTellsAStaleBlockAndRemovesIt
  Startup.ByHandOnATerminalSaysWhyItStops
)

# The native Release build with the simulator and the system tests.
native_build() {
  cmake -S "$root" -B "$root/build" -G Ninja -DQELVAR_WERROR=ON -DCMAKE_BUILD_TYPE=Release
  cmake --build "$root/build"
}

# The system tests of build/ against the daemon $1, started through the command $2 (may be empty), but
# for the tests named in $3 (separated by |, may be empty).
system_tests_against() {
  local daemon=$1 emulator=$2 skip=$3 exclude=()
  [ -z "$skip" ] || exclude=(-E "^(${skip//./\\.})( |\$)")
  QELVAR_DAEMON="$daemon" QELVAR_EMULATOR="$emulator" \
    ctest --test-dir "$root/build" -L system "${exclude[@]}" -j"$(nproc)" --output-on-failure
}

# Cross-builds the daemon, the tools and the unit tests for $1 (armhf or arm64) and runs the unit tests
# under qemu-user (statically linked); then the native simulator and system tests run the ARM daemon
# through qemu-user in the simulated router, but for the tests above.
test_arm() {
  local arch=$1 emulator packages machine
  case $arch in
    armhf) emulator=qemu-arm; machine="ARM, EABI5"; packages=("${armhf_packages[@]}") ;;
    arm64) emulator=qemu-aarch64; machine="ARM aarch64"; packages=("${arm64_packages[@]}") ;;
  esac
  # The libraries of the tests and the simulator are the foreign architecture's Debian packages.
  if [ "$(id -u)" -eq 0 ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
  fi
  ensure_packages "${test_packages[@]}" "${packages[@]}"
  native_build
  cmake -S "$root" -B "$root/build-$arch" -G Ninja -DQELVAR_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$arch.cmake"
  cmake --build "$root/build-$arch"
  ctest --test-dir "$root/build-$arch" -LE system -j"$(nproc)" --output-on-failure
  # Where the build makes packages: the Debian package is the target's, with the target's daemon.
  if [ -f "$root/build-$arch/CPackConfig.cmake" ]; then
    (cd "$root/build-$arch" && cpack -G DEB >/dev/null)
    local deb
    deb=$(ls -t "$root/build-$arch"/qelvard_*_"$arch".deb | head -n 1)
    dpkg-deb --info "$deb" | grep -x " Architecture: $arch"
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./opt/qelvar/bin/qelvard | file - | grep -F "$machine"
  fi
  local skip
  skip=$(IFS='|'; echo "${ioctl_tests[*]}|${service_tests[*]}|${clock_tests[*]}")
  echo "not run against the $arch daemon, as qemu-user does not forward the GPIO and serial ioctls:"
  printf '  %s\n' "${ioctl_tests[@]}"
  echo "nor, as they start the daemon by its path, which needs binfmt_misc:"
  printf '  %s\n' "${service_tests[@]}"
  echo "nor, as they move its wall clock with a library of the host's architecture:"
  printf '  %s\n' "${clock_tests[@]}"
  system_tests_against "$root/build-$arch/qelvard" "$(command -v "$emulator")" "$skip"
}

# Builds the daemon, the tools and the unit tests with sanitizer $1 in $2 and runs the unit tests; then
# the system tests of build/ run that daemon.
test_sanitized() {
  local sanitizer=$1 dir=$2
  ensure_packages "${test_packages[@]}"
  native_build
  # -O1 with line tables: the sanitizers' reports name function, file and line, and the build takes a
  # third of the time of -O2 with full debug information.
  cmake -S "$root" -B "$root/$dir" -G Ninja -DQELVAR_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DQELVAR_SANITIZE="$sanitizer" -DQELVAR_SYSTEM_TESTS=OFF
  cmake --build "$root/$dir"
  ctest --test-dir "$root/$dir" -j"$(nproc)" --output-on-failure
  system_tests_against "$root/$dir/qelvard" "" ""
}

case "${1:-}" in
  "") ;;
  address) test_sanitized address build-asan; exit ;;
  thread) test_sanitized thread build-tsan; exit ;;
  armhf | arm64) test_arm "$1"; exit ;;
  *) echo "usage: $0 [address|thread|armhf|arm64]" >&2; exit 2 ;;
esac

ensure_packages "${test_packages[@]}"
native_build
ctest --test-dir "$root/build" -j"$(nproc)" --output-on-failure
