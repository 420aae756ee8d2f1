# Sourced by the packaging checks (bash 3.2 too: macOS runs them). The tools
# and the build tree come from the environment that CMakeLists.txt sets, the
# install directories from the list the build's packaging rules wrote, so the
# checks follow whatever the build was configured with.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "SKIP: $*" >&2
  exit 77
}

# build_value FILE NAME — the value of NAME in a NAME=value (or NAME:TYPE=value) list of the build.
build_value() {
  sed -n "s/^$2\(:[A-Z]*\)\{0,1\}=//p" "$RIGVANE_BUILD_DIR/$1"
}

bindir=$(build_value packaging/install-dirs.txt bindir)
datadir=$(build_value packaging/install-dirs.txt datadir)
unitdir=$(build_value packaging/install-dirs.txt unitdir)
domain=$(build_value CMakeCache.txt RIGVANE_SITE_DOMAIN)
[ -n "$bindir" ] && [ -n "$datadir" ] && [ -n "$unitdir" ] && [ -n "$domain" ] ||
  fail "install directories or site domain not found in $RIGVANE_BUILD_DIR"
for dir in "$bindir" "$datadir" "$unitdir"; do
  case $dir in
    /*) skip "install directory $dir is absolute; these checks install into temporary prefixes only" ;;
  esac
done

# The launchd label: the site domain's labels in reverse order, then "bridge"
# (rigvane.com gives com.rigvane.bridge).
label=bridge
IFS=. read -r -a domain_labels <<<"$domain"
for part in "${domain_labels[@]}"; do
  label="$part.$label"
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/rigvane-packaging.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# install_into PREFIX [COMPONENT...] — installs the build into PREFIX: what a
# plain install brings, or else each named component.
install_into() {
  local prefix=$1
  shift
  local log="$scratch/install.log"
  if [ $# -eq 0 ]; then
    "$RIGVANE_CMAKE" --install "$RIGVANE_BUILD_DIR" --prefix "$prefix" >"$log" 2>&1 ||
      { cat "$log" >&2; fail "install into '$prefix' failed"; }
  fi
  local component
  for component in "$@"; do
    "$RIGVANE_CMAKE" --install "$RIGVANE_BUILD_DIR" --prefix "$prefix" --component "$component" \
      >"$log" 2>&1 || { cat "$log" >&2; fail "install of $component into '$prefix' failed"; }
  done
}

# files_under DIR — every file below DIR, relative to it, one a line, sorted.
files_under() {
  (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
}
