#!/usr/bin/env bash
# The upgrade end to end, with the real package tools on a copy of this host.
#
# scripts/package builds the client package at this build's version and at
# the next one (the same agent with the next version string), and the CLI
# package and the .tgz at this build's version. A mount and network
# namespace gets overlays on /usr, /etc and /var (so /var/lib/dpkg; /lib
# too where it is not a link into /usr) with their upper folders in a
# scratch folder, a private /run and /tmp, and loopback only. Inside it:
#
#   - an HTTPS server with a certificate of a test authority answers for
#     the download server's name (the copy of /etc/hosts points it at
#     loopback); an upgrade fails on its certificate until the copy of
#     /etc/ssl/certs trusts that authority;
#   - a stand-in `systemctl` in place of the real one (and a
#     /run/systemd/system)
#     keeps the state of the one service, so the maintainer scripts'
#     service steps run and are recorded; nothing talks to a real systemd;
#   - apt-get installs the first version; `palvenor upgrade latest`, whose
#     manifest carries a wrong SHA256, installs nothing; `palvenor upgrade
#     <next>` installs the next version, which `palvenor version` reports,
#     and restarts the service; a purge stops and removes it all.
#
# Nothing of the host changes: every write lands in the overlays' upper
# folders, which go with the scratch folder.
#
#   upgrade_system_test.sh --build-dir DIR --next-agent FILE --next-version X.Y.Z
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)

if [[ ${1:-} == --inner ]]; then
  inner=1
  shift
else
  inner=0
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# ---------------------------------------------------------------- inside ----
if ((inner)); then
  : "${T:?}" "${V1:?}" "${V2:?}" "${HOST:?}" "${PORT:?}" "${URLPATH?}"
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  export DEBIAN_FRONTEND=noninteractive
  server=""
  trap '[[ -n $server ]] && kill "$server" 2>/dev/null; wait 2>/dev/null || true' EXIT

  for d in usr etc var lib; do
    [[ -d /$d && ! -L /$d ]] || continue
    mkdir -p "$T/ov/$d/upper" "$T/ov/$d/work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$T/ov/$d/upper,workdir=$T/ov/$d/work" "/$d"
  done
  mount -t tmpfs tmpfs /run
  mount -t tmpfs tmpfs /tmp
  ip link set lo up

  printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$HOST" >/etc/hosts
  # A host whose policy forbids starting services (container images) would
  # skip the service steps under test.
  rm -f /usr/sbin/policy-rc.d

  # The stand-in service manager: the unit's state in a file, every call in
  # a log. It replaces the real systemctl in the copy of /usr, since apt
  # runs the maintainer scripts with a PATH of its own.
  mkdir -p /run/systemd/system /run/standin
  cat >/usr/bin/systemctl <<'EOF'
#!/bin/sh
echo "$*" >>/run/standin/calls
state=/run/standin/state
case "$1" in
  start | restart) echo active >"$state" ;;
  stop) echo inactive >"$state" ;;
  is-active)
    s=$(cat "$state" 2>/dev/null || echo inactive)
    echo "$s"
    [ "$s" = active ]
    exit
    ;;
