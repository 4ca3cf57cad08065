#!/usr/bin/env bash
# Runs the example twice in a new root and checks what it prints: the
# database path, the caller's change and the expert's change nested in the
# same delivery, the expert's limit, and one device after the first run,
# two after the second.
#   run-twice.sh <vls_example> <registrar file>
set -uo pipefail
example=$1
registrar=$2

root=$(mktemp -d "${TMPDIR:-/tmp}/vls-example.XXXXXX") || exit 1
# The letter after the process id keeps one run's prefix from matching another's.
namespace="vlsexample$$run"
cleanup() {
  rm -rf "$root"
  # The named events and lock files of the runs, by their namespace.
  rm -f /dev/shm/"$namespace"* /dev/shm/sem."$namespace"* 2>/dev/null
}
trap cleanup EXIT
mkdir -p "$root/c/qo-rt/system"
cp "$registrar" "$root/c/qo-rt/system/vls.vlr" || exit 1

failures=0
expect() {  # expect <run> <output> <fixed text>
  if ! grep -qF -- "$3" <<<"$2"; then
    echo "run $1: missing line: $3"
    failures=$((failures + 1))
  fi
}

for run in 1 2; do
  # Traced into a file of the root, shown when the run fails.
  trace="$root/trace-$run.txt"
  output=$(VLS_ROOT="$root" VLS_NAMESPACE="$namespace" VLS_RTLOG_ECHO=0 VLS_TRACE_MASK=27 \
           VLS_TRACE_FILE="$trace" "$example" 2>&1)
  status=$?
  echo "---- run $run (exit $status)"
  echo "$output"
  if [ $status -ne 0 ]; then
    echo "run $run: exit code $status; the end of its trace:"
    tail -n 60 "$trace" 2>/dev/null
    failures=$((failures + 1))
  fi
  expect $run "$output" "database: $root/c/qo-rt/system/config3.vls"
  expect $run "$output" "object added "
  expect $run "$output" "of class {5A3D1E10-7C21-4B9E-8F30-6A1B2C3D4E10}"
  expect $run "$output" "begin group {5A3D1E20-7C21-4B9E-8F30-6A1B2C3D4E20} (sampleExpert)"
  expect $run "$output" "attributes 0x5AC07103"
  expect $run "$output" "the expert's change was delivered nested in the commit's"
  expect $run "$output" "Limit of the device, set by sampleExpert: 42"
  expect $run "$output" "stored devices: $run"
done

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "both runs as expected"
