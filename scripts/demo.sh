#!/usr/bin/env bash
# Runs qelvard in the simulated router with every point enabled and serves a DNP3 master at
# 127.0.0.1:20000 of this machine until Ctrl-C.
#
# The daemon listens on every address of its own network namespace, so it stays in a private one: a
# relay inside it and one on the host's loopback meet at a UNIX socket in the state directory, and
# nothing listens on the host's other interfaces.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/packages.sh"
ensure_packages "${demo_packages[@]}"

build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target qelvard qelvar-sim qelvar-stats qelvar-settings qelvar-probe

state=$(mktemp -d "${TMPDIR:-/tmp}/qelvar-demo.XXXXXX")
# Outstation 10, master 1. Time writes of the master reach the simulated router's fake date and
# hwclock, which record them in the state directory (tools/) and leave this machine's clock alone.
{
  echo MOD_QELVAR_PROTOCOL=0
  echo MOD_QELVAR_PORT=20000
  echo MOD_QELVAR_ADDR=10
  echo MOD_QELVAR_MASTER_ADDR=1
  echo MOD_QELVAR_CONFIRM_TIMEOUT=2
  echo MOD_QELVAR_RESEND_DELAY=5
  echo MOD_QELVAR_RESEND_LIMIT=3
  echo MOD_QELVAR_SBO_TIMEOUT=10
  echo MOD_QELVAR_TIME_SYNC=1
  for i in 0 1 2 3; do echo "MOD_QELVAR_BIN${i}_ENABLED=1"; echo "MOD_QELVAR_BIN${i}_CLASS=1"; done
  for i in 0 1; do
    echo "MOD_QELVAR_BOUT${i}_ENABLED=1"; echo "MOD_QELVAR_BOUT${i}_CLASS=1"; echo "MOD_QELVAR_BOUT${i}_MODIFIABLE=1"
  done
  for i in 0 1 2 3 4; do
    echo "MOD_QELVAR_ANALOG${i}_ENABLED=1"; echo "MOD_QELVAR_ANALOG${i}_CLASS=2"
    echo "MOD_QELVAR_ANALOG${i}_LOW=0"; echo "MOD_QELVAR_ANALOG${i}_HIGH=1000"; echo "MOD_QELVAR_ANALOG${i}_DEADBAND=10"
  done
  for i in 0 1 2 3 4; do
    echo "MOD_QELVAR_COUNTER${i}_ENABLED=1"; echo "MOD_QELVAR_COUNTER${i}_CLASS=3"; echo "MOD_QELVAR_COUNTER${i}_LIMIT=100"
  done
} >"$state/settings"

# A router with all of its hardware (the state files are described in docs/simulator.md).
mkdir -p "$state/gpio" "$state/status" "$state/gnss" "$state/net/wwan0/statistics"
for line in bin0 bin1 bin2 bin3 out0 out1; do echo 0 >"$state/gpio/$line"; done
echo 313 >"$state/gpio/temperature"
echo 24 >"$state/gpio/value18"
echo 0 >"$state/gpio/port0_kind"
echo 0 >"$state/gpio/port1_kind"
echo 'Signal Strength: -71 dBm' >"$state/status/mobile"
echo 'WAN IP Interface: wwan0' >"$state/status/bard"
echo 'Uptime: 0 1 30' >"$state/status/mwan"
echo 'Serial Number: ABCDEFG1234567' >"$state/status/sys"
echo 'Model: QM-9' >"$state/status/module"
printf 'Latitude: 49.5S\nLongitude: 16.25E\n' >"$state/status/geoloc"
printf 'Current Time (UTC): 2020-01-02 03:04:05\nFix Type: 3D\n' >"$state/status/gnss"
echo 1 >"$state/gnss/count"
echo 1000 >"$state/net/wwan0/statistics/rx_bytes"
echo 2000 >"$state/net/wwan0/statistics/tx_bytes"

pids=()
cleanup() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "state of the simulated router kept in $state"
}
trap cleanup INT TERM EXIT

"$build/sim/qelvar-sim" --state "$state" --daemon "$build/qelvard" --net &
sim=$!
pids+=("$sim")
for _ in $(seq 500); do [ -e "$state/sim.pid" ] || ! kill -0 "$sim" 2>/dev/null && break; sleep 0.01; done
[ -e "$state/sim.pid" ] || { echo "the simulated router did not start (see above)" >&2; exit 1; }

"$build/sim/qelvar-sim" --join "$sim" -- /usr/bin/socat UNIX-LISTEN:"$state/master.sock",fork TCP:127.0.0.1:20000 &
pids+=($!)
for _ in $(seq 500); do [ -S "$state/master.sock" ] && break; sleep 0.01; done
socat TCP-LISTEN:20000,bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:"$state/master.sock" &
pids+=($!)

# The moving values: binary input 0 toggles every 3 s and the signal strength drifts between -95 and
# -55 dBm. Each file is replaced through a rename, so the emulators read the old value or the new one.
put() { printf '%s\n' "$2" >"$state/$1.demo" && mv "$state/$1.demo" "$state/$1"; }
(
  input=0 signal=-71 step=2
  while kill -0 "$sim" 2>/dev/null; do
    sleep 3
    input=$((1 - input))
    put gpio/bin0 "$input"
    if [ "$signal" -ge -55 ] || [ "$signal" -le -95 ]; then step=$((-step)); fi
    signal=$((signal + step))
    put status/mobile "Signal Strength: $signal dBm"
  done
) &
pids+=($!)

echo "qelvard runs in the simulated router: DNP3 outstation 10 for master 1 at 127.0.0.1:20000 (TCP)"
# The probe reaches the daemon through the relay; the counters live in the router's own IPC namespace,
# so qelvar-stats runs inside it (joining it takes root: sudo unless the demo runs as root).
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo "
cat <<EOF
commands to try in another terminal:
  $build/tools/qelvar-probe integrity          every point and event, decoded
  $build/tools/qelvar-probe events             the events of classes 1 to 3, confirmed
  $build/tools/qelvar-probe latch 0 on         SELECT and OPERATE of binary output 0
  $build/tools/qelvar-probe time               write this machine's clock to the outstation
  $build/tools/qelvar-settings $state/settings
  ${sudo}$build/sim/qelvar-sim --join $sim -- $build/tools/qelvar-stats --watch 5
EOF
echo "log messages follow (also in $state/syslog); Ctrl-C stops"
tail -n +1 -F "$state/syslog" 2>/dev/null &
pids+=($!)
wait "$sim" || true
