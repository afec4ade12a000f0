#!/bin/sh
# Runs a program with bad arguments: it must refuse them before doing
# anything, with exit code 2, a message on stderr and nothing on stdout.
#   expect_usage_error.sh <program> [arguments...]
out=$("$@" 2>/tmp/expect_usage_error.$$)
rc=$?
err=$(cat /tmp/expect_usage_error.$$)
rm -f /tmp/expect_usage_error.$$
if [ "$rc" -ne 2 ] || [ -z "$err" ] || [ -n "$out" ]; then
  echo "expected exit code 2 and a message on stderr: got $rc, stderr [$err], stdout [$out]"
  exit 1
fi
echo "$err"
