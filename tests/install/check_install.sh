#!/bin/sh
# Installs a build into a scratch prefix and checks what arrived there:
#
#   sh tests/install/check_install.sh CMAKE BUILD
#
# The programs under PREFIX/bin, the manual pages under
# PREFIX/share/man/man1; the installed programs answer --version and
# --help as the built ones do.  Where groff is at hand the installed pages
# are also rendered with every warning on, and any warning fails the test.
set -u
CMAKE=$1
BUILD=$2

prefix=$(mktemp -d /tmp/vt-inst.XXXXXX) || exit 1
trap 'rm -rf "$prefix"' EXIT
status=0
fail() {
  echo "install: $*" >&2
  status=1
}

if ! "$CMAKE" --install "$BUILD" --prefix "$prefix" >"$prefix/install.log" 2>&1; then
  cat "$prefix/install.log" >&2
  fail "cmake --install failed"
  exit 1
fi

for prog in varnolt varnolt-check varnolt-export mkarea; do
  [ -x "$prefix/bin/$prog" ] || fail "bin/$prog is missing or not executable"
done
for page in varnolt.1 varnolt-check.1 varnolt-export.1 mkarea.1; do
  [ -s "$prefix/share/man/man1/$page" ] || fail "share/man/man1/$page is missing"
done
[ $status -eq 0 ] || exit $status

out=$("$prefix/bin/varnolt" --version)
[ $? -eq 0 ] || fail "varnolt --version did not end with 0"
case $out in
  "varnolt "[0-9]*) ;;
  *) fail "varnolt --version printed: $out" ;;
esac
for prog in varnolt varnolt-check varnolt-export mkarea; do
  "$prefix/bin/$prog" --help >/dev/null
  [ $? -eq 0 ] || fail "$prog --help did not end with 0"
  out=$("$prefix/bin/$prog" --version)
  [ $? -eq 0 ] || fail "$prog --version did not end with 0"
  case $out in
    "$prog "[0-9]*) ;;
    *) fail "$prog --version printed: $out" ;;
  esac
done

if command -v groff >/dev/null 2>&1; then
  for page in varnolt.1 varnolt-check.1 varnolt-export.1 mkarea.1; do
    warnings=$(groff -man -Tutf8 -ww "$prefix/share/man/man1/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
  done
fi
exit $status
