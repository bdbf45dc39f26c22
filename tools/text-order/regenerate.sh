#!/usr/bin/env bash
# Regenerates the agent's text order list (tools/text-order/palvenor.order):
# the names of the functions the agent runs. The shipped build lays these
# out together at the start of its text and the rest after them (see
# CMakeLists.txt): the kernel maps a program's text 64 kB around every page
# it runs, so code run once or never, spread between the functions that
# run, would stay resident with them.
#
# How the list is made: the scale benchmark (bench/scale_bench.sh: start-up,
# a full first pass and idle passes at 1000 peers) runs the agent of a build
# tree under valgrind's callgrind, together with a few calls of the local
# RPC through the command line (each also under callgrind). Every function
# of the agent's executable that ran in any of these processes is listed by
# its symbol (mangled) name, the daemon's in falling order of the
# instructions they ran, then the command lines' not listed yet. Names a
# later build no longer has are harmless: the linker skips them.
#
#   sudo tools/text-order/regenerate.sh                  # rewrites the list
#   sudo tools/text-order/regenerate.sh --build DIR      # profiles DIR's agent
#   sudo tools/text-order/regenerate.sh --out FILE       # writes FILE instead
#
# --build defaults to build/rel (the benchmark's RelWithDebInfo tree, which
# scale_bench.sh makes); profile a tree linked without the order list, or
# with the list it is to replace. PEERS (default 1000) sets the account's
# size, KEEP_TRACES=1 keeps callgrind's files. Needs root (the benchmark's
# network namespaces) and valgrind (installed when missing, as perf is by
# scale_bench.sh). Takes a few minutes.
set -euo pipefail
cd "$(dirname "$0")/../.."

out=tools/text-order/palvenor.order
build=build/rel
while (($#)); do
  case "$1" in
    --out) out=${2:?--out needs a value}; shift 2 ;;
    --build) build=${2:?--build needs a value}; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "regenerate: unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [[ $(id -u) -ne 0 ]]; then
  echo "regenerate: needs root (the scale benchmark's network namespaces)" >&2
  exit 1
fi
command -v valgrind >/dev/null || apt-get install -y -q valgrind >/dev/null

# scale_bench.sh builds build/rel's agent itself; another tree must hold one.
if [[ $build != build/rel ]]; then
  cmake --build "$build" --target palvenor >/dev/null
fi

# Not under /tmp: the benchmark's boxes mount a /tmp of their own.
mkdir -p build
traces=$(mktemp -d "$PWD/build/text-order.XXXXXX")
if [[ -z ${KEEP_TRACES:-} ]]; then
  trap 'rm -rf "$traces"' EXIT
else
  echo "regenerate: callgrind's files kept in $traces" >&2
fi
chmod 0755 "$traces"
# The benchmark starts "the agent" by this wrapper: the same program under
# callgrind, one output file per process.
agent=$PWD/$build/cmd/palvenor/palvenor
cat >"$traces/palvenor" <<WRAP
#!/bin/sh
exec valgrind -q --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \\
  --callgrind-out-file='$traces/callgrind.%p' '$agent' "\$@"
WRAP
chmod 0755 "$traces/palvenor"
BUILD=build/rel bash bench/scale_bench.sh --peers "${PEERS:-1000}" --idle-passes 2 --palvenor "$traces/palvenor" \
  --cli status --cli id --cli versions --cli alerts --cli about --cli wg >&2
exe=$(realpath "$agent")

shopt -s nullglob
files=("$traces"/callgrind.*)
((${#files[@]})) || { echo "regenerate: callgrind wrote no profile" >&2; exit 1; }
# The largest profile is the daemon's.
mapfile -t files < <(ls -S "${files[@]}")

tmp=$(mktemp "$out.XXXXXX")
{
  echo "# The functions the agent runs (start-up, a full pass and idle passes at ${PEERS:-1000}"
  echo "# peers, the local RPC), by symbol name: the linker lays them out first."
  echo "# Made by tools/text-order/regenerate.sh; do not edit by hand."
  for f in "${files[@]}"; do
    # Each function's own instruction count: the cost lines ("position
    # count", or "+n count" / "-n count" / "* count" relative forms) under
    # its fn= line, while the current object (ob=) is the agent's.
    awk -v exe="$exe" '
      /^ob=/ { ours = (substr($0, 4) == exe); next }
      /^fn=/ { fn = ours ? substr($0, 4) : ""; next }
      /^(cob|cfi|cfl|cfn|calls)=/ { if ($0 ~ /^calls=/) skip = 1; next }
      /^[0-9+*-]/ {
        if (skip) { skip = 0; next }  # the line after calls= is the call cost, not the function own
        if (fn != "") cost[fn] += $2
        next
      }
      END { for (f in cost) printf "%d %s\n", cost[f], f }' "$f" | sort -k1,1nr -k2 | awk '{print $2}'
  done | awk '!seen[$0]++'
} >"$tmp"
mv "$tmp" "$out"
echo "regenerate: $(grep -vc '^#' "$out") functions in $out" >&2
