# A plain install puts the program and this platform's service file where the
# install guide says, and nothing else. So does a staged install (DESTDIR),
# whose service file must still name the program at its final place.
source "$(dirname "$0")/common.sh"

if [ "$RIGVANE_APPLE" = 1 ]; then
  service="$datadir/rigvane-bridge/$label.plist"
else
  service="$unitdir/rigvane-bridge.service"
fi
program="$bindir/RigvaneBridge"
expected=$(printf '%s\n' "$program" "$service" | LC_ALL=C sort)

# check_install ROOT PREFIX — ROOT is where the files of an install into
# PREFIX landed.
check_install() {
  local root=$1 prefix=$2
  local found
  found=$(files_under "$root")
  [ "$found" = "$expected" ] || fail "installed files differ from the guide's
expected:
$expected
found:
$found"
  [ -x "$root/$program" ] || fail "$program is not executable"
  # launchd refuses agents that others may write to; 644 suits both files.
  [ -n "$(find "$root/$service" -perm 644)" ] || fail "$service is not mode 644"
  grep -qF "$prefix/$program" "$root/$service" || fail "$service does not name $prefix/$program"
}

prefix="$scratch/plain prefix"
install_into "$prefix"
check_install "$prefix" "$prefix"

stage="$scratch/stage"
final=/opt/rigvane-bridge
DESTDIR="$stage" install_into "$final"
check_install "$stage$final" "$final"
[ "$(files_under "$stage" | grep -v "^${final#/}/" || true)" = "" ] || fail "staged install wrote outside $stage$final"
if grep -qF "$stage" "$stage$final/$service"; then
  fail "staged $service names the staging directory"
fi
echo "install layout as documented: $expected" | tr '\n' ' '
echo
