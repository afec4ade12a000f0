#!/bin/sh
# Runs `<program> --help`: it must print its usage on stdout and exit with 0,
# without starting anything (nothing on stderr).
#   expect_help.sh <program>
out=$("$1" --help 2>/tmp/expect_help.$$)
rc=$?
err=$(cat /tmp/expect_help.$$)
rm -f /tmp/expect_help.$$
case "$out" in
  usage:*) ;;
  *) rc="$rc (no usage on stdout)" ;;
esac
if [ "$rc" != 0 ] || [ -n "$err" ]; then
  echo "expected exit code 0 and the usage on stdout: got $rc, stdout [$out], stderr [$err]"
  exit 1
fi
echo "$out"
