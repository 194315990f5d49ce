#!/bin/sh
# Builds the fuzzing build and runs each fuzzer for a while from its corpus in the
# repository. New inputs go to a scratch folder (the repository is not touched);
# crash, leak and time-out inputs go to $FUZZ_OUT/findings and fail the run. Inputs
# that merely ran slowly (over 10 s, under the 30 s time-out: on a busy machine that
# is the machine) are kept there as slow-unit-* for a look and do not count.
#   scripts/run-fuzzers.sh BUILD_DIR SECONDS_PER_FUZZER
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-600}
out=${FUZZ_OUT:-$build/fuzz-out}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "run-fuzzers: clang++ not found; run scripts/install-deps.sh" >&2
  exit 1
fi
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQB_FUZZ=ON -DQB_BENCH=OFF
cmake --build "$build" --target qb_dbf_fuzz qb_index_fuzz qb_dispatch_fuzz qb_inflate_fuzz \
  qb_traffic_log_fuzz qb_config_fuzz

rm -rf "$out"
mkdir -p "$out/findings"
status=0
names=""
# name, binary, corpus, extra options
run() {
  name=$1 binary=$2 corpus=$3
  shift 3
  if [ ! -x "$binary" ]; then
    echo "== $name: skipped, $binary is not built"
    return
  fi
  names="$names $name"
  mkdir -p "$out/$name"
  echo "== $name: ${seconds}s from $corpus"
  "$binary" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$out/findings/$name-" "$@" "$out/$name" "$corpus" \
    >"$out/$name.log" 2>&1 || true
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' \
    "$out/$name.log" || true
  grep -E 'cov: [0-9]+' "$out/$name.log" | tail -1 || true
  count=$(find "$out/findings" -type f -name "$name-*" ! -name "*slow-unit-*" | wc -l)
  echo "   $name: $count finding(s)"
}
run dbf "$build"/src/dbf/fuzz/qb_dbf_fuzz src/dbf/fuzz/corpus -max_len=65536
run index "$build"/src/dbf/fuzz/qb_index_fuzz src/dbf/fuzz/index-corpus -max_len=65536 \
  -dict=src/dbf/fuzz/index.dict
run dispatch "$build"/tests/fuzz/qb_dispatch_fuzz tests/fuzz/dispatch-corpus -max_len=8192 \
  -dict=tests/fuzz/dispatch.dict
# Up to 64 KiB of compressed upload: 64 MiB of output at deflate's largest ratio.
run inflate "$build"/tests/fuzz/qb_inflate_fuzz tests/fuzz/inflate-corpus -max_len=65536 \
  -dict=tests/fuzz/inflate.dict
# The filler the input asks for carries lines past the longest line kept.
run traffic_log "$build"/tests/fuzz/qb_traffic_log_fuzz tests/fuzz/traffic-log-corpus \
  -max_len=8192 -dict=tests/fuzz/traffic_log.dict
run config "$build"/tests/fuzz/qb_config_fuzz tests/fuzz/config-corpus -max_len=4096 \
  -dict=tests/fuzz/config.dict

findings=$(find "$out/findings" -type f ! -name "*slow-unit-*" | sort)
if [ -n "$findings" ]; then
  echo "run-fuzzers: findings (add each to its corpus once fixed):" >&2
  for f in $findings; do
    echo "  $f" >&2
  done
  for name in $names; do
    grep -E -A12 '^(==[0-9]+==ERROR|FINDING|SUMMARY|.*runtime error)' "$out/$name.log" | head -40 >&2 || true
  done
  status=1
fi
exit $status
