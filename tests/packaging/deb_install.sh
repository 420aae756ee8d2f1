#!/usr/bin/env bash
# Installs the Debian package on this machine, runs the installed program and
# asks it for its version over a WebSocket, then removes and purges the
# package and checks that nothing of it is left behind: its files, the link
# that enabled its user unit for every user, the folders made for them. What
# the program made in the user's home (certificate, log) stays: that is the
# user's. The package never stays installed, whatever fails.
#   tests/packaging/deb_install.sh PACKAGE.deb
# Needs root and a machine where rigvane-bridge is not installed already;
# exits 77 (skipped) otherwise.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "SKIP: $*" >&2
  exit 77
}

deb=${1:?usage: deb_install.sh PACKAGE.deb}
[ -f "$deb" ] || fail "no package at $deb"
[ "$(id -u)" = 0 ] || skip "not root: the package is not installed and run here"
command -v node >/dev/null 2>&1 || skip "node not found: it asks the installed program for its version"
name=$(dpkg-deb --field "$deb" Package)
version=$(dpkg-deb --field "$deb" Version)
# installed, config-files, half-installed…; empty or not-installed when dpkg
# has nothing of it.
package_state() {
  dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true
}
case $(package_state) in
  '' | not-installed) ;;
  *) skip "$name is on this machine already ($(package_state)); it is left as it is" ;;
esac

here=$(cd "$(dirname "$0")" && pwd)
program=/usr/bin/RigvaneBridge
unit=/usr/lib/systemd/user/rigvane-bridge.service
link=/etc/systemd/user/default.target.wants/rigvane-bridge.service
scratch=$(mktemp -d "${TMPDIR:-/tmp}/rigvane-deb.XXXXXX")
bridge_pid=
installed=false
cleanup() {
  if [ -n "$bridge_pid" ]; then
    kill "$bridge_pid" 2>/dev/null || true
    wait "$bridge_pid" 2>/dev/null || true
  fi
  if $installed; then
    dpkg --purge "$name" >/dev/null 2>&1 || echo "warning: could not purge $name: remove it by hand" >&2
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
# Interrupted or stopped (ctrl-C, a CI time-out): still through cleanup.
trap 'exit 1' INT TERM HUP

# dpkg refuses to run while apt or another dpkg holds its lock; wait a while.
run_dpkg() {
  local output
  for _ in $(seq 1 60); do
    if output=$(dpkg "$@" 2>&1); then
      return 0
    fi
    case $output in
      *lock*) sleep 2 ;;
      *) printf '%s\n' "$output" >&2; return 1 ;;
    esac
  done
  printf '%s\n' "$output" >&2
  return 1
}

# Everything the package or its scripts could put in place or leave behind,
# as a sorted listing (links with their targets).
# (find complains about the paths that do not exist, as it should.)
watched() {
  {
    find /etc/systemd/user /usr/lib/systemd/user /usr/share/doc/"$name" "$program" \
      /usr/share/man/man1/RigvaneBridge.1.gz -printf '%p %y %l\n' 2>/dev/null || true
  } | LC_ALL=C sort
}
before=$(watched)

installed=true
run_dpkg --install "$deb" || fail "dpkg --install $deb failed"
files=$(dpkg-query -L "$name")
for path in "$program" "$unit" /usr/share/doc/"$name"/copyright /usr/share/doc/"$name"/changelog.gz \
  /usr/share/man/man1/RigvaneBridge.1.gz; do
  grep -qxF "$path" <<<"$files" || fail "$path is not in the package: $files"
  [ -f "$path" ] || fail "$path was not installed"
done
[ -x "$program" ] || fail "$program is not executable"
grep -qxF "ExecStart=\"$program\" --no-daemon" "$unit" || fail "$unit does not start $program: $(cat "$unit")"
if command -v systemctl >/dev/null 2>&1; then
  [ "$(readlink "$link")" = "$unit" ] || fail "the unit is not enabled for every user: no link $link"
  state=$(systemctl --global is-enabled rigvane-bridge.service 2>&1) || true
  [ "$state" = enabled ] || fail "systemctl --global is-enabled says '$state'"
else
  echo "note: systemctl not found: the unit's enabling is not checked" >&2
fi

# The installed program, as a user would run it: its own home, a free port.
home="$scratch/home"
mkdir -m 700 "$home"
log="$scratch/bridge.log"
started=false
for _ in 1 2 3 4 5; do
  port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
    console.log(s.address().port); s.close(); });')
  HOME=$home "$program" --port "$port" --no-daemon >"$log" 2>&1 &
  bridge_pid=$!
  # Bounded wait for the banner, or for the program to end (port taken since).
  for _ in $(seq 1 100); do
    if grep -q " running -- ws://127.0.0.1:$port/" "$log"; then
      started=true
      break
    fi
    kill -0 "$bridge_pid" 2>/dev/null || break
    sleep 0.1
  done
  $started && break
  kill "$bridge_pid" 2>/dev/null || true
  wait "$bridge_pid" 2>/dev/null || true
  bridge_pid=
  grep -q "Fatal startup error" "$log" || fail "the installed program did not start: $(cat "$log")"
done
$started || fail "the installed program found no free port: $(cat "$log")"
answer=$(node "$here/get_version.mjs" "$port" "${version%%-*}") ||
  fail "the installed program did not answer get_version; its log: $(cat "$log")"
kill "$bridge_pid"
wait "$bridge_pid" 2>/dev/null || true
bridge_pid=

run_dpkg --remove "$name" || fail "dpkg --remove $name failed"
while IFS= read -r path; do
  [ -d "$path" ] && [ ! -L "$path" ] && continue # shared folders such as /usr/bin
  if [ -e "$path" ] || [ -L "$path" ]; then
    fail "$path is still there after dpkg --remove"
  fi
done <<<"$files"
[ ! -L "$link" ] || fail "$link is still there after dpkg --remove"
run_dpkg --purge "$name" || fail "dpkg --purge $name failed"
installed=false
case $(package_state) in
  '' | not-installed) ;;
  *) fail "dpkg still has $name after --purge: $(package_state)" ;;
esac
after=$(watched)
[ "$after" = "$before" ] || fail "left behind after purge (- before, + after):
$(diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") || true)"
# What the user's program made is the user's, and stays.
[ -f "$home/.local/share/rigvane-bridge/cert.pem" ] || fail "the user's certificate went with the package"

echo "$name $version: installed, answered get_version ($answer) on port $port, removed and purged without leftovers"
