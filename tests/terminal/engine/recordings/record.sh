#!/bin/sh
# Records the real programs' output the terminal fuzz test mutates: each program on a pseudo-terminal
# of 24 x 80 under script(1), the typescript's own first and last lines taken off. Run from this
# folder; the recordings are kept small on purpose.
set -eu
export TERM=xterm-256color LANG=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'def main():\n    return undefined_name\n\nmain()\n' > "$work/trace.py"
seq 1 200 | sed 's/$/ lorem ipsum dolor sit amet/' > "$work/text.txt"
printf 'Hello \344\270\226\347\225\214 \360\237\230\200 caf\303\251 e\314\201 \360\237\221\215\360\237\217\275 \360\237\221\250\342\200\215\360\237\221\251\342\200\215\360\237\221\247\n' > "$work/cjk.txt"
record() { # name command...
  name=$1; shift
  script -q -e -c "stty rows 24 cols 80; $*" "$work/$name.raw" < "${INPUT:-/dev/null}" > /dev/null || true
  sed '1d;$d' "$work/$name.raw" > "$name.typescript"
}
record ls 'ls -la --color=always /usr/share/doc | head -40'
record git-log 'git -C "$(git rev-parse --show-toplevel)" log --color=always --graph --stat -4 | head -80'
record traceback "python3 $work/trace.py"
record cjk "cat $work/cjk.txt $work/cjk.txt"
printf ':set number\r:$\r:q!\r' > "$work/vim.keys"
INPUT="$work/vim.keys" record vim "vim -u NONE -N $work/text.txt"
printf ' G q' > "$work/less.keys"
INPUT="$work/less.keys" record less "less -R $work/text.txt"
printf 'q' > "$work/top.keys"
INPUT="$work/top.keys" record top 'top -d 0.2 -n 2'
# Full-screen sessions driven by keys (vttest's menus, Claude Code and Codex on a loopback lane):
# see record_screens.py.
python3 record_screens.py vttest agents drawer
