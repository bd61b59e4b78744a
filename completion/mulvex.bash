# Bash completion for mulvex.
#
# Completes every option, short and long; after -o a file name, after -p,
# --processes, -T or --threads a thread count, after -M or --memlimit a
# size; otherwise file names, only *.qrn files (and directories) once -d,
# -t, -l or their long forms are on the line (until a later -z).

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
      --decompress | --uncompress | --test | --list) decompress=1 ;;
      --compress) decompress=0 ;;
      --ultra) ultra=1 ;;
      --*) ;;
      -?*)
        # A value of -o, -p, -T or -M ends the cluster, so letters after
        # them are not options (as in -ofile.d); the last of d, t, l and z
        # decides.
        local letters=${word#-}
        letters=${letters%%[opTM]*}
        letters=${letters//[!dtlz]/}
        if [[ -n $letters ]]; then
          [[ ${letters: -1} == z ]] && decompress=0 || decompress=1
        fi
        ;;
    esac
  done

  if ((!operands_only)); then
    # A cluster whose first o, p, T or M is its last letter (-o, -19p)
    # takes the next word as its value.
    if [[ $prev == -[!-]* ]]; then
      local before=${prev#-}
      before=${before%%[opTM]*}
      [[ ${#before} -eq $((${#prev} - 2)) ]] && prev=-${prev: -1}
    fi
    case $prev in
      -o)
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        compopt -o filenames 2>/dev/null
        return 0
        ;;
      -p | --processes | -T | --threads)
        local cpus zero=""
        cpus=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)
        [[ $prev == -T || $prev == --threads ]] && zero=0
        mapfile -t COMPREPLY < <(compgen -W "$(printf '%s\n' $zero 1 2 4 8 16 "$cpus" | sort -nu)" -- "$cur")
        return 0
        ;;
      -M | --memlimit)
        mapfile -t COMPREPLY < <(compgen -W "0 256MiB 512MiB 1GiB 2GiB 4GiB 8GiB" -- "$cur")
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
      local opts="-p --processes -T --threads -M --memlimit -d --decompress --uncompress
                  -z --compress -o -f --force --rm -k --keep -h --help -V --version
                  -v --verbose -q --quiet -c --stdout --to-stdout -r --recursive --ultra
                  --fast --best -C --check --no-check -t --test -l --list --progress --"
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
