#!/usr/bin/env bash
# Scale benchmark: one real agent in a network namespace against the stand-in
# central service with an account of 100, 1000 and 5000 static peers; prints
# one table (first pass, idle passes, device writes, writes of config.json
# and the peer-state file, memory, threads, config.json's size). Builds what it needs in build/rel (RelWithDebInfo, no
# sanitizers) first.
#
#   sudo bench/scale_bench.sh                      # the table
#   sudo bench/scale_bench.sh --peers 1000         # other counts
#   sudo bench/scale_bench.sh --peers 1000 --smaps # also where the agent's
#                                                  # resident memory lies
#   sudo PERF=1 bench/scale_bench.sh --peers 1000  # also perf profiles of the
#                                                  # first and the idle passes
#   sudo SHIPPED=1 bench/scale_bench.sh --peers 1000 --smaps
#                                                  # the agent as shipped:
#                                                  # Release, text order
#
# SHIPPED=1 builds the agent in a second tree, $SHIPPED_BUILD (default
# build/shipped), configured as scripts/package configures its build, and
# runs that agent; the benchmark and the stand-in still come from $BUILD.
#
# Everything runs in namespaces the harness makes (tag "sb<pid>") and
# removes; nothing is routed to the host's network. Not run by CI.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${BUILD:-build/rel}

if [[ $(id -u) -ne 0 ]]; then
  echo "scale_bench: needs root (network namespaces)" >&2
  exit 1
fi
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [[ ! -f $BUILD/build.ninja ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALVENOR_SANITIZE=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$BUILD" --target scale_bench palvenor palvenor-central-sim -j "${JOBS:-3}" >/dev/null

args=()
if [[ -n ${SHIPPED:-} ]]; then
  SHIPPED_BUILD=${SHIPPED_BUILD:-build/shipped}
  if [[ ! -f $SHIPPED_BUILD/build.ninja ]]; then
    cmake -S . -B "$SHIPPED_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
  fi
  cmake --build "$SHIPPED_BUILD" --target palvenor -j "${JOBS:-3}" >/dev/null
  args+=(--palvenor "$SHIPPED_BUILD/cmd/palvenor/palvenor")
fi
if [[ -n ${PERF:-} ]]; then
  if ! command -v perf >/dev/null; then
    apt-get install -y -q linux-perf >/dev/null
  fi
  PERF_DIR=${PERF_DIR:-$(mktemp -d /tmp/scale-bench-perf.XXXXXX)}
  mkdir -p "$PERF_DIR"
  args+=(--perf "$PERF_DIR")
fi

code=0
"$BUILD/bench/scale_bench" "${args[@]}" "$@" || code=$?

if [[ -n ${PERF:-} ]]; then
  shopt -s nullglob
  for data in "$PERF_DIR"/*.data; do
    echo
    echo "== $(basename "$data" .data): top entries (self time)"
    # An empty profile leaves nothing to print: the report step itself must
    # not fail the run for that (awk, unlike grep, succeeds on no lines, and
    # it reads to the end, so nothing upstream dies of a closed pipe).
    report=$(perf report -i "$data" --no-children --stdio --percent-limit 1.5 -g none 2>/dev/null || true)
    report=$(awk '!/^#/ && !/^$/ && n++ < 25' <<<"$report")
    echo "${report:-(no samples)}"
  done
  echo
  echo "profiles kept in $PERF_DIR (perf report -i FILE)"
fi
exit "$code"
