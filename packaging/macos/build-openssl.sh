#!/usr/bin/env bash
# Builds OpenSSL as static libraries for both Mac architectures and joins
# them into one universal prefix, for the universal program of the installer:
#   packaging/macos/build-openssl.sh PREFIX
# Homebrew cannot give this: its openssl@3 holds only the Mac's own
# architecture, and its bottles are built for the newest macOS versions, not
# for macOS 11. So the release tarball is checked against its published
# SHA-256 and built twice (x86_64 and arm64, -mmacosx-version-min=11.0, no
# shared libraries), then lipo joins the two libraries of each name.
set -euo pipefail

version=3.5.4
sha256=967311f84955316969bdb1d8d4b983718ef42338639c621ec4c34fddef355e99
url=https://github.com/openssl/openssl/releases/download/openssl-$version/openssl-$version.tar.gz

prefix=${1:?usage: build-openssl.sh PREFIX}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/openssl-build.XXXXXX")
trap 'rm -rf "$work"' EXIT

curl --fail --location --silent --show-error --retry 3 --output "$work/openssl.tar.gz" "$url"
echo "$sha256  $work/openssl.tar.gz" | shasum -a 256 -c -

jobs=$(sysctl -n hw.ncpu)
for arch in x86_64 arm64; do
  mkdir "$work/$arch"
  tar -xzf "$work/openssl.tar.gz" -C "$work/$arch" --strip-components 1
  (
    cd "$work/$arch"
    # The configuration directory of a Mac's own OpenSSL; the program reads
    # no configuration file, but the library looks there if asked.
    ./Configure "darwin64-$arch-cc" no-shared no-tests no-docs no-apps \
      -mmacosx-version-min=11.0 --prefix="$work/$arch-prefix" --openssldir=/private/etc/ssl
    make -j "$jobs" >/dev/null
    make install_sw >/dev/null
  )
done

# The headers are generated per build; for these two 64-bit targets they must
# be the same, or one architecture would compile against the other's.
diff -r "$work/x86_64-prefix/include" "$work/arm64-prefix/include"
rm -rf "${prefix:?}/include" "${prefix:?}/lib"
mkdir -p "$prefix/lib"
cp -R "$work/x86_64-prefix/include" "$prefix/include"
for library in libssl.a libcrypto.a; do
  lipo -create "$work/x86_64-prefix/lib/$library" "$work/arm64-prefix/lib/$library" \
    -output "$prefix/lib/$library"
  echo "$library: $(lipo -archs "$prefix/lib/$library")"
done
cp "$work/x86_64/LICENSE.txt" "$prefix/LICENSE.txt"
echo "OpenSSL $version, universal and static, in $prefix"
