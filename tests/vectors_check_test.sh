#!/usr/bin/env bash
# Runs every known-answer file of docs/vectors/ through tarvelmint-check with its layout given
# and compares the verdict with the table: the exit status, and the line that names the fault
# (for a bad record, the first bad chunk).
# Usage: vectors_check_test.sh VECTORS_DIRECTORY [RUNNER...] CHECKER
# The checker prints a line for every file it is given, so a run that prints nothing is a fault.
# Under a runner (Wine), about one run in a thousand ends with status 1 and prints nothing,
# never twice in a row and never with Wine's error channels on: such a run is made once more,
# and the last line counts it.
set -uo pipefail
vectors=$1
shift
failures=0
silent=0
fail() {
  echo "FAIL: $file ($kind $order $section $trailer, expected $verdict $first_bad): $*"
  echo "$out" | sed 's/^/    /'
  failures=$((failures + 1))
}

# check: runs the checker on $file with its layout given, into $out and $status.
check() {
  out=$(cd "$vectors" && "$@" -t "$kind" -e "$order" -s "$section" -a "$trailer" "$file" 2>&1 < /dev/null)
  status=$?
}

while IFS=$'\t' read -r file kind order section trailer verdict first_bad _; do
  [[ $file == file ]] && continue
  check "$@"
  if [[ -z $out && $# -gt 1 ]]; then
    silent=$((silent + 1))
    check "$@"
  fi
  [[ -n $out ]] || { fail "printed nothing (exit status $status)"; continue; }
  first=$(grep -m1 -o "^$file: chunk [0-9]* bad:" <<< "$out" | sed 's/.*chunk \([0-9]*\) bad:/\1/')
  size_line=$(grep "^$file: file size [0-9]*: .* for the layout$" <<< "$out")
  trailer_line=$(grep "^$file: trailer bad:" <<< "$out")
  wanted_status=1
  [[ $verdict == ok ]] && wanted_status=0
  [[ $status == "$wanted_status" ]] || { fail "exit status $status"; continue; }
  case $verdict in
    ok) [[ $out == "$file: ok: "* ]] || fail "no ok line" ;;
    bad_record) [[ $first == "$first_bad" ]] || fail "first bad chunk ${first:-none}" ;;
    bad_trailer) [[ -z $first && -z $size_line && -n $trailer_line ]] || fail "not a bad trailer alone" ;;
    bad_size) [[ -z $first && $size_line == *"too long or"* ]] || fail "not a size no image has" ;;
    too_short) [[ -z $first && -n $size_line && $size_line != *"too long"* ]] || fail "not too short" ;;
    *) fail "unknown verdict" ;;
  esac
done < "$vectors/index.tsv"
rows=$(($(wc -l < "$vectors/index.tsv") - 1))
echo "$rows vectors, $failures failed$([[ $silent == 0 ]] || echo ", $silent run again after printing nothing")"
[[ $rows -gt 0 && $failures == 0 ]]
