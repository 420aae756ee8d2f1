# Sourced by scripts/run and scripts/test: installs the Debian packages the
# build needs, only those that are missing.

# The packages every build and its tests need.
# libxml2-utils: xmllint, for the check of the macOS launch agent file.
RIGVANE_BUILD_PACKAGES=(g++ cmake make libboost1.81-dev libssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev libxml2-utils)

# For the Debian package: dpkg-shlibdeps (dpkg-dev) computes its dependencies
# and lintian checks it (scripts/package only).
RIGVANE_PACKAGE_PACKAGES=(dpkg-dev lintian)

# Only for scripts/fuzz: clang and its runtimes (libFuzzer and clang's
# sanitizers). The sanitizer builds of scripts/sanitize use g++ and the
# runtimes that come with it.
RIGVANE_FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)

# ensure_packages PKG... — installs the missing ones with apt-get.
ensure_packages() {
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "note: not a Debian system; install the dependencies yourself (see README.md)" >&2
    return 0
  fi
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}" >&2
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo=(sudo)
    else
      echo "error: these packages are missing and installing them needs root: ${missing[*]}" >&2
      echo "       run: sudo apt-get install ${missing[*]}" >&2
      exit 1
    fi
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! "${sudo[@]}" apt-get install -y -q "${missing[@]}"; then
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" apt-get install -y -q "${missing[@]}"
  fi
}

# build DIR [cmake --build args...] — configures and builds the project in DIR.
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir"
  cmake --build "$dir" -j "$(nproc 2>/dev/null || sysctl -n hw.ncpu)" "$@"
}

# build_configured DIR CMAKE-OPTION... [-- cmake --build args...] — the same,
# with options for the configure step (e.g. -DRIGVANE_SANITIZE=thread).
build_configured() {
  local dir=$1
  shift
  local options=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    options+=("$1")
    shift
  done
  if [ $# -gt 0 ]; then shift; fi
  cmake -S . -B "$dir" "${options[@]}"
  cmake --build "$dir" -j "$(nproc 2>/dev/null || sysctl -n hw.ncpu)" "$@"
}

# package_deb DIR — packs the configured and built DIR into a Debian package
# with CPack and prints the package's path.
package_deb() {
  local dir=$1
  (cd "$dir" && cpack -G DEB --config CPackConfig.cmake >cpack.log 2>&1) ||
    { cat "$dir/cpack.log" >&2; echo "error: cpack failed in $dir" >&2; return 1; }
  local version
  version=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_VERSION "\(.*\)")$/\1/p' "$dir/CPackConfig.cmake")
  local deb
  deb=$PWD/$dir/rigvane-bridge_${version}_$(dpkg --print-architecture).deb
  [ -f "$deb" ] || { echo "error: cpack made no $deb" >&2; return 1; }
  echo "$deb"
}
