# What packaging/macos/build-pkg.sh lays out for the macOS installer, on any
# machine: pkgbuild and productbuild are stood in for by recorders, so the
# payload, the scripts and the distribution they would be given are checked
# here. The payload holds the program, the launch agent in
# /Library/LaunchAgents naming it, the uninstall script and the license it was
# given; the uninstall script lists exactly those files; the postinstall
# script and the distribution carry the agent's label and the pages. (The
# macOS workflow builds the real package and installs it.)
source "$(dirname "$0")/common.sh"

[ -n "$RIGVANE_XMLLINT" ] || skip "xmllint not found (Debian package libxml2-utils)"
here=$(cd "$(dirname "$0")" && pwd)
build_pkg="$here/../../packaging/macos/build-pkg.sh"
version=$(build_value CMakeCache.txt CMAKE_PROJECT_VERSION)

# The recorders: each keeps what it was given below $recorded.
recorded="$scratch/recorded"
stubs="$scratch/stubs"
mkdir -p "$recorded" "$stubs"
cat >"$stubs/pkgbuild" <<'STUB'
#!/usr/bin/env bash
set -eu
printf '%s\n' "$@" >"$RECORDED/pkgbuild.args"
while [ $# -gt 1 ]; do
  case $1 in
    --root) cp -R "$2" "$RECORDED/payload" ;;
    --scripts) cp -R "$2" "$RECORDED/scripts" ;;
  esac
  shift
done
: >"$1"
STUB
cat >"$stubs/productbuild" <<'STUB'
#!/usr/bin/env bash
set -eu
printf '%s\n' "$@" >"$RECORDED/productbuild.args"
while [ $# -gt 1 ]; do
  case $1 in
    --distribution) cp "$2" "$RECORDED/distribution.xml" ;;
    --package-path) ls "$2" >"$RECORDED/components" ;;
  esac
  shift
done
: >"$1"
STUB
chmod +x "$stubs/pkgbuild" "$stubs/productbuild"
printf 'license text\n' >"$scratch/LICENSE.txt"

pkg=$(PATH="$stubs:$(dirname "$RIGVANE_CMAKE"):$PATH" RECORDED="$recorded" \
  RIGVANE_APP_IDENTITY='' RIGVANE_INSTALLER_IDENTITY='' \
  bash "$build_pkg" "$RIGVANE_BUILD_DIR" "$scratch/dist" "$scratch/LICENSE.txt" | tail -n 1)
[ "$pkg" = "$scratch/dist/RigvaneBridge-$version.pkg" ] || fail "build-pkg.sh printed '$pkg'"
[ -f "$pkg" ] || fail "no package at $pkg"

payload="$recorded/payload"
agent="/Library/LaunchAgents/$label.plist"
expected=$(printf '%s\n' "${agent#/}" usr/local/bin/RigvaneBridge usr/local/bin/RigvaneBridge-uninstall \
  usr/local/share/doc/rigvane-bridge/OpenSSL-LICENSE.txt | LC_ALL=C sort)
found=$(files_under "$payload")
[ "$found" = "$expected" ] || fail "the payload differs:
expected:
$expected
found:
$found"
[ -z "$(find "$payload" -type f ! -perm 644 ! -perm 755)" ] || fail "payload files other than 644 and 755"
[ -n "$(find "$payload$agent" -perm 644)" ] || fail "the agent is not mode 644"
"$RIGVANE_XMLLINT" --noout "$payload$agent" || fail "the agent is not well-formed"
program=$("$RIGVANE_XMLLINT" --xpath \
  'string(/plist/dict/key[.="ProgramArguments"]/following-sibling::array[1]/string[1])' "$payload$agent")
[ "$program" = /usr/local/bin/RigvaneBridge ] || fail "the agent starts '$program'"

uninstaller="$payload/usr/local/bin/RigvaneBridge-uninstall"
[ -x "$uninstaller" ] || fail "the uninstall script is not executable"
bash -n "$uninstaller" || fail "the uninstall script is not valid bash"
# The list of files it removes, read out of the script without running it.
listed=$(bash -c 'set -eu; eval "$(sed -n "/^files=(/,/^)/p" "$1")"; printf "%s\n" "${files[@]}"' _ "$uninstaller")
[ "$(tail -n 1 <<<"$listed")" = /usr/local/bin/RigvaneBridge-uninstall ] ||
  fail "the uninstall script does not remove itself last: $listed"
[ "$(sed 's|^/||' <<<"$listed" | LC_ALL=C sort)" = "$expected" ] || fail "the uninstall script removes
$listed
not the payload's files"
grep -qxF "label=$label" "$uninstaller" || fail "the uninstall script does not stop $label"
grep -qxF "package_id=$label.pkg" "$uninstaller" || fail "the uninstall script does not forget $label.pkg"

postinstall="$recorded/scripts/postinstall"
[ -x "$postinstall" ] || fail "no executable postinstall script"
bash -n "$postinstall" || fail "postinstall is not valid bash"
grep -qxF "label=$label" "$postinstall" || fail "postinstall does not start $label"
if grep -qE '@[A-Z_]+@' "$postinstall" "$uninstaller"; then
  fail "a placeholder was left unfilled: $(grep -nE '@[A-Z_]+@' "$postinstall" "$uninstaller")"
fi

identifier=$(grep -A 1 -xF -- --identifier "$recorded/pkgbuild.args" | tail -n 1)
[ "$identifier" = "$label.pkg" ] || fail "pkgbuild was given the identifier '$identifier', not $label.pkg"
distribution="$recorded/distribution.xml"
"$RIGVANE_XMLLINT" --noout "$distribution" || fail "the distribution is not well-formed"
checks=(
  'string(/installer-gui-script/welcome/@file)' welcome.html
  'string(/installer-gui-script/conclusion/@file)' conclusion.html
  'string(/installer-gui-script/options/@hostArchitectures)' 'x86_64,arm64'
  'string(//allowed-os-versions/os-version/@min)' 11.0
  'string(/installer-gui-script/pkg-ref[text()]/@id)' "$label.pkg"
  'string(/installer-gui-script/pkg-ref[text()]/@version)' "$version"
  'string(/installer-gui-script/pkg-ref[text()])' "$(cat "$recorded/components")"
)
i=0
while [ $i -lt ${#checks[@]} ]; do
  got=$("$RIGVANE_XMLLINT" --xpath "${checks[$i]}" "$distribution" 2>&1) || true
  [ "$got" = "${checks[$((i + 1))]}" ] || fail "${checks[$i]} gave '$got', not '${checks[$((i + 1))]}'"
  i=$((i + 2))
done
for page in welcome conclusion; do
  "$RIGVANE_XMLLINT" --noout --html "$here/../../packaging/macos/resources/$page.html" ||
    fail "$page.html does not parse"
done
grep -qF 'RigvaneBridge --trust-certificate' "$here/../../packaging/macos/resources/conclusion.html" ||
  fail "the conclusion page does not give the certificate step"
echo "macOS installer layout checked: $label, $(wc -l <<<"$expected") files"
