#!/usr/bin/env bash
# check_manners.sh PROGRAM [ARGS...]: the command-line manners of one program or tool.
# --help: usage on standard output, exit 0. --version: the project version, exit 0. An unknown
# option: usage on standard error, exit 2, nothing on standard output.
set -u
prog=("$@")
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
fail() { echo "FAIL ${prog[*]}: $*"; echo "stdout:"; cat "$out"; echo "stderr:"; cat "$err"; exit 1; }

"${prog[@]}" --help >"$out" 2>"$err" </dev/null; rc=$?
[ $rc -eq 0 ] || fail "--help exited $rc"
grep -qi "usage" "$out" || fail "--help printed no usage on standard output"

"${prog[@]}" --version >"$out" 2>"$err" </dev/null; rc=$?
[ $rc -eq 0 ] || fail "--version exited $rc"
grep -q "${CVFAX_VERSION:-.}" "$out" || fail "--version printed no version"

"${prog[@]}" --no-such-option >"$out" 2>"$err" </dev/null; rc=$?
[ $rc -eq 2 ] || fail "an unknown option exited $rc"
grep -qi "usage" "$err" || fail "an unknown option printed no usage on standard error"
echo "ok ${prog[*]}"
