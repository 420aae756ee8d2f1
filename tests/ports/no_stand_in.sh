#!/bin/sh
# Fails when the program given carries the IOKit/CoreFoundation stand-in.
set -eu
program="$1"
symbols="$(nm -C "$program")"
# A symbol table without the scanner would pass for the wrong reason.
if ! printf '%s\n' "$symbols" | grep -q 'ComPortScanner::Scan'; then
  echo "no ComPortScanner::Scan in $program: not the program, or stripped" >&2
  exit 1
fi
if printf '%s\n' "$symbols" | grep -E 'CFStringGetCString|IOServiceMatching'; then
  echo "$program carries the IOKit/CoreFoundation stand-in" >&2
  exit 1
fi
