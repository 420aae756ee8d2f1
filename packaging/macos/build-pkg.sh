#!/usr/bin/env bash
# Makes the installer a user opens, from a configured and built tree:
#   packaging/macos/build-pkg.sh BUILD-DIR OUTPUT-DIR [OPENSSL-LICENSE]
# Prints the package's path last. Runs with macOS's own bash 3.2. It installs the program to
# /usr/local/bin/RigvaneBridge, the launch agent to /Library/LaunchAgents (its
# postinstall script starts it for the user at the screen) and an uninstall
# script beside the program. OPENSSL-LICENSE, the license of the OpenSSL
# linked into the program, is installed with it when given.
# Signs when the environment names the identities (in the keychain):
#   RIGVANE_APP_IDENTITY        "Developer ID Application: …", for the program
#   RIGVANE_INSTALLER_IDENTITY  "Developer ID Installer: …", for the package
set -euo pipefail

build=${1:?usage: build-pkg.sh BUILD-DIR OUTPUT-DIR [OPENSSL-LICENSE]}
output=${2:?usage: build-pkg.sh BUILD-DIR OUTPUT-DIR [OPENSSL-LICENSE]}
openssl_license=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
version=$(cache_value CMAKE_PROJECT_VERSION)
domain=$(cache_value RIGVANE_SITE_DOMAIN)
if [ -z "$version" ] || [ -z "$domain" ]; then
  echo "error: $build is not a configured build" >&2
  exit 1
fi
# The agent's label as the build names it (rigvane.com: com.rigvane.bridge);
# the package's identifier follows it.
label=bridge
IFS=. read -r -a domain_labels <<<"$domain"
for part in "${domain_labels[@]}"; do
  label="$part.$label"
done
package_id=$label.pkg

prefix=/usr/local
program=$prefix/bin/RigvaneBridge
uninstaller=$prefix/bin/RigvaneBridge-uninstall
agent=/Library/LaunchAgents/$label.plist
docs=$prefix/share/doc/rigvane-bridge

work=$(mktemp -d "${TMPDIR:-/tmp}/rigvane-pkg.XXXXXX")
trap 'rm -rf "$work"' EXIT
payload=$work/payload
for component in program launch_agent; do
  DESTDIR=$payload cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
# The agent is installed as a template below the prefix; it belongs where
# launchd reads every user's agents.
mkdir -p "$payload/Library/LaunchAgents"
mv "$payload$prefix/share/rigvane-bridge/$label.plist" "$payload$agent"
rmdir "$payload$prefix/share/rigvane-bridge"
chmod 644 "$payload$agent"
folders=()
if [ -n "$openssl_license" ]; then
  mkdir -p "$payload$docs"
  cp "$openssl_license" "$payload$docs/OpenSSL-LICENSE.txt"
  chmod 644 "$payload$docs/OpenSSL-LICENSE.txt"
  folders+=("$docs")
fi
rmdir "$payload$prefix/share" 2>/dev/null || true

# The uninstaller lists every file of the payload, itself last.
files=()
while IFS= read -r file; do
  files+=("${file#.}")
done < <(cd "$payload" && find . -type f | LC_ALL=C sort)
files+=("$uninstaller")
quoted_lines() {
  local item
  for item in "$@"; do
    printf '  %q\n' "$item"
  done
}
fill() {
  local template=$1
  awk -v label="$label" -v id="$package_id" -v version="$version" -v component="$2" \
    -v uninstaller="$uninstaller" -v files="$3" -v folders="$4" '
    { gsub(/@LABEL@/, label); gsub(/@PACKAGE_ID@/, id); gsub(/@VERSION@/, version)
      gsub(/@COMPONENT@/, component); gsub(/@UNINSTALLER@/, uninstaller) }
    /^@FILES@$/ { printf "%s", files; next }
    /^@FOLDERS@$/ { printf "%s", folders; next }
    { print }' "$template"
}
fill "$here/uninstall.in" "" "$(quoted_lines "${files[@]}")
" "$(if [ ${#folders[@]} -gt 0 ]; then quoted_lines "${folders[@]}"; fi)
" >"$payload$uninstaller"
chmod 755 "$payload$uninstaller"
bash -n "$payload$uninstaller"

mkdir "$work/scripts"
fill "$here/scripts/postinstall.in" "" "" "" >"$work/scripts/postinstall"
chmod 755 "$work/scripts/postinstall"

if [ -n "${RIGVANE_APP_IDENTITY:-}" ]; then
  # Hardened runtime and a secure time stamp: what notarisation asks for.
  codesign --force --options runtime --timestamp --sign "$RIGVANE_APP_IDENTITY" "$payload$program"
fi

component=RigvaneBridge-component.pkg
mkdir "$work/components"
pkgbuild --root "$payload" --scripts "$work/scripts" --identifier "$package_id" \
  --version "$version" --install-location / --ownership recommended \
  "$work/components/$component" >/dev/null
fill "$here/distribution.xml.in" "$component" "" "" >"$work/distribution.xml"

mkdir -p "$output"
pkg=$(cd "$output" && pwd)/RigvaneBridge-$version.pkg
sign=()
if [ -n "${RIGVANE_INSTALLER_IDENTITY:-}" ]; then
  sign=(--sign "$RIGVANE_INSTALLER_IDENTITY" --timestamp)
fi
productbuild --distribution "$work/distribution.xml" --resources "$here/resources" \
  --package-path "$work/components" "${sign[@]+"${sign[@]}"}" "$pkg" >/dev/null
echo "$pkg"
