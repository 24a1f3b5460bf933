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
cmake --build "$build" --target qelvard qelvar-sim

state=$(mktemp -d "${TMPDIR:-/tmp}/qelvar-demo.XXXXXX")
# Outstation 10, master 1. Time writes of the master reach the simulated router's fake date and
# hwclock, which record them in the state directory (tools/) and leave this machine's clock alone.
{
  echo MOD_QELVAR_PROTOCOL=0
  echo MOD_QELVAR_PORT=20000
  echo MOD_QELVAR_ADDR=10
  echo MOD_QELVAR_MASTER_ADDR=1
  echo MOD_QELVAR_CONFIRM_TIMEOUT=5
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

# The moving values (a toggling input, a drifting signal strength) come with the device emulators;
# they will be started here, working on the same state directory.

echo "qelvard runs in the simulated router: DNP3 outstation 10 for master 1 at 127.0.0.1:20000 (TCP)"
echo "log messages follow (also in $state/syslog); Ctrl-C stops"
tail -n +1 -F "$state/syslog" 2>/dev/null &
pids+=($!)
wait "$sim" || true
