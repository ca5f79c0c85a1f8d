# bash completion for tarvelmint and tarvelmint-check: the options, the values of -t, -e, -s
# and -a, and file names elsewhere. Installed under both program names.

_tarvelmint() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # "=" is a word break: "--type=cr" arrives as "--type" "=" "cr".
  if [[ $cur == "=" ]]; then
    cur=""
  elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi

  local options="-h --help -t --type -e --en -s --section -a --addcheck"
  if [[ ${COMP_WORDS[0]##*/} == tarvelmint-check* ]]; then
    options+=" -x --extract --name --json --fill -V --version"
  else
    options="-h --help -n --name ${options#-h --help }"
  fi

  local words=""
  case $prev in
    -t | --type) words="sum32 crc32" ;;
    -e | --en) words="little big" ;;
    -s | --section) words="0 1024 2048" ;;
    -a | --addcheck) words="1 0" ;;
    *) [[ $cur == -* ]] && words=$options ;;
  esac
  if [[ -n $words ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
  else
    compopt -o filenames 2> /dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}

complete -F _tarvelmint tarvelmint tarvelmint-check
