#!/usr/bin/env bash
# The completion scripts `velmora completion SHELL` writes, run by the shells themselves:
# bash's completion function called as bash calls it, fish's `complete -C`, and zsh's
# syntax and registration (zsh and fish are checked where they are installed).
#   completion_test.sh VELMORA_BINARY WORK_DIR
set -uo pipefail
cli=$1 work=$2
rm -rf "$work"
mkdir -p "$work/files/sub"
touch "$work/files/notes.txt" "$work/files/other.json"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for shell in bash zsh fish; do
  "$cli" completion "$shell" >"$work/velmora.$shell" || fail "velmora completion $shell exited $?"
done
rc=0
"$cli" completion tcsh >/dev/null 2>"$work/err" || rc=$?
((rc == 2)) || fail "completion of an unknown shell: exit code $rc, wanted 2"
grep -qF "unknown shell 'tcsh'" "$work/err" || fail "completion of an unknown shell: $(cat "$work/err")"

# bash_complete WORDS...: the candidates for the last word, one a line, as bash's
# completion function leaves them in COMPREPLY.
bash_complete() {
  bash -c 'source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _velmora
    printf "%s\n" "${COMPREPLY[@]}"' _ "$work/velmora.bash" velmora "$@"
}

# Each case: the words after "velmora" (the last one being completed, "" for a new word),
# what must be offered and what must not ("-" for nothing to check).
f=$work/files
while IFS='|' read -r name words want refuse; do
  read -r -a argv <<<"$words"
  [[ $words == *' ' || -z $words ]] && argv+=("")
  argv=("${argv[@]//FILES/$f}")
  got=$(bash_complete "${argv[@]}")
  [[ $want == - ]] && want=
  for word in $want; do
    word=${word//FILES/$f}
    grep -qxF -- "$word" <<<"$got" || fail "bash, $name: '$word' not offered (offered: $(tr '\n' ' ' <<<"$got"))"
  done
  if [[ $refuse != - ]]; then
    for word in $refuse; do
      grep -qxF -- "$word" <<<"$got" && fail "bash, $name: '$word' offered"
    done
  fi
done <<'EOF'
commands|| send inbox watch presence users put get completion help|--origin
a command by its start|se|send|inbox
global options|--or|--origin|-
a global option's value is not the command|--origin https://x wa|watch|-
a command's options with the global ones|watch -|--interval --count --for --origin --cert --key --verbose|--heartbeat --online
another command's option|presence t a u --he|--heartbeat|-
a flag does not take the next word|--json pu|put|-
files after an option that takes one|--ca-file FILES/no|FILES/notes.txt|FILES/other.json
files after @|send alice bob @FILES/ot|@FILES/other.json|FILES/other.json
no files elsewhere|send alice bob FILES/no|-|FILES/notes.txt
the shells|completion |bash zsh fish|send
the commands of help|help pu|put|-
nothing for a value|-t |-|send --origin
EOF

if command -v fish >/dev/null; then
  fish -n "$work/velmora.fish" || fail "fish: the script does not parse"
  fish_complete() {
    fish --no-config -c "source '$work/velmora.fish'; complete -C '$1'" 2>&1 | cut -f1
  }
  while IFS='|' read -r name line want; do
    line=${line//FILES/$f}
    got=$(fish_complete "velmora $line")
    for word in $want; do
      word=${word//FILES/$f}
      grep -qxF -- "$word" <<<"$got" || fail "fish, $name: '$word' not offered (offered: $(tr '\n' ' ' <<<"$got"))"
    done
  done <<'EOF'
commands||send completion help
global options|--ori|--origin
a command's option|watch --cou|--count
files after @|send alice bob @FILES/no|@FILES/notes.txt
the shells|completion |bash zsh fish
EOF
else
  echo "fish is not installed: its script is not checked"
fi

if command -v zsh >/dev/null; then
  zsh -n "$work/velmora.zsh" || fail "zsh: the script does not parse"
  registered=$(zsh -f -c "autoload -U compinit && compinit -u -d '$work/zcompdump' && source '$work/velmora.zsh' && print -r -- \$_comps[velmora]" 2>&1)
  [[ $registered == _velmora ]] || fail "zsh: sourcing the script does not register _velmora: $registered"
  [[ $(head -1 "$work/velmora.zsh") == '#compdef velmora' ]] || fail "zsh: the script does not start with #compdef"
else
  echo "zsh is not installed: its script is not checked"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