esac
exit 0
EOF
  chmod 0755 /usr/bin/systemctl

  # The download server.
  www=$T/www$URLPATH
  # It dies with this shell, however this shell ends.
  (cd "$T/www" && exec setpriv --pdeathsig KILL openssl s_server -quiet -WWW -accept "127.0.0.1:$PORT" \
    -cert "$T/server.pem" -key "$T/server.key" -cert_chain "$T/ca.pem" >"$T/server.log" 2>&1) &
  server=$!
  for _ in $(seq 100); do
    [[ -n $(ss -Hltn "sport = :$PORT") ]] && break
    sleep 0.1
  done
  [[ -n $(ss -Hltn "sport = :$PORT") ]] || fail "the HTTPS server did not start: $(cat "$T/server.log")"

  calls() { cat /run/standin/calls 2>/dev/null || true; }
  installed() { dpkg-query -W -f='${Version}' palvenor-client 2>/dev/null || true; }
  says() { palvenor version | head -n 1; }
  no_leftovers() {
    local left
    left=$(find /var/cache/palvenor/upgrade -mindepth 1 -maxdepth 1 -name 'pkg-*' 2>/dev/null || true)
    [[ -z $left ]] || fail "download folder left behind: $left"
  }

  # ---- the first version, installed by hand as a user would ----
  apt-get install -y -q --no-install-recommends "$T/pkgs/v1/palvenor-client-linux_${V1}_amd64.deb" \
    >"$T/install.log" 2>&1 || fail "apt-get install of $V1: $(cat "$T/install.log")"
  [[ $(installed) == "$V1" ]] || fail "installed: '$(installed)', want $V1"
  [[ $(says) == "Palvenor Client v$V1 "* ]] || fail "palvenor version: $(says)"
  grep -qx 'ExecStart=/usr/bin/palvenor' /etc/systemd/system/palvenor.service ||
    fail "no unit for /usr/bin/palvenor: $(cat /etc/systemd/system/palvenor.service 2>&1)"
  [[ -f /etc/palvenor/config.json ]] || fail "no configuration after the install"
  calls | grep -qx 'enable palvenor.service' || fail "the service was not enabled: $(calls)"
  [[ $(calls | tail -n 2 | head -n 1) == 'start palvenor.service' ]] || fail "not started last: $(calls)"
  [[ $(palvenor agent status) == 'Agent: Running' ]] || fail "agent status: $(palvenor agent status)"
  dpkg -L palvenor-client | grep -qx /usr/bin/palvenor-ui || fail "no /usr/bin/palvenor-ui in palvenor-client"
  echo "installed $V1: $(says)"

  # ---- the server's certificate is checked: untrusted until the test authority is ----
  if palvenor upgrade "$V2" >"$T/untrusted.log" 2>&1; then
    fail "an upgrade from an untrusted server succeeded: $(cat "$T/untrusted.log")"
  fi
  grep -qi "certificate" "$T/untrusted.log" || fail "no certificate error: $(cat "$T/untrusted.log")"
  [[ $(installed) == "$V1" ]] || fail "after the untrusted server: '$(installed)', want $V1"
  no_leftovers
  echo "untrusted: $(grep -m1 -i certificate "$T/untrusted.log")"
  cat "$T/ca.pem" >>/etc/ssl/certs/ca-certificates.crt

  # ---- "latest" points at the next version, but its manifest's SHA256 is wrong ----
  : >/run/standin/calls
  if palvenor upgrade latest >"$T/bad.log" 2>&1; then
    fail "an upgrade with a wrong SHA256 succeeded: $(cat "$T/bad.log")"
  fi
  grep -q "does not match the manifest's" "$T/bad.log" || fail "no digest error: $(cat "$T/bad.log")"
  grep -q "Installing" "$T/bad.log" && fail "the package tool ran: $(cat "$T/bad.log")"
  [[ $(installed) == "$V1" ]] || fail "after the refused upgrade: '$(installed)', want $V1"
  [[ $(says) == "Palvenor Client v$V1 "* ]] || fail "palvenor version after the refused upgrade: $(says)"
  calls | grep -Eq '^(stop|start|restart) ' && fail "the service was touched: $(calls)"
  no_leftovers
  echo "refused: $(grep -m1 "does not match" "$T/bad.log")"

  # ---- the next version, from the archive ----
  : >/run/standin/calls
  palvenor upgrade "$V2" >"$T/good.log" 2>&1 || fail "palvenor upgrade $V2: $(cat "$T/good.log")"
  grep -q "Verified .* bytes, SHA256 ok" "$T/good.log" || fail "no verification line: $(cat "$T/good.log")"
  grep -q "Upgrade complete!" "$T/good.log" || fail "no completion line: $(cat "$T/good.log")"
  [[ $(installed) == "$V2" ]] || fail "installed after the upgrade: '$(installed)', want $V2"
  [[ $(says) == "Palvenor Client v$V2 "* ]] || fail "palvenor version after the upgrade: $(says)"
  [[ -x /usr/bin/palvenor-ui ]] || fail "palvenor-ui is gone after the upgrade"
  # The new postinst stopped the old daemon and started the new one.
  calls | tr '\n' ' ' | grep -q 'stop palvenor.service .*start palvenor.service' ||
    fail "the service was not restarted: $(calls)"
  [[ $(palvenor agent status) == 'Agent: Running' ]] || fail "agent status: $(palvenor agent status)"
  no_leftovers
  echo "upgraded to $V2: $(says)"

  # ---- removal and purge ----
  : >/run/standin/calls
  apt-get purge -y -q palvenor-client >"$T/purge.log" 2>&1 || fail "apt-get purge: $(cat "$T/purge.log")"
  [[ -z $(installed) ]] || fail "still installed: $(installed)"
  [[ ! -e /usr/bin/palvenor && ! -e /usr/bin/palvenor-ui ]] || fail "programs left after the purge"
  [[ ! -e /etc/systemd/system/palvenor.service ]] || fail "unit left after the purge"
  [[ ! -e /etc/palvenor && ! -e /var/cache/palvenor ]] || fail "configuration or cache left after the purge"
  calls | grep -qx 'stop palvenor.service' || fail "the service was not stopped: $(calls)"
  [[ $(cat /run/standin/state) == inactive ]] || fail "the service still runs after the purge"
  echo "purged"
  exit 0
