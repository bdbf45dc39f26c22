#!/usr/bin/env bash
# Tunnel benchmark: two network namespaces joined by a veth pair, wireguard-go
# on both sides, iperf3 (TCP and UDP) and ping through the tunnel; run without
# the connection proxy, through a bare relay in its place (one epoll thread
# that moves datagrams between the same sockets, with no proxy logic: the
# floor of any relay on this machine), then with the proxy (plain and
# cloaked), printing each figure and its ratio to the run without the proxy,
# and each proxy's round trip over the bare relay's.
#
# Needs root, wireguard-go, wg, iperf3 and ping (scripts/setup), and the
# proxy_standalone program from a RelWithDebInfo build:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
#   cmake --build build/rel --target proxy_standalone bare_relay_standalone
#   sudo bench/tunnel_bench.sh      # DURATION=10 ROUNDS=5 for steadier figures
# IPERF=0 skips the iperf3 runs and measures only the round trip (quicker,
# so more rounds fit: IPERF=0 ROUNDS=10).
# To compare two builds of the proxy under the same conditions, name the
# other one in PROXY_BIN2: its runs ("plain2", "cloaked2") take turns with
# the others in every round. Without the bare relay's program
# (RELAY_BIN) its runs are left out.
#
# Everything runs inside two namespaces this script makes and removes; the
# outer addresses come from 198.51.100.0/24 and nothing is routed to the
# host's own network. Not run by CI.
set -euo pipefail

cd "$(dirname "$0")/.."
PROXY_BIN=${PROXY_BIN:-build/rel/bench/proxy_standalone}
PROXY_BIN2=${PROXY_BIN2:-}
RELAY_BIN=${RELAY_BIN:-build/rel/bench/bare_relay_standalone}
DURATION=${DURATION:-5}
PINGS=${PINGS:-300}
IPERF=${IPERF:-1}
ROUNDS=${ROUNDS:-3}

if [[ $(id -u) -ne 0 ]]; then
  echo "tunnel_bench: needs root (network namespaces)" >&2
  exit 1
fi
for tool in wireguard-go wg iperf3 ping ip python3; do
  command -v "$tool" >/dev/null || { echo "tunnel_bench: $tool not found (run scripts/setup)" >&2; exit 1; }
done
[[ -x $PROXY_BIN ]] || { echo "tunnel_bench: $PROXY_BIN not built" >&2; exit 1; }
[[ -z $PROXY_BIN2 || -x $PROXY_BIN2 ]] || { echo "tunnel_bench: $PROXY_BIN2 not found" >&2; exit 1; }

tag=$$
NS1=pvbench-a-$tag
NS2=pvbench-b-$tag
VETH1=pvba$tag
VETH2=pvbb$tag
WG1=pvwa$tag
WG2=pvwb$tag
WORK=$(mktemp -d)
pids=()
proxy_pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  ip netns del "$NS1" 2>/dev/null || true
  ip netns del "$NS2" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap "exit 130" INT TERM  # through the EXIT trap: cleanup, then stop

in1() { ip netns exec "$NS1" "$@"; }
in2() { ip netns exec "$NS2" "$@"; }

ip netns add "$NS1"
ip netns add "$NS2"
ip link add "$VETH1" type veth peer name "$VETH2"
ip link set "$VETH1" netns "$NS1"
ip link set "$VETH2" netns "$NS2"
in1 ip addr add 198.51.100.1/24 dev "$VETH1"
in2 ip addr add 198.51.100.2/24 dev "$VETH2"
for ns in "$NS1" "$NS2"; do
  ip netns exec "$ns" ip link set lo up
done
in1 ip link set "$VETH1" up
in2 ip link set "$VETH2" up

key1=$(wg genkey); pub1=$(echo "$key1" | wg pubkey)
key2=$(wg genkey); pub2=$(echo "$key2" | wg pubkey)
echo "$key1" >"$WORK/key1"; echo "$key2" >"$WORK/key2"

