# The installers' shell scripts parse, with the shell that runs them (the
# Debian maintainer scripts with sh, the rest with bash), and pass
# shellcheck where the machine has it (Debian package shellcheck). The macOS
# ones run nowhere else before a Mac does.
source "$(dirname "$0")/common.sh"

root=$(cd "$(dirname "$0")/../.." && pwd)
sh_scripts=("$root"/packaging/linux/debian/postinst "$root"/packaging/linux/debian/prerm
  "$root"/packaging/linux/debian/postrm)
bash_scripts=("$root"/packaging/macos/*.sh "$root"/packaging/macos/uninstall.in
  "$root"/packaging/macos/scripts/postinstall.in "$root"/scripts/package
  "$root"/tests/packaging/deb_install.sh)
for script in "${sh_scripts[@]}"; do
  sh -n "$script" || fail "$script does not parse"
done
for script in "${bash_scripts[@]}"; do
  bash -n "$script" || fail "$script does not parse"
done
shellcheck=$(command -v shellcheck || true)
[ -n "$shellcheck" ] || skip "the scripts parse; shellcheck not found, so it did not run"
"$shellcheck" -s sh "${sh_scripts[@]}" || fail "shellcheck finds faults in the maintainer scripts"
# Sourced helpers it cannot follow are checked on their own.
"$shellcheck" -s bash -e SC1091 "${bash_scripts[@]}" || fail "shellcheck finds faults"
echo "${#sh_scripts[@]} sh and ${#bash_scripts[@]} bash scripts checked with shellcheck"
