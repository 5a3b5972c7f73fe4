#!/usr/bin/env bash
# Our terminal against the packaged terminal emulators, on the same bytes, the same X server, the
# same size and font: for each input kind (coloured text, short lines as `seq` prints them, a
# Unicode mix of CJK, combining marks and emoji), each peer runs `cat FILE` at 120 x 40 under one
# Xvfb, timed from the start of cat to its end by a wrapper inside the terminal; ours is
# terminal_throughput --capture in a real X window (QT_QPA_PLATFORM=xcb): cat, the pty, the engine,
# the view, the capture pipeline and the relay until it has stored the last byte, and once more
# without capture. The runs are interleaved (round by round, kind by kind, terminal by terminal,
# the order turning each round) so that all see the same machine; each figure is the median of the
# rounds, and each ratio the median of the ratios within a round (capture on / off, ours / the
# fastest peer of that round).
#
#   benchmarks/terminal_peers.sh [--rounds N] [--megabytes N] [--kind KIND ...]
#                                [--peers "st xterm ..."] [--timeout SECONDS] [--no-install]
#
# KIND: coloured, short-lines, unicode (all three by default). Peers: st, xterm, alacritty, kitty,
# konsole, gnome-terminal (all by default). Missing ones (and Xvfb) are installed with apt-get
# unless --no-install; one that cannot be installed or does not start here is left out, and the
# script says why. A peer run that has not finished after --timeout seconds (180 by default) is
# stopped and shows as "<" the rate it would have needed. Prints one table per kind: each peer's MB/s, ours, the fastest peer and our
# ratio to it against the goal of 1.2, the CPU time per MB that ours spent with capture on and off
# (its GUI thread, its whole process, the relay: figures a busy machine distorts far less than the
# wall clock), and the pty read floor that terminal_throughput measures.
# Peers run with their own defaults apart from size and font (scrollback differs between them),
# and with a configuration folder of their own, so that nothing of the user's is read or changed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds=3
megabytes=100
kinds=()
peers=(st xterm alacritty kitty konsole gnome-terminal)
per_run_timeout=180
install=1
goal=1.2
usage() {
    echo "usage: $0 [--rounds N] [--megabytes N] [--kind coloured|short-lines|unicode ...] [--peers \"st xterm ...\"] [--timeout SECONDS] [--no-install]" >&2
    exit 2
}
while [[ $# -gt 0 ]]; do
    case "$1" in
    --rounds) [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || usage; rounds="$2"; shift 2 ;;
    --megabytes) [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || usage; megabytes="$2"; shift 2 ;;
    --kind) [[ $# -ge 2 && "$2" =~ ^(coloured|short-lines|unicode)$ ]] || usage; kinds+=("$2"); shift 2 ;;
    --peers) [[ $# -ge 2 ]] || usage; read -r -a peers <<<"$2"; shift 2 ;;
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

echo "terminals at $COLS x $ROWS, font $FONT_FAMILY $FONT_POINTS pt, Xvfb $DISPLAY at 96 dpi; inputs of $megabytes MB from terminal_throughput --write-input; median of $rounds rounds, interleaved"
echo "machine: $(nproc) cores; load at the start:$(uptime | sed -E 's/.*load average:/ /')"
echo "peers: ${running[*]:-none}"
for peer in "${running[@]}"; do
    echo "  $peer: ${about[$peer]}"
done

# ---- The runs ----------------------------------------------------------------------------------------

declare -A figures ours_cat ours_gui ours_held ours_floor in_round cpu
# CPU time per MB from a run's output, into cpu[KEY]: this process's until cat ended and the GUI
# thread's (KEY.process, KEY.gui); with capture also this process's and the relay's until the relay
# had stored everything (KEY.stored, KEY.relay).
record_cpu() {
    local key="$1" out="$2" mb
    mb="$(awk -v b="$(stat -c %s "$3")" 'BEGIN { printf "%.3f", b / 1e6 }')"
    cpu[$key.process]+=" $(sed -nE 's/^CPU time until cat ended: [0-9.]+ s in this process \(([0-9.]+) ms per MB.*/\1/p' "$out" | head -n1)"
    cpu[$key.gui]+=" $(sed -nE 's/^CPU time until cat ended: .*by thread: .*GUI ([0-9.]+).*/\1/p' "$out" | head -n1 |
        awk -v m="$mb" '{ printf "%.1f", $1 * 1e3 / m }')"
    cpu[$key.stored]+=" $(sed -nE 's/^CPU time until the relay had stored everything: .*\(([0-9.]+) and [0-9.]+ ms per MB\).*/\1/p' "$out" | head -n1)"
    cpu[$key.relay]+=" $(sed -nE 's/^CPU time until the relay had stored everything: .*\([0-9.]+ and ([0-9.]+) ms per MB\).*/\1/p' "$out" | head -n1)"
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
    record_cpu "off.$kind" "$out" "$work/inputs/$kind.txt"
}
ours_runs() {
    local kind="$1" round="$2"
    local out="$work/runs/ours.$kind.$round.txt"
    QT_QPA_PLATFORM=xcb timeout -k 10 900 "$program" --capture --input "$work/inputs/$kind.txt" \
        --rows "$ROWS" --cols "$COLS" >"$out" 2>"$out.err" </dev/null || true
    local mbps cat gui held floor stored
    mbps="$(sed -nE 's/^output throughput with capture: ([0-9.]+) MB\/s.*/\1/p' "$out" | head -n1)"
    cat="$(sed -nE 's/.*cat itself ended after [0-9.]+ s, ([0-9.]+) MB\/s.*/\1/p' "$out" | head -n1)"
    gui="$(sed -nE 's/^GUI thread busy .*\(([0-9.]+) ms per MB.*/\1/p' "$out" | head -n1)"
    held="$(sed -nE 's/.*the terminal was held back [0-9]+ times, ([0-9.]+) s in all.*/\1/p' "$out" | head -n1)"
    floor="$(sed -nE 's/^pty read floor: ([0-9.]+) MB\/s.*/\1/p' "$out" | head -n1)"
    stored="$(grep -c 'stored by the relay exactly and in order: yes' "$out" || true)"
    if [[ -z "$mbps" || "$stored" -ne 2 ]]; then
        say "ours, $kind, round $round: no figures or the relay did not store everything; it printed:"
        cat "$out" "$out.err" | tail -n 20 >&2
        figures[ours.$kind]+=" failed"
        return
    fi
    figures[ours.$kind]+=" $mbps"
    in_round[ours.$kind.$round]="$mbps"
    in_round[ours-cat.$kind.$round]="$cat"
    ours_cat[$kind]+=" $cat"
    ours_gui[$kind]+=" $gui"
    ours_held[$kind]+=" $(awk -v h="$held" -v m="$mbps" -v b="$(stat -c %s "$work/inputs/$kind.txt")" 'BEGIN { printf "%.0f", h * 100 / (b / 1e6 / m) }')"
    ours_floor[$kind]+=" $floor"
    record_cpu "on.$kind" "$out" "$work/inputs/$kind.txt"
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

terminals=("${running[@]}" ours ours-off)
for ((round = 1; round <= rounds; ++round)); do
    # The order turns each round, so that no terminal always runs right after the same other one.
    n=${#terminals[@]}
    order=()
    for ((i = 0; i < n; ++i)); do
        order+=("${terminals[$(((i + round - 1) % n))]}")
    done
    for kind in "${kinds[@]}"; do
        for terminal in "${order[@]}"; do
            if [[ "$terminal" == ours ]]; then
                ours_runs "$kind" "$round"
            elif [[ "$terminal" == ours-off ]]; then
                ours_off_runs "$kind" "$round"
            else
                peer_runs "$terminal" "$kind" "$round"
            fi
        done
    done
    say "round $round of $rounds done; load:$(uptime | sed -E 's/.*load average:/ /')"
done

# ---- The tables ----------------------------------------------------------------------------------------

# The median of the numbers given (failed runs left out), in FORMAT; empty when there are none.
median_as() {
    local format="$1"
    shift
    printf '%s\n' "$@" | { grep -E '^[0-9.]+$' || true; } | sort -g |
        awk -v f="$format" '{ v[NR] = $1 } END { if (NR) printf f, (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
median() { median_as "%.1f" "$@"; }

for kind in "${kinds[@]}"; do
    size_mb="$(awk -v b="$(stat -c %s "$work/inputs/$kind.txt")" 'BEGIN { printf "%.1f", b / 1e6 }')"
    echo
    echo "== $kind ($size_mb MB): MB/s from the start of cat to its end, median of $rounds rounds [each round]"
    fastest="" fastest_mbps=""
    for peer in "${running[@]}"; do
        # shellcheck disable=SC2086
        m="$(median ${figures[$peer.$kind]})"
        # A peer whose runs all hit the time limit shows the bound.
        [[ -n "$m" ]] || m="$(grep -oE '<[0-9.]+' <<<"${figures[$peer.$kind]}" | head -n1 || true)"
        printf '%-34s %8s   [%s ]\n' "$peer" "${m:-failed}" "${figures[$peer.$kind]}"
        [[ "$m" == "<"* ]] && m=""
        if [[ -n "$m" ]] && { [[ -z "$fastest_mbps" ]] || awk -v a="$m" -v b="$fastest_mbps" 'BEGIN { exit !(a > b) }'; }; then
            fastest="$peer" fastest_mbps="$m"
        fi
    done
    # shellcheck disable=SC2086
    ours="$(median ${figures[ours.$kind]})"
    # shellcheck disable=SC2086
    printf '%-34s %8s   [%s ]  (cat itself ended at %s MB/s; GUI thread busy %s ms per MB; held back by the capture %s%% of the time)\n' \
        "ours, capture on, end to end" "${ours:-failed}" "${figures[ours.$kind]}" \
        "$(median ${ours_cat[$kind]:-})" "$(median ${ours_gui[$kind]:-})" "$(median ${ours_held[$kind]:-} | sed 's/\.0$//')"
    # shellcheck disable=SC2086
    printf '%-34s %8s   [%s ]\n' "ours, capture off" "$(median ${figures[ours-off.$kind]})" "${figures[ours-off.$kind]}"
    # Ratios within each round: capture on / off, and ours / the fastest peer of that round.
    # The terminal's own rate with capture is cat's; end to end adds the relay's storing the rest.
    on_off=() on_off_cat=() to_peer=()
    for ((round = 1; round <= rounds; ++round)); do
        on="${in_round[ours.$kind.$round]:-}"
        [[ -n "$on" ]] || continue
        off="${in_round[ours-off.$kind.$round]:-}"
        cat_on="${in_round[ours-cat.$kind.$round]:-}"
        if [[ -n "$off" ]]; then
            on_off+=("$(awk -v a="$on" -v b="$off" 'BEGIN { printf "%.3f", a / b }')")
            [[ -n "$cat_on" ]] && on_off_cat+=("$(awk -v a="$cat_on" -v b="$off" 'BEGIN { printf "%.3f", a / b }')")
        fi
        best=""
        for peer in "${running[@]}"; do
            m="${in_round[$peer.$kind.$round]:-}"
            [[ -n "$m" ]] && { [[ -z "$best" ]] || awk -v a="$m" -v b="$best" 'BEGIN { exit !(a > b) }'; } && best="$m"
        done
        [[ -n "$best" ]] && to_peer+=("$(awk -v a="$on" -v b="$best" 'BEGIN { printf "%.3f", a / b }')")
    done
    r="$(median_as "%.2f" "${on_off_cat[@]}")"
    echo "capture on / off, the terminal (cat's rate), median of per-round ratios: ${r:-none} [${on_off_cat[*]} ] (goal 0.95)"
    r="$(median_as "%.2f" "${on_off[@]}")"
    echo "capture on / off, end to end (the relay has stored the last byte), median of per-round ratios: ${r:-none} [${on_off[*]} ]"
    r="$(median_as "%.2f" "${to_peer[@]}")"
    if [[ -n "$r" ]]; then
        awk -v r="$r" -v p="$fastest" -v f="$fastest_mbps" -v g="$goal" -v each="${to_peer[*]}" 'BEGIN {
            printf "ours / fastest peer of each round, median: %.2f [%s ] (fastest by median: %s %.1f MB/s; goal %.2f: ", r, each, p, f, g
            if (r >= g) printf "met)\n"; else printf "short by %.0f%%)\n", (g - r) / g * 100
        }'
    else
        echo "fastest peer: ${fastest:-none measured}; no ratio"
    fi
    # CPU time, free of what a busy machine does to the wall clock: what capture adds to the
    # terminal's own thread, to the process, and what the relay spends storing it.
    # shellcheck disable=SC2086
    printf 'CPU ms per MB, medians: GUI thread off %s, on %s; this process until cat ended off %s, on %s (until the relay had stored everything %s); the relay %s\n' \
        "$(median ${cpu[off.$kind.gui]:-})" "$(median ${cpu[on.$kind.gui]:-})" "$(median ${cpu[off.$kind.process]:-})" \
        "$(median ${cpu[on.$kind.process]:-})" "$(median ${cpu[on.$kind.stored]:-})" "$(median ${cpu[on.$kind.relay]:-})"
    # shellcheck disable=SC2086
    floor="$(median ${ours_floor[$kind]:-})"
    if [[ -n "$floor" && -n "$ours" ]]; then
        awk -v f="$floor" -v o="$ours" 'BEGIN { printf "pty read floor (cat on a pty read by a bare loop): %.1f MB/s; ours / floor: %.2f\n", f, o / f }'
    fi
done
echo
echo "load at the end:$(uptime | sed -E 's/.*load average:/ /')"
