#!/usr/bin/env bash
# Regenerates the agent's text order list (tools/text-order/palvenor.order):
# the names of the functions the agent runs. Builds other than Debug lay
# these out together at the start of the agent's text and the rest after
# them (see CMakeLists.txt): the kernel maps a program's text 64 kB around
# every page it runs, so code run once or never, spread between the
# functions that run, would stay resident with them.
#
# How the list is made: the scale benchmark (bench/scale_bench.sh: start-up,
# a full first pass and idle passes at 1000 peers) runs the agent under
# valgrind's callgrind, together with a few calls of the local RPC through
# the command line (each also under callgrind). Every function of the
# agent's executable that ran in any of these processes is listed by its
# symbol (mangled) name, the daemon's in falling order of the instructions
# they ran, then the command lines' not listed yet. This is done for the
# benchmark's build (build/rel: RelWithDebInfo) and for the shipped one
# (Release, as scripts/package builds it, in build/shipped: it inlines and
# clones other functions); the list holds the first's names, then the
# second's not yet listed. Names a build does not have are
# harmless: the linker skips them.
#
#   sudo tools/text-order/regenerate.sh              # rewrites the list
#   sudo tools/text-order/regenerate.sh --rel-only   # the benchmark's build only
#   sudo tools/text-order/regenerate.sh --out FILE   # writes FILE instead
#
# Profile builds linked without the list, or with the list they are to
# replace (the order does not change the names). PEERS (default 1000) sets
# the account's size, KEEP_TRACES=1 keeps callgrind's files, BUILD and
# SHIPPED_BUILD name the two trees as for scale_bench.sh. Needs root (the
# benchmark's network namespaces) and valgrind (installed when missing, as
# perf is by scale_bench.sh). Takes about three minutes per build, plus the
# builds.
set -euo pipefail
cd "$(dirname "$0")/../.."

out=tools/text-order/palvenor.order
shipped=1
while (($#)); do
  case "$1" in
    --out) out=${2:?--out needs a value}; shift 2 ;;
    --rel-only) shipped=0; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "regenerate: unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [[ $(id -u) -ne 0 ]]; then
  echo "regenerate: needs root (the scale benchmark's network namespaces)" >&2
  exit 1
fi
command -v valgrind >/dev/null || apt-get install -y -q valgrind >/dev/null
export BUILD=${BUILD:-build/rel} SHIPPED_BUILD=${SHIPPED_BUILD:-build/shipped}

# Not under /tmp: the benchmark's boxes mount a /tmp of their own.
mkdir -p build
traces=$(mktemp -d "$PWD/build/text-order.XXXXXX")
if [[ -z ${KEEP_TRACES:-} ]]; then
  trap 'rm -rf "$traces"' EXIT
else
  echo "regenerate: callgrind's files kept in $traces" >&2
fi
chmod 0755 "$traces"

# profile NAME TREE [VAR=VALUE...]: runs the benchmark with TREE's agent
# under callgrind (the profiles go to $traces/NAME) and prints the names of
# the agent's functions that ran.
profile() {
  local name=$1 tree=$2
  shift 2
  local dir=$traces/$name agent=$PWD/$tree/cmd/palvenor/palvenor
  mkdir -p "$dir"
  # The benchmark starts "the agent" by this wrapper: the program under
  # callgrind, one output file per process.
  cat >"$dir/palvenor" <<WRAP
#!/bin/sh
exec valgrind -q --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \\
  --callgrind-out-file='$dir/callgrind.%p' '$agent' "\$@"
WRAP
  chmod 0755 "$dir/palvenor"
  # The wrapper's --palvenor comes last: it wins over SHIPPED's.
  env "$@" bash bench/scale_bench.sh --peers "${PEERS:-1000}" --idle-passes 2 \
    --cli status --cli id --cli versions --cli alerts --cli about --cli wg --palvenor "$dir/palvenor" >&2
  local exe f
  exe=$(realpath "$agent")
  shopt -s nullglob
  local files=("$dir"/callgrind.*)
  ((${#files[@]})) || { echo "regenerate: callgrind wrote no profile of $agent" >&2; return 1; }
  # The largest profile is the daemon's.
  mapfile -t files < <(ls -S "${files[@]}")
  for f in "${files[@]}"; do
    # Each function's own instruction count: the cost lines ("line count")
    # under its fn= line while the current object (ob=) is the agent's; the
    # line after a calls= line is the cost of that call, not the function's.
    awk -v exe="$exe" '
      /^ob=/ { ours = (substr($0, 4) == exe); next }
      /^fn=/ { fn = ours ? substr($0, 4) : ""; next }
      /^calls=/ { skip = 1; next }
      /^[a-z]+=/ { next }
      /^[0-9+*-]/ {
        if (skip) { skip = 0; next }
        if (fn != "") cost[fn] += $2
        next
      }
      END { for (f in cost) printf "%d %s\n", cost[f], f }' "$f" | sort -k1,1nr -k2 | awk '{print $2}'
  done
}

names=$traces/names
profile rel "$BUILD" >"$names"
if ((shipped)); then
  profile shipped "$SHIPPED_BUILD" SHIPPED=1 >>"$names"
fi

tmp=$(mktemp "$out.XXXXXX")
{
  echo "# The functions the agent runs (start-up, a full pass and idle passes at ${PEERS:-1000}"
  echo "# peers, the local RPC), by symbol name: the linker lays them out first."
  echo "# Made by tools/text-order/regenerate.sh; do not edit by hand."
  awk '!seen[$0]++' "$names"
} >"$tmp"
mv "$tmp" "$out"
echo "regenerate: $(grep -vc '^#' "$out") functions in $out" >&2
