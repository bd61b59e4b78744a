# Bash completion for mulvex.
#
# Completes every option, short and long; after -o a file name, after -p or
# --processes a thread count; otherwise file names, only *.qrn files (and
# directories) once -d, -t or their long forms are on the line.

_mulvex() {
  local cur prev
  COMPREPLY=()
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

  # Look at the words before the cursor: after "--" everything is a file,
  # and -d/-t (also inside a cluster such as -19d) select compressed files.
  local i word decompress=0 operands_only=0 ultra=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --) operands_only=1; break ;;
      --decompress | --test) decompress=1 ;;
      --ultra) ultra=1 ;;
      --*) ;;
      -?*)
        # A value of -o or -p ends the cluster, so letters after them are
        # not options (as in -ofile.d).
        local letters=${word#-}
        letters=${letters%%[op]*}
        [[ $letters == *[dt]* ]] && decompress=1
        ;;
    esac
  done

  if ((!operands_only)); then
    # A cluster whose first o or p is its last letter (-o, -19p) takes the
    # next word as its value.
    if [[ $prev == -[!-]* ]]; then
      local before=${prev#-}
      before=${before%%[op]*}
      [[ ${#before} -eq $((${#prev} - 2)) ]] && prev=-${prev: -1}
    fi
    case $prev in
      -o)
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        compopt -o filenames 2>/dev/null
        return 0
        ;;
      -p | --processes)
        local cpus
        cpus=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)
        mapfile -t COMPREPLY < <(compgen -W "$(printf '%s\n' 1 2 4 8 16 "$cpus" | sort -nu)" -- "$cur")
        return 0
        ;;
    esac

    if [[ $cur == -[0-9]* ]]; then
      local top=19
      ((ultra)) && top=22
      mapfile -t COMPREPLY < <(compgen -W "$(seq -f -%g 1 "$top")" -- "$cur")
      return 0
    fi
    if [[ $cur == -* ]]; then
      local opts="-p --processes -d --decompress -o -f --force --rm -k --keep
                  -h --help -V --version -v --verbose -q --quiet -c --stdout -r --ultra
                  -C --check --no-check -t --test --"
      mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
      return 0
    fi
  fi

  compopt -o filenames 2>/dev/null
  if ((decompress)); then
    # Directories (to descend into) and compressed files; names may hold
    # spaces, so each candidate is read as one line.
    mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.qrn' -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
  return 0
}

complete -F _mulvex mulvex