fi

# --------------------------------------------------------------- outside ----
build="" next_agent="" V2=""
while (($#)); do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --next-agent) next_agent=$2; shift 2 ;;
    --next-version) V2=$2; shift 2 ;;
    *) fail "unknown argument $1" ;;
  esac
done
[[ -n $build && -n $next_agent && -n $V2 ]] || fail "usage: $0 --build-dir DIR --next-agent FILE --next-version X.Y.Z"

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs root (mount namespaces, overlays, the package tools)"
  exit 77
fi
for tool in unshare setpriv dpkg-deb dpkg-shlibdeps apt-get openssl ss; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
if dpkg-query -W palvenor-client palvenor-cli >/dev/null 2>&1; then
  echo "skipped: this host has a palvenor package installed"
  exit 77
fi

build=$(cd "$build" && pwd)
V1=$(sed -n 's/^PALVENOR_VERSION:STRING=//p' "$build/CMakeCache.txt")
base=$(sed -n 's/^PALVENOR_DOWNLOAD_BASE:STRING=//p' "$build/CMakeCache.txt")
[[ $base =~ ^https://([^/:]+)(:([0-9]+))?(/.*)?$ ]] || fail "download base $base is not an https URL"
HOST=${BASH_REMATCH[1]} PORT=${BASH_REMATCH[3]:-443} URLPATH=${BASH_REMATCH[4]}

T=$(mktemp -d "$build/upgrade-test.XXXXXX")
trap '[[ -n ${PALVENOR_KEEP_TEST:-} ]] || rm -rf "$T"' EXIT
export T V1 V2 HOST PORT URLPATH

# The overlays' upper folders live in the build tree: a file system that
# cannot hold them (an overlay itself, in some containers) makes the test
# impossible here, not failed.
mkdir -p "$T/probe/lower" "$T/probe/upper" "$T/probe/work" "$T/probe/mnt"
if ! unshare --mount --propagation private mount -t overlay overlay \
  -o "lowerdir=$T/probe/lower,upperdir=$T/probe/upper,workdir=$T/probe/work" "$T/probe/mnt" 2>"$T/probe.log"; then
  echo "skipped: cannot mount an overlay with its upper folder under $build: $(cat "$T/probe.log")"
  exit 77
fi

# The packages (their scratch folders in ours too).
mkdir -p "$T/tmp"
export TMPDIR=$T/tmp
bash "$src/scripts/package" --no-build --fast --build-dir "$build" --out "$T/pkgs/v1" >/dev/null
bash "$src/scripts/package" --no-build --fast --build-dir "$build" --out "$T/pkgs/v2" --only client \
  --agent-exe "$next_agent" --version "$V2" >/dev/null
client=$T/pkgs/v1/palvenor-client-linux_${V1}_amd64.deb
cli=$T/pkgs/v1/palvenor-cli-linux_${V1}_amd64.deb
tgz=$T/pkgs/v1/palvenor-client-linux_${V1}_amd64.tgz
next=$T/pkgs/v2/palvenor-client-linux_${V2}_amd64.deb
for f in "$client" "$cli" "$tgz" "$next"; do
  [[ -s $f && -s $f.ver ]] || fail "scripts/package made no $f with its manifest"
done

# What the packages hold.
contents() { dpkg-deb -c "$1" | awk '{print $6}'; }
for path in ./usr/bin/palvenor ./usr/bin/palvenor-ui ./usr/share/bash-completion/completions/palvenor \
  ./usr/share/zsh/vendor-completions/_palvenor ./usr/share/applications/palvenor-ui.desktop \
  ./usr/share/icons/hicolor/256x256/apps/palvenor.png; do
  contents "$client" | grep -qx "$path" || fail "palvenor-client lacks $path"
done
contents "$cli" | grep -qx ./usr/bin/palvenor || fail "palvenor-cli lacks the agent"
contents "$cli" | grep -q palvenor-ui && fail "palvenor-cli holds the desktop program: $(contents "$cli" | grep palvenor-ui)"
[[ $(tar -tzf "$tgz" | sort | tr '\n' ' ') == "palvenor palvenor-ui " ]] || fail "the .tgz holds: $(tar -tzf "$tgz")"
grep -q '^complete .*palvenor' <(dpkg-deb --fsys-tarfile "$client" | tar -xOf - ./usr/share/bash-completion/completions/palvenor) ||
  fail "the bash completion registers nothing"
[[ $(dpkg-deb -f "$cli" Package) == palvenor-cli && $(dpkg-deb -f "$next" Version) == "$V2" ]] ||
  fail "package fields: $(dpkg-deb -f "$cli" Package) $(dpkg-deb -f "$next" Version)"
dpkg-deb -f "$client" Depends | grep -q 'libwebkit2gtk' || fail "palvenor-client does not depend on WebKitGTK"
dpkg-deb -f "$cli" Depends | grep -Eq 'libwebkit2gtk|libgtk' && fail "palvenor-cli depends on the desktop libraries"
grep -qx "SHA256: $(sha256sum "$next" | cut -d' ' -f1)" "$next.ver" || fail "manifest digest: $(cat "$next.ver")"

# The download server's tree: the next version in the archive with its
# manifest; "latest" is the same package under a manifest whose digest is
# another package's.
www=$T/www$URLPATH/linux
mkdir -p "$www/archive"
cp "$next" "$next.ver" "$www/archive/"
cp "$next" "$www/palvenor-client-linux_latest_amd64.deb"
sed "s/^SHA256: .*/SHA256: $(sha256sum "$client" | cut -d' ' -f1)/" "$next.ver" \
  >"$www/palvenor-client-linux_latest_amd64.deb.ver"

# A test authority and the server's certificate for the download host.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=palvenor upgrade test CA" \
  -keyout "$T/ca.key" -out "$T/ca.pem" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=$HOST" -keyout "$T/server.key" -out "$T/server.csr" >/dev/null 2>&1
printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$HOST" >"$T/server.ext"
openssl x509 -req -in "$T/server.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial -days 2 \
  -extfile "$T/server.ext" -out "$T/server.pem" >/dev/null 2>&1

unshare --mount --net --propagation private bash "$0" --inner

# The host is as it was.
dpkg-query -W palvenor-client >/dev/null 2>&1 && fail "palvenor-client got installed on the host"
echo "PASS"