# start_side <ns> <wg if> <key file> <tunnel addr> <peer pub> <peer tunnel addr> <peer outer addr> <mode>
start_side() {
  local ns=$1 dev=$2 keyf=$3 addr=$4 peer=$5 peer_addr=$6 peer_outer=$7 mode=$8
  WG_PROCESS_FOREGROUND=1 ip netns exec "$ns" wireguard-go "$dev" >"$WORK/$dev.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do ip netns exec "$ns" ip link show "$dev" >/dev/null 2>&1 && break; sleep 0.1; done
  ip netns exec "$ns" ip addr add "$addr/24" dev "$dev"
  ip netns exec "$ns" ip link set "$dev" up
  local endpoint listen
  if [[ $mode == none ]]; then
    listen=51820
    endpoint="$peer_outer:51820"
  elif [[ $mode == relay ]]; then
    listen=51821
    local out="$WORK/$dev.relay"
    ip netns exec "$ns" "$RELAY_BIN" 51820 51821 "$peer_outer:51820" >"$out" 2>"$WORK/$dev.relay.log" &
    pids+=($!)
    proxy_pids+=($!)
    for _ in $(seq 50); do grep -q loopback-port "$out" 2>/dev/null && break; sleep 0.1; done
    endpoint="127.0.0.128:$(awk '/loopback-port/ {print $2}' "$out")"
  else
    listen=51821
    local out="$WORK/$dev.proxy" bin=$PROXY_BIN
    if [[ $mode == *2 ]]; then
      bin=$PROXY_BIN2
      mode=${mode%2}
    fi
    ip netns exec "$ns" "$bin" 51820 51821 "$peer_outer:51820" "$mode" >"$out" 2>"$WORK/$dev.proxy.log" &
    pids+=($!)
    proxy_pids+=($!)
    for _ in $(seq 50); do grep -q loopback-port "$out" 2>/dev/null && break; sleep 0.1; done
    endpoint="127.0.0.128:$(awk '/loopback-port/ {print $2}' "$out")"
  fi
  ip netns exec "$ns" wg set "$dev" listen-port "$listen" private-key "$keyf" \
    peer "$peer" endpoint "$endpoint" allowed-ips "$peer_addr/32" persistent-keepalive 25
}

stop_sides() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  proxy_pids=()
  sleep 0.3
}

# CPU time of both proxies so far, in clock ticks.
proxy_ticks() {
  local t=0 pid f
  for pid in "${proxy_pids[@]}"; do
    read -ra f <"/proc/$pid/stat" || continue
    t=$((t + f[13] + f[14]))
  done
  echo "$t"
}

# Datagrams the kernel dropped for a full receive buffer in a namespace so
# far (every socket of it: WireGuard's, the proxy's, iperf3's).
rcvbuf_drops() { ip netns exec "$1" nstat -asz UdpRcvbufErrors 2>/dev/null | awk '$1 == "UdpRcvbufErrors" {v = $2} END {print v + 0}'; }

# The same drops by socket, from the sockets still open in a namespace:
# prints "wireguard public entries" (socket_drops <ns> <mode>: WireGuard
# listens on 51820 without the proxy, else on 51821 behind the proxy's
# public port 51820; the proxy's entry sockets are on 127.0.0.128). What the
# namespace dropped beyond these was dropped at sockets already closed
# (iperf3's test sockets).
socket_drops() {
  ip netns exec "$1" ss -uamn 2>/dev/null | python3 -c '
import re, sys
wg = pub = ent = 0
wg_port, pub_port = (":51820", None) if sys.argv[1] == "none" else (":51821", ":51820")
lines = sys.stdin.read().split("\n")
for i, line in enumerate(lines):
    f = line.split()
    if len(f) < 5 or f[0] != "UNCONN":
        continue
    m = re.search(r"skmem:\(.*?,d(\d+)\)", line + (lines[i + 1] if i + 1 < len(lines) else ""))
    d = int(m.group(1)) if m else 0
    local = f[3]
    if local.endswith(wg_port):
        wg += d
    elif pub_port and local.endswith(pub_port):
        pub += d
    elif local.startswith("127.0.0.128:"):
        ent += d
print(wg, pub, ent)' "$2"
}

json() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print($2)" "$1"; }

