# Completion of the quenlo command's subcommands, options and their values. The table above this
# part (the _quenlo_* variables) is made from the command itself when it is built.

_quenlo() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local path="" i word var words=0
  # The subcommands given so far, skipping the values of the options before them, and how many
  # of the last one's own words (not options) came after it.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    var=_quenlo_with_value${path}
    if [[ $word == -* ]]; then
      [[ $word != *=* && " ${!var} " == *" $word "* ]] && ((i++))
      continue
    fi
    var=_quenlo_commands${path}
    if [[ " ${!var} " == *" $word "* ]]; then
      path+="_${word//[^a-zA-Z0-9]/_}"
      words=0
    else
      ((words++))
    fi
  done

  local prev=""
  ((COMP_CWORD > 1)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  var=_quenlo_with_value${path}
  if [[ $prev == -* && " ${!var} " == *" $prev "* ]]; then
    var=_quenlo_values${path}_${prev//[^a-zA-Z0-9]/_}
    case ${!var-} in
      @devices)
        # A bare name is a device in /dev (ttyUSB0); a path is completed as a path (/dev/pts/3).
        if [[ $cur == */* ]]; then
          COMPREPLY=($(compgen -f -- "$cur"))
        else
          COMPREPLY=($(compgen -W "$(shopt -s nullglob && cd /dev 2>/dev/null && echo tty[A-Z]*)" -- "$cur"))
        fi
        ;;
      @files) COMPREPLY=($(compgen -f -- "$cur")) ;;
      *) COMPREPLY=($(compgen -W "${!var-}" -- "$cur")) ;;
    esac
    return 0
  fi

  if [[ $cur == -* ]]; then
    var=_quenlo_options${path}
    COMPREPLY=($(compgen -W "${!var}" -- "$cur"))
  else
    var=_quenlo_commands${path}
    COMPREPLY=($(compgen -W "${!var}" -- "$cur"))
    # The subcommand's argument, when it is a file (replay FILE, settings show FILE).
    var=_quenlo_positional${path}
    [[ ${!var-} == @files ]] && COMPREPLY+=($(compgen -f -- "$cur"))
    # The words of the argument at this place (get ADDRESS REGISTER MODE: b w c i).
    var=_quenlo_positional${path}_$((words + 1))
    [[ -n ${!var-} ]] && COMPREPLY+=($(compgen -W "${!var}" -- "$cur"))
  fi
  return 0
}
complete -F _quenlo quenlo
