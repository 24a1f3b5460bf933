#!/usr/bin/env bash
# Builds the fuzz harnesses in build-fuzz/ (clang, ASan + UBSan, libFuzzer) and runs each for the given
# number of seconds (default 60), up to six at once, starting from the seeds in tests/fuzz/corpus/NAME/.
# The growing corpus is kept in build-fuzz/corpus/NAME/; crashes, leaks and time-outs are written to
# build-fuzz/artifacts/NAME/ and make the exit status non-zero.
#   scripts/fuzz.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/packages.sh"
seconds=${1:-60}
dir=$root/build-fuzz
names=(link transport app parse router settings status)

ensure_packages "${build_packages[@]}" clang libclang-rt-14-dev
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELVAR_SANITIZE=address -DQELVAR_FUZZ=ON
cmake --build "$dir" --target "${names[@]/#/fuzz_}"

run() {
  local name=$1 corpus=$dir/corpus/$1 artifacts=$dir/artifacts/$1
  mkdir -p "$corpus" "$artifacts"
  "$dir/tests/fuzz/fuzz_$name" "$corpus" "$root/tests/fuzz/corpus/$name" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    >"$dir/fuzz_$name.log" 2>&1
}

failed=()
pids=()
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge 6 ]; do wait -n || true; done
  run "$name" &
  pids+=("$!:$name")
done
for entry in "${pids[@]}"; do
  wait "${entry%%:*}" || failed+=("${entry#*:}")
done
for name in "${names[@]}"; do
  echo "$name: $(grep -E '^stat::number_of_executed_units' "$dir/fuzz_$name.log" | awk '{print $2}') runs," \
    "$(ls "$dir/artifacts/$name" | wc -l) artifacts"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]} (see $dir/fuzz_NAME.log and $dir/artifacts/NAME/)" >&2
  exit 1
fi
