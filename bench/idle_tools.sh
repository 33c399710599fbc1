#!/bin/sh
# Idle wake-ups of the tools that wait for traffic: each against a quiet
# simulated board (vexa-sim, no traffic), the voluntary context switches of
# all the tool's threads over S seconds, per second.
#
#   bench/idle_tools.sh VEXA VEXA_SIM [SECONDS]     (default 5)
#   e.g. bench/idle_tools.sh build/tools/vexa/vexa build/sim/vexa-sim
#
# The socketcand bridge has one client in raw mode on can0; monitor runs
# on a terminal (script(1)), so that it reads keys.  Needs python3, bc,
# pgrep and script.
set -u
vexa=$1 sim=$2 secs=${3:-5}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

switches() {  # the voluntary context switches of every thread of $1
    cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {n += $2} END {print n + 0}'
}

measure() {  # name, then the vexa arguments (after --port)
    name=$1; shift
    "$sim" > "$dir/sim.$name" 2>/dev/null & simpid=$!
    i=0; while [ ! -s "$dir/sim.$name" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
    port=$(head -n1 "$dir/sim.$name")
    # A tty on the tool's standard input for monitor's keys.
    script -qfec "$vexa $* --port $port" /dev/null < /dev/null > "$dir/out.$name" 2>&1 & toolpid=$!
    sleep 1.5
    pid=
    for p in $(pgrep -f -- "--port $port"); do
        [ "$(readlink /proc/"$p"/exe)" = "$(readlink -f "$vexa")" ] && pid=$p
    done
    if [ -n "${CLIENT:-}" ] && [ "$name" = "bridge socketcand" ]; then
        addr=$(sed -n 's/.*listening on \([0-9.]*\):\([0-9]*\).*/\1 \2/p' "$dir/out.$name" | head -n1)
        python3 -c 'import socket, sys, time
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
s.sendall(b"< open can0 >< rawmode >")
time.sleep(float(sys.argv[3]))' $addr $((secs + 2)) & ncpid=$!
        sleep 0.5
    fi
    [ -n "$pid" ] || { echo "$name: did not start:"; cat "$dir/out.$name"; }
    a=$(switches "$pid"); sleep "$secs"; b=$(switches "$pid")
    printf '%-20s %8.1f wake-ups/s\n' "$name" "$(echo "($b - $a) / $secs" | bc -l)"
    [ -n "${ncpid:-}" ] && kill "$ncpid" 2>/dev/null; ncpid=
    kill "$pid" 2>/dev/null; wait "$toolpid" 2>/dev/null
    kill "$simpid"; wait "$simpid" 2>/dev/null
}

measure "bridge slcan" bridge slcan
CLIENT=1 measure "bridge socketcand" bridge socketcand --listen 127.0.0.1:0
measure "web" web --listen 127.0.0.1:0
measure "monitor" monitor
measure "j1939 dump" j1939 dump
