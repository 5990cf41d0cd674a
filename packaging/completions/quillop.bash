# bash completion for quillop: commands, each command's options, and files.
_quillop() {
  local cur prev words cword
  _init_completion || return

  local commands="join list check split help"
  if [[ $cword -eq 1 ]]; then
    COMPREPLY=($(compgen -W "$commands --help -h --version -V" -- "$cur"))
    return
  fi

  local options
  case ${words[1]} in
    join) options="-q --quiet --no-notes --no-warnings --cue -f --force -h --help" ;;
    list) options="-q --quiet -H --human-readable --json --cue -h --help" ;;
    check) options="-q --quiet --json -h --help" ;;
    split)
      case $prev in
        -d | --dir)
          _filedir -d
          return
          ;;
      esac
      options="-q --quiet -d --dir -f --force --no-check -h --help"
      ;;
    help)
      [[ $cword -eq 2 ]] && COMPREPLY=($(compgen -W "join list check split" -- "$cur"))
      return
      ;;
    *) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    _filedir
  fi
}
complete -F _quillop quillop
