#!/usr/bin/env bash
# Our terminal against the packaged terminal emulators, on the same bytes, the same X server, the
# same size and font: for each input kind (coloured text, short lines as `seq` prints them, a
# Unicode mix of CJK, combining marks and emoji), each peer runs `cat FILE` at 120 x 40 under one
# Xvfb, timed from the start of cat to its end by a wrapper inside the terminal; ours is
# terminal_throughput --capture in a real X window (QT_QPA_PLATFORM=xcb): cat, the pty, the engine,
# the view, the capture pipeline and the relay until it has stored the last byte; once more without
# capture; and once with capture on and off in alternating slices of one run (--alternate). The
# runs are interleaved (round by round, kind by kind, terminal by terminal, the order turning each
# round) so that all see the same machine. The X server takes a display number no other server
# holds (Xvfb -displayfd), so that two runs at once do not meet. Nothing is pinned to cores: the
# relay runs beside ours on the same machine, as a user's would.
#
#   benchmarks/terminal_peers.sh [--rounds N] [--megabytes N] [--kind KIND ...]
#                                [--peers "st xterm ..."] [--timeout SECONDS] [--no-install]
#
# KIND: coloured, short-lines, unicode (all three by default). Peers: st, alacritty, kitty, konsole
# and gnome-terminal by default, those of them that run each kind's input in under a minute (one
# qualifying run each, before the rounds); --peers names others (xterm, which takes minutes) and
# runs them whatever their time, each run stopped after --timeout seconds (180 by default) and
# shown as "<" the rate it would have needed. Missing peers (and Xvfb) are installed with apt-get
# unless --no-install; one that cannot be installed or does not start here is left out, and the
# script says why.
#
# Prints one table per kind, each figure as the median of the rounds and its spread (the lowest and
# highest round): each terminal's MB/s; the CPU time per MB ours spent (the kernel's count for a
# thread or a process) with capture on and off, its GUI thread and its whole process, and the
# relay's, from separate runs and from the run with alternating slices (a busy machine moves the
# CPU time of the same work by a quarter or more between runs seconds apart, far less between the
# slices of one run, so the capture goals are judged on those); the ratios within each round
# (capture on / off, ours / the fastest peer, end to end and by cat's own rate); the share of the
# time until cat ended that ours' GUI thread waited for a CPU or had nothing to digest; the load
# average at the start and end of each round.
# Rounds whose load average stayed below 2 are summed up again on their own, where the wall-clock
# ratio to the peers means most. Peers run with their own defaults apart from size and font
# (scrollback differs between them), and with a configuration folder of their own, so that nothing
# of the user's is read or changed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds=7
megabytes=40
kinds=()
peers=(st alacritty kitty konsole gnome-terminal)
peers_given=0
per_run_timeout=180
qualifying_limit=60 # seconds: a default peer slower than this on any kind is left out
install=1
goal=1.3 # ours with capture / the fastest peer, on every kind
low_load=2
usage() {
    echo "usage: $0 [--rounds N] [--megabytes N] [--kind coloured|short-lines|unicode ...] [--peers \"st xterm ...\"] [--timeout SECONDS] [--no-install]" >&2
    exit 2
}
while [[ $# -gt 0 ]]; do
    case "$1" in
    --rounds) [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || usage; rounds="$2"; shift 2 ;;
    --megabytes) [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || usage; megabytes="$2"; shift 2 ;;
    --kind) [[ $# -ge 2 && "$2" =~ ^(coloured|short-lines|unicode)$ ]] || usage; kinds+=("$2"); shift 2 ;;
    --peers) [[ $# -ge 2 ]] || usage; read -r -a peers <<<"$2"; peers_given=1; shift 2 ;;
    --timeout) [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || usage; per_run_timeout="$2"; shift 2 ;;
    --no-install) install=0; shift ;;
    *) usage ;;
    esac
done
[[ ${#kinds[@]} -gt 0 ]] || kinds=(coloured short-lines unicode)
for peer in "${peers[@]}"; do
    [[ "$peer" =~ ^(st|xterm|alacritty|kitty|konsole|gnome-terminal)$ ]] || { echo "unknown peer: $peer" >&2; usage; }
done

say() { echo "$*" >&2; }

# ---- What is needed, installed when missing --------------------------------------------------------

# peer -> Debian package; gnome-terminal also needs a session bus and gsettings for its font.
declare -A package=([st]=stterm [xterm]=xterm [alacritty]=alacritty [kitty]=kitty [konsole]=konsole
    [gnome-terminal]=gnome-terminal)
declare -A binary=([st]=stterm [xterm]=xterm [alacritty]=alacritty [kitty]=kitty [konsole]=konsole
    [gnome-terminal]=gnome-terminal)
needed=()
command -v Xvfb >/dev/null || needed+=(xvfb)
command -v xwininfo >/dev/null || needed+=(x11-utils)
for peer in "${peers[@]}"; do
    command -v "${binary[$peer]}" >/dev/null || needed+=("${package[$peer]}")
done
if [[ " ${peers[*]} " == *" gnome-terminal "* ]]; then
    command -v dbus-run-session >/dev/null || needed+=(dbus-daemon)
    command -v gsettings >/dev/null || needed+=(libglib2.0-bin)
    dpkg-query -W -f='${Status}' dconf-gsettings-backend 2>/dev/null | grep -q ' installed' ||
        needed+=(dconf-gsettings-backend)
fi
if [[ ${#needed[@]} -gt 0 ]]; then
    if [[ $install -eq 0 ]]; then
        say "missing and not installed (--no-install): ${needed[*]}"
    else
        sudo=()
        [[ $(id -u) -eq 0 ]] || sudo=(sudo)
        say "installing ${needed[*]}"
        "${sudo[@]}" apt-get update -q >&2 || say "apt-get update failed; trying the package lists as they are"
        for name in "${needed[@]}"; do
            DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "$name" >&2 ||
                say "could not install $name"
        done
    fi
fi
command -v Xvfb >/dev/null || { say "Xvfb is not installed"; exit 1; }

program="$root/build/benchmarks/terminal_throughput"
if [[ ! -x "$program" ]]; then
    "$root/scripts/build" >&2
fi

# ---- The work folder, the X server ------------------------------------------------------------------

work="$(mktemp -d "${TMPDIR:-/tmp}/terminal_peers.XXXXXX")"
xvfb_pid=""
cleanup() {
    [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 96 dpi, so that "9 pt" is the same 12 pixels for every terminal.
Xvfb -displayfd 3 -screen 0 1920x1200x24 -dpi 96 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for ((i = 0; i < 100; ++i)); do
    [[ -s "$work/display" ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
done
[[ -s "$work/display" ]] || { say "Xvfb did not start:"; cat "$work/xvfb.log" >&2; exit 1; }
DISPLAY=":$(head -n1 "$work/display")"
export DISPLAY

# The peers (and ours) read and write their configuration here, not in the user's home.
mkdir -p "$work/config" "$work/data" "$work/cache" "$work/runtime" "$work/inputs" "$work/runs"
chmod 700 "$work/runtime"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime" LANG=C.UTF-8 LC_ALL=C.UTF-8
unset DBUS_SESSION_BUS_ADDRESS

# Inside each peer: time cat (bash's clock, microseconds), write "start end" to the result file.
cat >"$work/timed_cat.sh" <<'EOF'
#!/bin/bash
t0=$EPOCHREALTIME
cat "$1"
t1=$EPOCHREALTIME
echo "$t0 $t1" >"$2"
EOF
# Before measuring: what size the terminal gave the program, and the X windows then.
cat >"$work/probe.sh" <<'EOF'
#!/bin/bash
{ stty size; xwininfo -root -tree 2>/dev/null | grep -E '^ +0x[0-9a-f]+ "'; } >"$1.tmp" 2>&1
mv "$1.tmp" "$1"
EOF
# gnome-terminal: its font is a profile setting (in this session's own dconf database).
cat >"$work/gnome_terminal.sh" <<'EOF'
#!/bin/bash
profile=org.gnome.Terminal.Legacy.Profile:/org/gnome/terminal/legacy/profiles:/:b1dcc9dd-5262-4d8d-a863-c897e6d979b9/
gsettings set "$profile" use-system-font false
gsettings set "$profile" font "$FONT_FAMILY $FONT_POINTS"
exec gnome-terminal --wait --geometry="$COLS"x"$ROWS" -- "$@"
EOF
chmod +x "$work/timed_cat.sh" "$work/probe.sh" "$work/gnome_terminal.sh"

# ---- The inputs: terminal_throughput's own generator, the same bytes for all ---------------------

for kind in "${kinds[@]}"; do
    QT_QPA_PLATFORM=offscreen "$program" --write-input "$kind" "$work/inputs/$kind.txt" --megabytes "$megabytes" \
        2>/dev/null || { say "could not write the $kind input"; exit 1; }
done

# Our font, as the view picks it under this X server: the peers get the same. (A short run, which
# also warms the font cache and the relay's first start.)
head -c 200000 "$work/inputs/${kinds[0]}.txt" >"$work/small.txt"
QT_QPA_PLATFORM=xcb timeout 300 "$program" --capture --input "$work/small.txt" >"$work/ours_probe.txt" 2>&1 || true
font_line="$(grep -m1 '^terminal: ' "$work/ours_probe.txt" || true)"
FONT_FAMILY="$(sed -nE 's/.*, font (.*) ([0-9.]+) pt \(([0-9]+) px\).*/\1/p' <<<"$font_line")"
FONT_POINTS="$(sed -nE 's/.*, font (.*) ([0-9.]+) pt \(([0-9]+) px\).*/\2/p' <<<"$font_line")"
platform="$(sed -nE 's/.*, platform ([a-z]+).*/\1/p' <<<"$font_line")"
if [[ -z "$FONT_FAMILY" || "$platform" != xcb ]]; then
    say "our terminal did not run in an X window; it printed:"
    cat "$work/ours_probe.txt" >&2
    exit 1
fi
ROWS=40 COLS=120
export FONT_FAMILY FONT_POINTS ROWS COLS

# Runs PROGRAM ARGS... in PEER at COLS x ROWS with our font, for at most LIMIT seconds.
run_peer() {
    local peer="$1" limit="$2" log="$3"
    shift 3
    local cmd=()
    case "$peer" in
    st) cmd=(stterm -f "$FONT_FAMILY:size=$FONT_POINTS" -g "${COLS}x$ROWS" -e "$@") ;;
    xterm) cmd=(xterm -fa "$FONT_FAMILY" -fs "$FONT_POINTS" -geometry "${COLS}x$ROWS" -e "$@") ;;
    alacritty) cmd=(alacritty -o "font.size=$FONT_POINTS" -o "font.normal.family=\"$FONT_FAMILY\""
        -o "window.dimensions.columns=$COLS" -o "window.dimensions.lines=$ROWS" -e "$@") ;;
    kitty) cmd=(kitty -o "font_size=$FONT_POINTS" -o "font_family=$FONT_FAMILY" -o remember_window_size=no
        -o "initial_window_width=${COLS}c" -o "initial_window_height=${ROWS}c" "$@") ;;
    konsole) cmd=(konsole --nofork --separate -p "TerminalColumns=$COLS" -p "TerminalRows=$ROWS"
        -p "Font=$FONT_FAMILY,$FONT_POINTS" -e "$@") ;;
    gnome-terminal) cmd=(dbus-run-session -- "$work/gnome_terminal.sh" "$@") ;;
    esac
    timeout -k 10 "$limit" "${cmd[@]}" >"$log" 2>&1 </dev/null
}

# ---- Which peers start here, at what size -------------------------------------------------------------

running=()
declare -A about
for peer in "${peers[@]}"; do
    if ! command -v "${binary[$peer]}" >/dev/null; then
        say "left out: $peer (package ${package[$peer]} is not installed and could not be)"
        continue
    fi
    result="$work/probe.$peer"
    run_peer "$peer" 60 "$work/probe.$peer.log" "$work/probe.sh" "$result" || true
    if [[ ! -s "$result" ]]; then
        say "left out: $peer (it did not start here; it printed:)"
        tail -n 5 "$work/probe.$peer.log" | sed 's/^/    /' >&2
        continue
    fi
    size="$(head -n1 "$result")"
    if [[ "$size" != "$ROWS $COLS" ]]; then
        say "left out: $peer (it gave the program $size rows and columns, not $ROWS $COLS)"
        continue
    fi
    # Its window: the largest top-level one (the others are helpers of a pixel or ten).
    window="$(sed -nE 's/.* ([0-9]+)x([0-9]+)\+-?[0-9]+\+-?[0-9]+ .*/\1 \2/p' "$result" |
        awk '$1 * $2 > best { best = $1 * $2; size = $1 " x " $2 } END { print size }')"
    version="$(dpkg-query -W -f='${Version}' "${package[$peer]}" 2>/dev/null || echo '?')"
    about[$peer]="${package[$peer]} $version, window ${window:-?} px"
    running+=("$peer")
done

# The default peers: those that run every kind's input in under a minute (a peer asked for by name
# runs whatever its time).
if [[ $peers_given -eq 0 && ${#running[@]} -gt 0 ]]; then
    qualified=()
    for peer in "${running[@]}"; do
        why=""
        for kind in "${kinds[@]}"; do
            result="$work/qualify.$peer.$kind"
            rc=0
            run_peer "$peer" "$qualifying_limit" "$result.log" "$work/timed_cat.sh" "$work/inputs/$kind.txt" "$result" ||
                rc=$?
            [[ -s "$result" ]] && continue
            if [[ $rc -eq 124 || $rc -eq 137 ]]; then
                why="it did not run the $kind input in under $qualifying_limit s; name it with --peers to measure it anyway"
            else
                why="it ended before cat finished the $kind input; it printed: $(tail -n 3 "$result.log" | tr '\n' ' ')"
            fi
            break
        done
        if [[ -n "$why" ]]; then
            say "left out: $peer ($why)"
        else
            qualified+=("$peer")
        fi
    done
    running=(${qualified[@]+"${qualified[@]}"})
fi

load_now() { cut -d' ' -f1 /proc/loadavg; }

echo "terminals at $COLS x $ROWS, font $FONT_FAMILY $FONT_POINTS pt, Xvfb $DISPLAY at 96 dpi; inputs of $megabytes MB from terminal_throughput --write-input; $rounds rounds, interleaved"
echo "machine: $(nproc) cores; load average at the start:$(cut -d' ' -f1-3 /proc/loadavg | sed 's/^/ /')"
echo "peers: ${running[*]:-none}"
for peer in "${running[@]}"; do
    echo "  $peer: ${about[$peer]}"
done

# ---- The runs ----------------------------------------------------------------------------------------

# in_round[NAME.KIND.ROUND]: one round's figure. NAME is a terminal's MB/s (a peer, "ours" with
# capture end to end, "ours-cat" the same run's cat alone, "ours-off" without capture), ours' CPU
# ms per MB ("gui-on", "gui-off", "process-on", "process-off" until cat ended, "stored-on" the
# process until the relay had stored everything, "relay-on" the relay), "held" the share of the
# time the capture held the terminal back (%), "floor" the pty read floor (MB/s), and "load-start",
# "load-end" the load average (1 minute) around the kind's runs in that round. figures[NAME.KIND]
# lists each round's MB/s as shown ("failed", or "<" the bound for a run stopped at the limit).
declare -A figures in_round

# CPU time per MB from a run's output (getrusage, to the microsecond): the GUI thread's and this
# process's until cat ended; with capture also this process's and the relay's (from /proc) until the
# relay had stored everything.
record_cpu() {
    local side="$1" kind="$2" round="$3" out="$4"
    # The GUI thread's share of the time until cat ended spent runnable but waiting for a CPU, and
    # idle (nothing read from the terminal to digest), in percent: what the wall clock lost besides
    # the work itself.
    local sched
    sched="$(sed -nE 's/^until cat ended, on a CPU .*: GUI thread ([0-9.]+) \/ ([0-9.]+) s \/ [0-9]+;.* idle \([^)]*\) ([0-9.]+) s of ([0-9.]+) s.*/\2 \3 \4/p' "$out" | head -n1)"
    if [[ -n "$sched" ]]; then
        read -r wait idle wall <<<"$sched"
        in_round[gui-wait-$side.$kind.$round]="$(awk -v a="$wait" -v w="$wall" 'BEGIN { if (w > 0) printf "%.1f", a * 100 / w }')"
        in_round[gui-idle-$side.$kind.$round]="$(awk -v a="$idle" -v w="$wall" 'BEGIN { if (w > 0) printf "%.1f", a * 100 / w }')"
    fi
    in_round[process-$side.$kind.$round]="$(sed -nE 's/^CPU time until cat ended: [0-9.]+ s in this process \(([0-9.]+) ms per MB.*/\1/p' "$out" | head -n1)"
    in_round[gui-$side.$kind.$round]="$(sed -nE 's/^GUI thread busy .*\(([0-9.]+) ms per MB.*/\1/p' "$out" | head -n1)"
    [[ "$side" == on ]] || return 0
    in_round[stored-on.$kind.$round]="$(sed -nE 's/^CPU time until the relay had stored everything: .*\(([0-9.]+) and [0-9.]+ ms per MB\).*/\1/p' "$out" | head -n1)"
    in_round[relay-on.$kind.$round]="$(sed -nE 's/^CPU time until the relay had stored everything: .*\([0-9.]+ and ([0-9.]+) ms per MB\).*/\1/p' "$out" | head -n1)"
}
# Ours without capture: the same program, window and input.
ours_off_runs() {
    local kind="$1" round="$2"
    local out="$work/runs/ours-off.$kind.$round.txt" mbps
    QT_QPA_PLATFORM=xcb timeout -k 10 900 "$program" --input "$work/inputs/$kind.txt" \
        --rows "$ROWS" --cols "$COLS" >"$out" 2>"$out.err" </dev/null || true
    mbps="$(sed -nE 's/^output throughput: ([0-9.]+) MB\/s.*/\1/p' "$out" | head -n1)"
    if [[ -z "$mbps" ]]; then
        say "ours without capture, $kind, round $round: no figures; it printed:"
        cat "$out" "$out.err" | tail -n 20 >&2
        figures[ours-off.$kind]+=" failed"
        return
    fi
    figures[ours-off.$kind]+=" $mbps"
    in_round[ours-off.$kind.$round]="$mbps"
    record_cpu off "$kind" "$round" "$out"
}
ours_runs() {
    local kind="$1" round="$2"
    local out="$work/runs/ours.$kind.$round.txt"
    QT_QPA_PLATFORM=xcb timeout -k 10 900 "$program" --capture --input "$work/inputs/$kind.txt" \
        --rows "$ROWS" --cols "$COLS" >"$out" 2>"$out.err" </dev/null || true
    local mbps held stored
    mbps="$(sed -nE 's/^output throughput with capture: ([0-9.]+) MB\/s.*/\1/p' "$out" | head -n1)"
    held="$(sed -nE 's/.*the terminal was held back [0-9]+ times, ([0-9.]+) s in all.*/\1/p' "$out" | head -n1)"
    stored="$(grep -c 'stored by the relay exactly and in order: yes' "$out" || true)"
    if [[ -z "$mbps" || "$stored" -ne 2 ]]; then
        say "ours, $kind, round $round: no figures or the relay did not store everything; it printed:"
        cat "$out" "$out.err" | tail -n 20 >&2
        figures[ours.$kind]+=" failed"
        return
    fi
    figures[ours.$kind]+=" $mbps"
    in_round[ours.$kind.$round]="$mbps"
    in_round[ours-cat.$kind.$round]="$(sed -nE 's/.*cat itself ended after [0-9.]+ s, ([0-9.]+) MB\/s.*/\1/p' "$out" | head -n1)"
    in_round[held.$kind.$round]="$(awk -v h="$held" -v m="$mbps" -v b="$(stat -c %s "$work/inputs/$kind.txt")" 'BEGIN { printf "%.0f", h * 100 / (b / 1e6 / m) }')"
    in_round[floor.$kind.$round]="$(sed -nE 's/^pty read floor: ([0-9.]+) MB\/s.*/\1/p' "$out" | head -n1)"
    record_cpu on "$kind" "$round" "$out"
}
# Ours with capture on and off in alternating slices of one run (terminal_throughput --alternate):
# both sides see the same machine at the same moment, so their ratio does not move with the load as
# the ratio of two runs seconds apart does.
ours_alt_runs() {
    local kind="$1" round="$2"
    local out="$work/runs/ours-alt.$kind.$round.txt"
    QT_QPA_PLATFORM=xcb timeout -k 10 900 "$program" --alternate --input "$work/inputs/$kind.txt" \
        --rows "$ROWS" --cols "$COLS" >"$out" 2>"$out.err" </dev/null || true
    local gui process
    gui="$(sed -nE 's/^capture on \/ off in alternating slices, GUI thread: ([0-9.]+) \/ ([0-9.]+) ms per MB, ratio ([0-9.]+).*/\1 \2 \3/p' "$out" | head -n1)"
    process="$(sed -nE 's/^capture on \/ off in alternating slices, whole process: ([0-9.]+) \/ ([0-9.]+) ms per MB, ratio ([0-9.]+).*/\1 \2 \3/p' "$out" | head -n1)"
    if [[ -z "$gui" || -z "$process" ]] || ! grep -q 'stored by the relay exactly and in order: yes' "$out"; then
        say "ours, capture alternating, $kind, round $round: no figures or the relay did not store everything; it printed:"
        cat "$out" "$out.err" | tail -n 20 >&2
        return
    fi
    read -r "in_round[gui-alt-on.$kind.$round]" "in_round[gui-alt-off.$kind.$round]" \
        "in_round[gui-alt-ratio.$kind.$round]" <<<"$gui"
    read -r "in_round[process-alt-on.$kind.$round]" "in_round[process-alt-off.$kind.$round]" \
        "in_round[process-alt-ratio.$kind.$round]" <<<"$process"
}
peer_runs() {
    local peer="$1" kind="$2" round="$3" result="$work/runs/$1.$2.$3.txt"
    local input="$work/inputs/$kind.txt"
    local rc=0 size
    size="$(stat -c %s "$input")"
    run_peer "$peer" "$per_run_timeout" "$result.log" "$work/timed_cat.sh" "$input" "$result" || rc=$?
    if [[ ! -s "$result" && ( $rc -eq 124 || $rc -eq 137 ) ]]; then
        # Too slow to finish within the limit: what it reached is a bound, not a figure.
        figures[$peer.$kind]+=" <$(awk -v b="$size" -v t="$per_run_timeout" 'BEGIN { printf "%.1f", b / 1e6 / t }')"
        return
    fi
    if [[ ! -s "$result" ]]; then
        say "$peer, $kind, round $round: no time recorded (ended or killed before cat finished); it printed:"
        tail -n 5 "$result.log" | sed 's/^/    /' >&2
        figures[$peer.$kind]+=" failed"
        return
    fi
    local mbps
    mbps="$(awk -v b="$size" '{ printf "%.1f", b / 1e6 / ($2 - $1) }' "$result")"
    figures[$peer.$kind]+=" $mbps"
    in_round[$peer.$kind.$round]="$mbps"
}

terminals=(${running[@]+"${running[@]}"} ours ours-off ours-alt)
for ((round = 1; round <= rounds; ++round)); do
    # The order turns each round, so that no terminal always runs right after the same other one.
    n=${#terminals[@]}
    order=()
    for ((i = 0; i < n; ++i)); do
        order+=("${terminals[$(((i + round - 1) % n))]}")
    done
    for kind in "${kinds[@]}"; do
        in_round[load-start.$kind.$round]="$(load_now)"
        for terminal in "${order[@]}"; do
            if [[ "$terminal" == ours ]]; then
                ours_runs "$kind" "$round"
            elif [[ "$terminal" == ours-off ]]; then
                ours_off_runs "$kind" "$round"
            elif [[ "$terminal" == ours-alt ]]; then
                ours_alt_runs "$kind" "$round"
            else
                peer_runs "$terminal" "$kind" "$round"
            fi
        done
        in_round[load-end.$kind.$round]="$(load_now)"
    done
    say "round $round of $rounds done; load average:$(cut -d' ' -f1-3 /proc/loadavg | sed 's/^/ /')"
done

# ---- The tables ----------------------------------------------------------------------------------------

# "MEDIAN (LOWEST to HIGHEST)" of the numbers read (failed runs left out) in FORMAT; the median
# alone with one number, nothing with none.
spread_as() {
    local format="$1"
    tr -s ' ' '\n' | { grep -E '^[0-9.]+$' || true; } | sort -g |
        awk -v f="$format" '{ v[NR] = $1 } END {
            if (!NR) exit
            printf f, (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            if (NR > 1) printf " (" f " to " f ")", v[1], v[NR]
        }'
}
spread() { spread_as "%.1f"; }
# One figure (NAME) of one kind in the rounds given, one a line (empty where a run failed).
values() {
    local name="$1" kind="$2" r
    shift 2
    for r in "$@"; do
        echo "${in_round[$name.$kind.$r]:-}"
    done
}
# A / B for each of the rounds given where both figures exist.
ratios() {
    local a="$1" b="$2" kind="$3" r
    shift 3
    for r in "$@"; do
        local x="${in_round[$a.$kind.$r]:-}" y="${in_round[$b.$kind.$r]:-}"
        [[ -n "$x" && -n "$y" ]] && awk -v a="$x" -v b="$y" 'BEGIN { if (b > 0) printf "%.3f\n", a / b }'
    done
    return 0
}
# Ours with capture / the fastest peer of the same round, for each of the rounds given (OURS names
# which figure of ours: "ours" end to end by default, "ours-cat" cat's own rate).
to_peer_ratios() {
    local kind="$1" r peer
    shift
    for r in "$@"; do
        local on="${in_round[${OURS:-ours}.$kind.$r]:-}" best=""
        [[ -n "$on" ]] || continue
        for peer in "${running[@]}"; do
            local m="${in_round[$peer.$kind.$r]:-}"
            [[ -n "$m" ]] && { [[ -z "$best" ]] || awk -v a="$m" -v b="$best" 'BEGIN { exit !(a > b) }'; } && best="$m"
        done
        [[ -n "$best" ]] && awk -v a="$on" -v b="$best" 'BEGIN { printf "%.3f\n", a / b }'
    done
    return 0
}
# The ratio of ours to the fastest peer against the goal, over the rounds given.
to_peer_line() {
    local kind="$1" label="$2" r
    shift 2
    r="$(to_peer_ratios "$kind" "$@" | spread_as "%.2f")"
    if [[ -z "$r" ]]; then
        echo "$label: no ratio (no peer measured)"
    else
        awk -v r="$r" -v g="$goal" -v label="$label" 'BEGIN {
            split(r, m, " ")
            printf "%s: %s (goal %.2f: ", label, r, g
            if (m[1] >= g) printf "met)\n"; else printf "short by %.0f%%)\n", (g - m[1]) / g * 100
        }'
    fi
}

all_rounds=()
for ((round = 1; round <= rounds; ++round)); do
    all_rounds+=("$round")
done
for kind in "${kinds[@]}"; do
    size_mb="$(awk -v b="$(stat -c %s "$work/inputs/$kind.txt")" 'BEGIN { printf "%.1f", b / 1e6 }')"
    echo
    echo "== $kind ($size_mb MB), $rounds rounds: median (lowest to highest round) [each round]"
    echo "MB/s, from the start of cat to its end:"
    for peer in "${running[@]}"; do
        m="$(spread <<<"${figures[$peer.$kind]:-}")"
        # A peer whose runs all hit the time limit shows the bound.
        [[ -n "$m" ]] || m="$(grep -oE '<[0-9.]+' <<<"${figures[$peer.$kind]:-}" | head -n1 || true)"
        printf '  %-36s %-26s [%s ]\n' "$peer" "${m:-failed}" "${figures[$peer.$kind]:-}"
    done
    printf '  %-36s %-26s [%s ]\n' "ours, capture on, end to end" "$(spread <<<"${figures[ours.$kind]:-}")" "${figures[ours.$kind]:-}"
    printf '  %-36s %s\n' "ours, capture on, cat itself" "$(values ours-cat "$kind" "${all_rounds[@]}" | spread)"
    printf '  %-36s %-26s [%s ]\n' "ours, capture off" "$(spread <<<"${figures[ours-off.$kind]:-}")" "${figures[ours-off.$kind]:-}"
    printf '  %-36s %s\n' "pty read floor (cat read bare)" "$(values floor "$kind" "${all_rounds[@]}" | spread)"
    printf '  %-36s %s\n' "ours held back by the capture, %" "$(values held "$kind" "${all_rounds[@]}" | spread_as "%.0f")"
    echo "CPU ms per MB of ours, capture off / on (the kernel's count, not the wall clock):"
    printf '  %-36s %s / %s\n' "GUI thread" "$(values gui-off "$kind" "${all_rounds[@]}" | spread)" \
        "$(values gui-on "$kind" "${all_rounds[@]}" | spread)"
    printf '  %-36s %s / %s\n' "whole process, until cat ended" "$(values process-off "$kind" "${all_rounds[@]}" | spread)" \
        "$(values process-on "$kind" "${all_rounds[@]}" | spread)"
    printf '  %-36s %s\n' "whole process, until all was stored" "$(values stored-on "$kind" "${all_rounds[@]}" | spread)"
    printf '  %-36s %s\n' "the relay, storing it" "$(values relay-on "$kind" "${all_rounds[@]}" | spread)"
    echo "CPU ms per MB of ours, capture on / off in alternating 2 MB slices of one run (the same machine at the same moment):"
    printf '  %-36s %s / %s\n' "GUI thread" "$(values gui-alt-on "$kind" "${all_rounds[@]}" | spread)" \
        "$(values gui-alt-off "$kind" "${all_rounds[@]}" | spread)"
    printf '  %-36s %s / %s\n' "whole process" "$(values process-alt-on "$kind" "${all_rounds[@]}" | spread)" \
        "$(values process-alt-off "$kind" "${all_rounds[@]}" | spread)"
    echo "the GUI thread, % of the time until cat ended, capture off / on (the kernel's scheduler figures):"
    printf '  %-36s %s / %s\n' "runnable, waiting for a CPU" "$(values gui-wait-off "$kind" "${all_rounds[@]}" | spread)" \
        "$(values gui-wait-on "$kind" "${all_rounds[@]}" | spread)"
    printf '  %-36s %s / %s\n' "idle, nothing read to digest" "$(values gui-idle-off "$kind" "${all_rounds[@]}" | spread)" \
        "$(values gui-idle-on "$kind" "${all_rounds[@]}" | spread)"
    echo "capture on / off, per-round ratios, in alternating slices of one run:"
    printf '  %-36s %s (goal 1.05 at most)\n' "GUI thread CPU per MB" "$(values gui-alt-ratio "$kind" "${all_rounds[@]}" | spread_as "%.2f")"
    printf '  %-36s %s (goal 1.10 at most)\n' "whole process CPU per MB" \
        "$(values process-alt-ratio "$kind" "${all_rounds[@]}" | spread_as "%.2f")"
    echo "capture on / off, per-round ratios, of separate runs (seconds apart: these move with the load):"
    printf '  %-36s %s\n' "GUI thread CPU per MB" "$(ratios gui-on gui-off "$kind" "${all_rounds[@]}" | spread_as "%.2f")"
    printf '  %-36s %s\n' "whole process CPU per MB" \
        "$(ratios process-on process-off "$kind" "${all_rounds[@]}" | spread_as "%.2f")"
    printf '  %-36s %s\n' "MB/s, cat's own rate" "$(ratios ours-cat ours-off "$kind" "${all_rounds[@]}" | spread_as "%.2f")"
    printf '  %-36s %s\n' "MB/s, end to end" "$(ratios ours ours-off "$kind" "${all_rounds[@]}" | spread_as "%.2f")"
    to_peer_line "$kind" "ours with capture / the fastest peer of each round, all rounds" "${all_rounds[@]}"
    printf '%s: %s\n' "the same with cat's own rate while capture runs (the relay's last commit not waited for)" \
        "$(OURS=ours-cat to_peer_ratios "$kind" "${all_rounds[@]}" | spread_as "%.2f")"
    # The load around each round, and the rounds that stayed below the low mark.
    loads="" low=()
    for round in "${all_rounds[@]}"; do
        a="${in_round[load-start.$kind.$round]}" b="${in_round[load-end.$kind.$round]}"
        loads+="${loads:+; }$round: $a to $b"
        awk -v a="$a" -v b="$b" -v l="$low_load" 'BEGIN { exit !(a < l && b < l) }' && low+=("$round")
    done
    echo "load average (1 minute) at the start and end of each round: $loads"
    if [[ ${#low[@]} -eq 0 ]]; then
        echo "rounds at load below $low_load: none"
    else
        echo "rounds at load below $low_load (${#low[@]} of $rounds: ${low[*]}):"
        for peer in "${running[@]}"; do
            printf '  %-36s %s\n' "$peer MB/s" "$(values "$peer" "$kind" "${low[@]}" | spread)"
        done
        printf '  %-36s %s\n' "ours, capture on, end to end MB/s" "$(values ours "$kind" "${low[@]}" | spread)"
        printf '  %-36s %s\n' "ours, capture off MB/s" "$(values ours-off "$kind" "${low[@]}" | spread)"
        to_peer_line "$kind" "  ours with capture / the fastest peer of each round" "${low[@]}"
        printf '  %s: %s\n' "the same with cat's own rate while capture runs" \
            "$(OURS=ours-cat to_peer_ratios "$kind" "${low[@]}" | spread_as "%.2f")"
    fi
done
echo
echo "load average at the end:$(cut -d' ' -f1-3 /proc/loadavg | sed 's/^/ /')"