# run_mode <none|plain|cloaked>: prints "tcp_bps udp_bps udp_loss median_rtt_us drops_a drops_b
# proxy_cpu wg_a pub_a ent_a wg_b pub_b ent_b" (proxy_cpu: the two proxies'
# CPU time during the timed pings, as a share of one core; then each side's
# drops by socket, socket_drops)
run_mode() {
  local mode=$1
  local drops1 drops2
  drops1=$(rcvbuf_drops "$NS1"); drops2=$(rcvbuf_drops "$NS2")
  start_side "$NS1" "$WG1" "$WORK/key1" 10.99.0.1 "$pub2" 10.99.0.2 198.51.100.2 "$mode"
  start_side "$NS2" "$WG2" "$WORK/key2" 10.99.0.2 "$pub1" 10.99.0.1 198.51.100.1 "$mode"
  local ok=0
  for _ in $(seq 50); do
    if in1 ping -c 1 -W 1 10.99.0.2 >/dev/null 2>&1; then ok=1; break; fi
  done
  if [[ $ok != 1 ]]; then
    echo "tunnel_bench: no handshake in mode $mode" >&2
    stop_sides
    return 1
  fi
  local tcp=nan udp=nan loss=nan rtt
  if [[ $IPERF != 0 ]]; then
    in2 iperf3 -s -D --pidfile "$WORK/iperf.pid" >/dev/null
    sleep 0.3
    in1 iperf3 -c 10.99.0.2 -t "$DURATION" -J >"$WORK/tcp.json"
    in1 iperf3 -c 10.99.0.2 -u -b 0 -l 1300 -t "$DURATION" -J >"$WORK/udp.json"
    kill "$(cat "$WORK/iperf.pid")" 2>/dev/null || true
    tcp=$(json "$WORK/tcp.json" "d['end']['sum_received']['bits_per_second']")
    udp=$(json "$WORK/udp.json" "d['end'].get('sum_received', d['end']['sum'])['bits_per_second']")
    loss=$(json "$WORK/udp.json" "d['end']['sum'].get('lost_percent', 0)")
  fi
  in1 ping -c "$PINGS" -i 0.01 -q 10.99.0.2 >/dev/null 2>&1 || true  # warm
  local ticks0 t0 cpu
  ticks0=$(proxy_ticks); t0=$(date +%s.%N)
  in1 ping -c "$PINGS" -i 0.01 10.99.0.2 >"$WORK/ping.txt" 2>&1 || true
  cpu=$(python3 -c "import time; print(($(proxy_ticks) - $ticks0) / $(getconf CLK_TCK) / (time.time() - $t0))")
  rtt=$(python3 -c "
import re,statistics,sys
t=[float(m) for m in re.findall(r'time=([0-9.]+) ms', open(sys.argv[1]).read())]
print(statistics.median(t)*1000 if t else float('nan'))" "$WORK/ping.txt")
  drops1=$(( $(rcvbuf_drops "$NS1") - drops1 )); drops2=$(( $(rcvbuf_drops "$NS2") - drops2 ))
  local by_socket
  by_socket="$(socket_drops "$NS1" "${mode%2}") $(socket_drops "$NS2" "${mode%2}")"
  stop_sides
  echo "$tcp $udp $loss $rtt $drops1 $drops2 $cpu $by_socket"
}

printf "tunnel benchmark: wireguard-go both sides, %ss per iperf3 run, %s pings, %s rounds\n" \
  "$DURATION" "$PINGS" "$ROUNDS"
# The modes take turns in every round, so that a busy host affects them
# alike; the medians over the rounds are compared.
results=$WORK/results
: >"$results"
modes="none plain cloaked"
if [[ -x $RELAY_BIN ]]; then
  modes="none relay plain cloaked"
else
  echo "tunnel_bench: $RELAY_BIN not built, no bare relay runs" >&2
fi
[[ -n $PROXY_BIN2 ]] && modes="$modes plain2 cloaked2"
for round in $(seq "$ROUNDS"); do
  for mode in $modes; do
    echo "$mode $(run_mode "$mode")" >>"$results"
  done
done
python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    mode, *vals = line.split()
    if not vals:  # a mode that got no handshake in this round (reported above)
        continue
    rows.setdefault(mode, []).append([float(v) for v in vals])
med = {m: [statistics.median(col) for col in zip(*r)] for m, r in rows.items()}
names = {"none": "no proxy", "relay": "bare relay", "plain": "proxy plain", "cloaked": "proxy cloaked",
         "plain2": "proxy2 plain", "cloaked2": "proxy2 cloaked"}
tcp0, udp0, _, rtt0 = med["none"][:4]
for m in (m for m in names if m in med):
    tcp, udp, loss, rtt, drops1, drops2, cpu, wg1, pub1, ent1, wg2, pub2, ent2 = med[m]
    print(f"{names[m]:<14} TCP {tcp/1e6:8.0f} Mbit/s   UDP {udp/1e6:8.0f} Mbit/s (loss {loss:5.2f}%)   "
          f"median RTT {rtt:7.1f} us   buffer drops sender/receiver side {drops1:.0f}/{drops2:.0f}")
    print(f"{'':<14} drops by socket, sender/receiver side: WireGuard {wg1:.0f}/{wg2:.0f}   "
          f"proxy public {pub1:.0f}/{pub2:.0f}   proxy entries {ent1:.0f}/{ent2:.0f}   "
          f"closed (iperf3) {drops1-wg1-pub1-ent1:.0f}/{drops2-wg2-pub2-ent2:.0f}")
    if m != "none":
        over = f"   over bare relay {rtt-med['relay'][3]:+.1f} us" if "relay" in med and m != "relay" else ""
        print(f"{'':<14} ratio TCP {tcp/tcp0:.3f}   ratio UDP {udp/udp0:.3f}   added median RTT {rtt-rtt0:+.1f} us"
              f" ({(rtt-rtt0)/4:+.1f} us per crossing){over}   "
              f"relay CPU during pings {cpu*100:.1f}% of a core")
PY
