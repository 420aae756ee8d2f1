#!/usr/bin/env bash
# Checks the installer on a Mac, as root (the workflow runs it with sudo):
# what it holds, that its program is universal for macOS 11, that it
# installs, that the agent it starts answers get_version on 127.0.0.1:5999,
# and that the uninstall script removes every file it installed.
#   sudo packaging/macos/check-pkg.sh PACKAGE.pkg VERSION
# Leaves the Mac as it found it: the uninstall runs whatever fails.
set -euo pipefail

pkg=${1:?usage: check-pkg.sh PACKAGE.pkg VERSION}
version=${2:?usage: check-pkg.sh PACKAGE.pkg VERSION}
here=$(cd "$(dirname "$0")" && pwd)
get_version=$here/../../tests/packaging/get_version.mjs
program=/usr/local/bin/RigvaneBridge
uninstaller=/usr/local/bin/RigvaneBridge-uninstall

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ "$(id -u)" = 0 ] || fail "run it as root: the package installs into /"

work=$(mktemp -d "${TMPDIR:-/tmp}/rigvane-pkg-check.XXXXXX")
installed=false
cleanup() {
  if $installed && [ -x "$uninstaller" ]; then
    "$uninstaller" >/dev/null 2>&1 || echo "warning: the uninstall script failed during cleanup" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# What the package holds: one component with a payload and the postinstall
# script, the welcome and conclusion pages.
pkgutil --expand "$pkg" "$work/expanded"
component=$(find "$work/expanded" -maxdepth 1 -name '*.pkg' -type d)
[ "$(printf '%s\n' "$component" | wc -l | tr -d ' ')" = 1 ] || fail "not one component: $component"
[ -f "$component/Payload" ] || fail "no payload in $component"
[ -x "$component/Scripts/postinstall" ] || fail "no postinstall script in $component"
for page in welcome conclusion; do
  grep -q "<$page file=\"$page.html\"" "$work/expanded/Distribution" || fail "no $page page"
  [ -f "$work/expanded/Resources/$page.html" ] || fail "no $page.html in the package"
done
grep -q -- '--trust-certificate' "$work/expanded/Resources/conclusion.html" ||
  fail "the conclusion page does not tell Safari users about the certificate step"
package_id=$(sed -n 's/.*<pkg-info [^>]*identifier="\([^"]*\)".*/\1/p' "$component/PackageInfo")
[ -n "$package_id" ] || fail "no identifier in $component/PackageInfo"
echo "payload:"
pkgutil --payload-files "$pkg" | sed 's/^/  /'
payload_files=$(pkgutil --payload-files "$pkg" | sed 's|^\./||; s|^/||')
for path in usr/local/bin/RigvaneBridge usr/local/bin/RigvaneBridge-uninstall \
  "Library/LaunchAgents/${package_id%.pkg}.plist"; do
  grep -qxF "$path" <<<"$payload_files" || fail "$path is not in the payload"
done

# The program inside: both architectures, each for macOS 11.
mkdir "$work/payload"
(cd "$work/payload" && gunzip -c "$component/Payload" | cpio -i --quiet)
lipo -info "$work/payload$program"
archs=$(lipo -archs "$work/payload$program" | tr ' ' '\n' | sort | tr '\n' ' ')
[ "$archs" = "arm64 x86_64 " ] || fail "the program is for '$archs', not arm64 and x86_64"
for arch in x86_64 arm64; do
  minos=$(vtool -arch "$arch" -show-build "$work/payload$program" | awk '$1 == "minos" { print $2 }')
  [ "$minos" = 11.0 ] || fail "the $arch program needs macOS $minos, not 11.0"
done

if pkgutil --check-signature "$pkg" >"$work/signature" 2>&1; then
  cat "$work/signature"
else
  echo "note: the package is not signed"
fi

installed=true
installer -pkg "$pkg" -target /
receipt=$(pkgutil --files "$package_id")
# The agent started by the postinstall script: bounded wait for it to listen.
answer=
for _ in $(seq 1 50); do
  if answer=$(node "$get_version" 5999 "$version" 2>"$work/get_version.err"); then
    break
  fi
  answer=
  sleep 0.2
done
[ -n "$answer" ] || fail "the agent does not answer get_version on 127.0.0.1:5999: $(cat "$work/get_version.err")"
echo "the installed agent answers get_version: $answer"

# The other architecture's program, where the Mac can run it (Rosetta).
native=$(uname -m)
other=x86_64
[ "$native" = x86_64 ] && other=arm64
if arch "-$other" /usr/bin/true 2>/dev/null; then
  home=$(mktemp -d "$work/home.XXXXXX")
  HOME=$home arch "-$other" "$program" --port 5998 --no-daemon >"$work/other.log" 2>&1 &
  other_pid=$!
  answer=
  for _ in $(seq 1 50); do
    if answer=$(node "$get_version" 5998 "$version" 2>/dev/null); then
      break
    fi
    answer=
    sleep 0.2
  done
  kill "$other_pid" 2>/dev/null || true
  wait "$other_pid" 2>/dev/null || true
  [ -n "$answer" ] || fail "the $other program does not answer: $(cat "$work/other.log")"
  echo "the $other program answers get_version too"
else
  echo "note: this Mac cannot run $other code; only the $native program was run"
fi

"$uninstaller"
installed=false
while IFS= read -r path; do
  [ -d "/$path" ] && [ ! -L "/$path" ] && continue # folders such as /usr/local/bin
  if [ -e "/$path" ] || [ -L "/$path" ]; then
    fail "/$path is still there after the uninstall"
  fi
done <<<"$receipt"
if pkgutil --pkg-info "$package_id" >/dev/null 2>&1; then
  fail "the receipt $package_id is still there"
fi
# launchd may take a moment to end the program it was told to stop.
for _ in $(seq 1 50); do
  node "$get_version" 5999 >/dev/null 2>&1 || break
  sleep 0.2
done
if node "$get_version" 5999 >/dev/null 2>&1; then
  fail "the bridge still answers on 127.0.0.1:5999 after the uninstall"
fi
echo "uninstalled: every file of the receipt is gone"
