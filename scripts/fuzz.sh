#!/usr/bin/env bash
# Builds the fuzz harnesses in build-fuzz/ (clang, ASan + UBSan, libFuzzer) and runs each for the given
# number of seconds (default 60), up to six at once, starting from the seeds in tests/fuzz/corpus/NAME/.
# The growing corpus is kept in build-fuzz/corpus/NAME/; crashes, leaks and time-outs are written to
# build-fuzz/artifacts/NAME/ and make the exit status non-zero. With `coverage`, each harness's corpus is
# then replayed by a build with clang's source-based coverage (build-fuzz-cov/) to measure the lines it
# covers in the daemon's sources (per file in build-fuzz/coverage_NAME.txt). A finding worth keeping goes
# into tests/fuzz/corpus/NAME/, where the ordinary unit tests replay it.
#   scripts/fuzz.sh [seconds [coverage]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/packages.sh"
seconds=${1:-60}
with_coverage=${2:-}
dir=$root/build-fuzz
names=(link transport chain request router router_rx lock settings status capture wan gnss io)

ensure_packages "${build_packages[@]}" clang libclang-rt-14-dev
# -O1 with line tables, as the sanitizer builds of scripts/test.sh.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DQELVAR_SANITIZE=address -DQELVAR_FUZZ=ON
cmake --build "$dir" -j 6 --target "${names[@]/#/fuzz_}"

run() {
  local name=$1 corpus=$dir/corpus/$1 artifacts=$dir/artifacts/$1
  mkdir -p "$corpus" "$artifacts"
  nice "$dir/tests/fuzz/fuzz_$name" "$corpus" "$root/tests/fuzz/corpus/$name" -max_total_time="$seconds" \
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
# Line coverage of the daemon's sources: the replay programs, built with clang's source-based coverage
# in build-fuzz-cov/, run each harness's corpus once; per file in build-fuzz/coverage_NAME.txt.
cov=$root/build-fuzz-cov
if [ "$with_coverage" = coverage ]; then
  cmake -S "$root" -B "$cov" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
  cmake --build "$cov" -j 6 --target "${names[@]/#/replay_}" >/dev/null
fi
coverage() {
  [ "$with_coverage" = coverage ] || return 0
  local name=$1 bin=$cov/tests/fuzz/replay_$1
  rm -f "$cov/$name"-*.profraw
  LLVM_PROFILE_FILE="$cov/$name-%p.profraw" "$bin" "$dir/corpus/$name" "$root/tests/fuzz/corpus/$name" \
    >/dev/null 2>&1 || true
  llvm-profdata merge -sparse "$cov/$name"-*.profraw -o "$cov/$name.profdata"
  llvm-cov report "$bin" -instr-profile="$cov/$name.profdata" -ignore-filename-regex='(tests|sim)/' \
    >"$dir/coverage_$name.txt"
  awk '$1 == "TOTAL" { printf "%s of the lines in the daemon files it links, ", $(NF - 3) }' \
    "$dir/coverage_$name.txt"
}

for name in "${names[@]}"; do
  echo "$name: $(grep -E '^stat::number_of_executed_units' "$dir/fuzz_$name.log" | awk '{print $2}') runs," \
    "$(coverage "$name")$(ls "$dir/artifacts/$name" | wc -l) artifacts"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]} (see $dir/fuzz_NAME.log and $dir/artifacts/NAME/)" >&2
  exit 1
fi
