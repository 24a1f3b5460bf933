#!/usr/bin/env bash
# Builds everything and runs every test; the exit status is ctest's.
#   scripts/test.sh            Release build in build/
#   scripts/test.sh address    ASan + UBSan build in build-asan/
#   scripts/test.sh thread     TSan build in build-tsan/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/packages.sh"

case "${1:-}" in
  "") dir=build; opts=(-DCMAKE_BUILD_TYPE=Release) ;;
  address) dir=build-asan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELVAR_SANITIZE=address) ;;
  thread) dir=build-tsan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELVAR_SANITIZE=thread) ;;
  *) echo "usage: $0 [address|thread]" >&2; exit 2 ;;
esac

ensure_packages "${test_packages[@]}"
cmake -S "$root" -B "$root/$dir" -G Ninja -DQELVAR_WERROR=ON "${opts[@]}"
cmake --build "$root/$dir"
ctest --test-dir "$root/$dir" -j"$(nproc)" --output-on-failure
