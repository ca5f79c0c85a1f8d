#!/usr/bin/env bash
# Sources a bash completion script and asks its completion function what it offers, the way
# bash does on Tab: COMP_WORDS holds the words of the line (with "=" split off as bash splits
# it), COMP_CWORD the one being completed.
# Usage: completion_test.sh COMPLETION_SCRIPT
set -uo pipefail
# shellcheck source=/dev/null
source "$1"

failures=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/sample.bin" "$scratch/sample.bin.crc32[73147371]" "$scratch/other.txt"
cd "$scratch" || exit 1

# expect "LINE" "WANTED..." : the words offered for the last word of LINE, in any order.
expect() {
  local line=$1 wanted=$2
  local -a COMP_WORDS COMPREPLY=()
  read -ra COMP_WORDS <<< "$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  local COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  local registration function
  registration=$(complete -p "${COMP_WORDS[0]}" 2> /dev/null) || {
    echo "FAIL: no completion registered for ${COMP_WORDS[0]}"
    failures=$((failures + 1))
    return
  }
  function=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<< "$registration")
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
  wanted=$(tr ' ' '\n' <<< "$wanted" | sort | xargs)
  if [[ $got != "$wanted" ]]; then
    echo "FAIL: '$line' offers [$got], wanted [$wanted]"
    failures=$((failures + 1))
  fi
}

builder_options="-h --help -n --name -t --type -e --en -s --section -a --addcheck"
checker_options="-h --help -t --type -e --en -s --section -a --addcheck -x --extract --name --json --fill -V --version"
expect "tarvelmint -" "$builder_options"
expect "tarvelmint --" "--help --name --type --en --section --addcheck"
expect "tarvelmint -n sample.bin -t " "sum32 crc32"
expect "tarvelmint --type c" "crc32"
expect "tarvelmint --type = " "sum32 crc32"
expect "tarvelmint -e " "little big"
expect "tarvelmint -a " "1 0"
expect "tarvelmint -n sam" "sample.bin sample.bin.crc32[73147371]"
expect "tarvelmint-check -" "$checker_options"
expect "tarvelmint-check -t " "sum32 crc32"
expect "tarvelmint-check --j" "--json"
expect "tarvelmint-check --fi" "--fill"
expect "tarvelmint-check -s 1024 sample.bin.c" "sample.bin.crc32[73147371]"
expect "tarvelmint-check -x " "other.txt sample.bin sample.bin.crc32[73147371]"

((failures == 0)) && echo "completion: all cases pass"
exit $((failures > 0))
