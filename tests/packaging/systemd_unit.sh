# The systemd user unit starts the installed program with --no-daemon (the
# journal keeps its log), restarts it, is enabled into the user's default
# target, and passes systemd-analyze verify. The prefix holds a space and the
# characters systemd treats as specifiers and variables, on purpose.
source "$(dirname "$0")/common.sh"

prefix="$scratch/unit 100% \$HOME & co"
install_into "$prefix" program systemd_unit
unit="$prefix/$unitdir/rigvane-bridge.service"
[ -f "$unit" ] || fail "no unit at $unit"

escaped=$(printf '%s' "$prefix/$bindir/RigvaneBridge" | sed 's/%/%%/g')
# Pairs of a setting and the value it must have.
checks=(
  ExecStart "\"$escaped\" --no-daemon"
  Restart always
  WantedBy default.target
)
i=0
while [ $i -lt ${#checks[@]} ]; do
  key=${checks[$i]}
  want=${checks[$((i + 1))]}
  got=$(sed -n "s/^$key=//p" "$unit")
  [ "$got" = "$want" ] || fail "$key is '$got', not '$want'"
  i=$((i + 2))
done

[ -n "$RIGVANE_SYSTEMD_ANALYZE" ] ||
  skip "unit contents checked; systemd-analyze not found, so systemd's own verification did not run"
# The user manager's verifier wants a runtime directory, even with no manager
# running (as in containers and CI).
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$scratch/runtime"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
fi
probe="$scratch/rigvane-probe.service"
printf '[Service]\nExecStart=/bin/sh -c true\n' >"$probe"
if ! output=$("$RIGVANE_SYSTEMD_ANALYZE" verify --user --man=no "$probe" 2>&1); then
  skip "unit contents checked; systemd-analyze verify --user does not work here: $output"
fi
output=$("$RIGVANE_SYSTEMD_ANALYZE" verify --user --man=no "$unit" 2>&1) ||
  fail "systemd-analyze verify rejects the unit: $output"
# Unknown keys and bad values are only warnings for the exit status.
if printf '%s\n' "$output" | grep -qF rigvane-bridge.service; then
  fail "systemd-analyze verify warns about the unit: $output"
fi
echo "systemd user unit checked: $unit"
