#!/usr/bin/env bash
# Installs the build in BUILD_DIR under a scratch prefix and checks that
# the program lands in bin/ and runs, and the manual in share/man/man1.
#
#   install_check.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/zelvorn-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/zelvorn"
test -f "$prefix/share/man/man1/zelvorn.1"
got=$("$prefix/bin/zelvorn" --version)
if [ "$got" != "zelvorn $version" ]; then
  echo "installed zelvorn --version says '$got'" >&2
  exit 1
fi
# Only those two files.
count=$(find "$prefix" -type f | wc -l)
if [ "$count" -ne 2 ]; then
  echo "installed $count files:" >&2
  find "$prefix" -type f >&2
  exit 1
fi
