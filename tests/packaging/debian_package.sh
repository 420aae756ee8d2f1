# The Debian package CPack makes of this build, read without installing it:
# its control fields (name, version, maintainer, dependencies computed from
# the program), exactly the files the install guide lists with their owners
# and modes, a stripped program, a unit that starts it at /usr/bin, Debian's
# doc files and manual page, and maintainer scripts that are executable shell. lintian checks
# it too when the machine has it. cpack first builds the tree's preinstall
# target, which with Makefiles is all of it: quick once the tree is built, as
# scripts/test has it before the tests.
source "$(dirname "$0")/common.sh"

[ "$RIGVANE_APPLE" != 1 ] || skip "the Debian package is made on Linux only"
[ -f "$RIGVANE_BUILD_DIR/CPackConfig.cmake" ] || skip "this build configures no Debian package"
for tool in dpkg-deb dpkg-shlibdeps readelf; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool not found (Debian packages dpkg-dev, binutils)"
done

"$RIGVANE_CPACK" -G DEB --config "$RIGVANE_BUILD_DIR/CPackConfig.cmake" -B "$scratch/out" \
  >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
version=$(build_value CMakeCache.txt CMAKE_PROJECT_VERSION)
arch=$(dpkg --print-architecture)
deb="$scratch/out/rigvane-bridge_${version}_$arch.deb"
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$scratch/out")"

field() {
  dpkg-deb --field "$deb" "$1"
}
[ "$(field Package)" = rigvane-bridge ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
[ "$(field Homepage)" = "https://$domain/" ] || fail "Homepage is '$(field Homepage)'"
field Maintainer | grep -qE '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' || fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
# From dpkg-shlibdeps: the libraries the program is linked with.
depends=$(field Depends)
names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for library in libc6 libstdc++6 libssl3; do
  grep -qxF "$library" <<<"$names" || fail "Depends lacks $library: $depends"
done

# Every file with its owner and mode, links and folders left out.
expected="./usr/bin/RigvaneBridge -rwxr-xr-x root/root
./usr/lib/systemd/user/rigvane-bridge.service -rw-r--r-- root/root
./usr/share/doc/rigvane-bridge/changelog.gz -rw-r--r-- root/root
./usr/share/doc/rigvane-bridge/copyright -rw-r--r-- root/root
./usr/share/man/man1/RigvaneBridge.1.gz -rw-r--r-- root/root"
found=$(dpkg-deb --contents "$deb" | awk '$1 ~ /^-/ { print $6, $1, $2 }' | LC_ALL=C sort)
[ "$found" = "$expected" ] || fail "the package's files differ:
expected:
$expected
found:
$found"

dpkg-deb --extract "$deb" "$scratch/root"
if readelf -S "$scratch/root/usr/bin/RigvaneBridge" | grep -qE '\.(symtab|debug_)'; then
  fail "the program in the package is not stripped"
fi
grep -qxF 'ExecStart="/usr/bin/RigvaneBridge" --no-daemon' \
  "$scratch/root/usr/lib/systemd/user/rigvane-bridge.service" || fail "the unit does not start /usr/bin/RigvaneBridge"
head -n 1 "$scratch/root/usr/share/doc/rigvane-bridge/copyright" |
  grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
changelog=$(gzip -dc "$scratch/root/usr/share/doc/rigvane-bridge/changelog.gz") || fail "changelog.gz is not gzip"
grep -q "^rigvane-bridge ($version) " <<<"$changelog" || fail "the changelog's entry is not for $version: $changelog"
gzip -dc "$scratch/root/usr/share/man/man1/RigvaneBridge.1.gz" | grep -q '^\.TH RIGVANEBRIDGE 1 ' ||
  fail "RigvaneBridge.1.gz is not the manual page"

dpkg-deb --control "$deb" "$scratch/control"
for script in postinst prerm postrm; do
  [ -n "$(find "$scratch/control/$script" -perm 755)" ] || fail "$script is missing or not mode 755"
  sh -n "$scratch/control/$script" || fail "$script is not valid shell"
done
grep -q 'systemctl --global enable rigvane-bridge.service' "$scratch/control/postinst" ||
  fail "postinst does not enable the unit for every user"
grep -q 'systemctl --global disable rigvane-bridge.service' "$scratch/control/prerm" ||
  fail "prerm does not disable the unit"

# lintian judges packages as shipped, not the sanitizer builds' programs.
if [ -n "$(build_value CMakeCache.txt RIGVANE_SANITIZE)" ]; then
  echo "note: a sanitizer build: lintian not run"
elif command -v lintian >/dev/null 2>&1; then
  lintian --allow-root --fail-on error "$deb" || fail "lintian reports errors"
  echo "lintian: no errors"
fi
echo "Debian package checked: $(basename "$deb"), Depends: $depends"
