#!/usr/bin/env bash
# A short session with tavro against the simulated PLC: what the driver is,
# every operand form on a PS32 and a PS306, writes, a bit write by
# read-modify-write, a block, retries under injected faults, and a poll.
# Usage: demo.sh [path to tavro]
set -euo pipefail
tavro=${1:-build/bin/tavro}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ps32=$work/ps32.img
ps306=$work/ps306.img

if [ -t 1 ]; then bold=$'\e[1m'; dim=$'\e[2m'; plain=$'\e[0m'; else bold=; dim=; plain=; fi
step() { printf '\n%s== %s%s\n' "$bold" "$1" "$plain"; }
# Shows the command, then runs it; the driver's log and the trace arrive on
# stderr, merged here so that they read in order.
run() {
  printf '%s$ tavro %s%s\n' "$dim" "$*" "$plain"
  "$tavro" "$@" 2>&1
}

step "The driver module: GetKovInfo"
run info

step "A PS32 (the simulator's memory is set first): every operand form"
run --sim=ps32 --sim-image "$ps32" --sim-set MW12=0x1234 --sim-set IW0=0x00A5 --sim-set QW1=7 \
  -x read MW12 MB12.8 MB12.0 M12.4 M12.12 IW0 IB0.0 I0.5 QW1 MW12:2 MB12.0:2

step "A PS306 with the same values: each operand reads the same; a byte block runs in the model's byte order"
run --sim=ps306 --sim-image "$ps306" --sim-set MW12=0x1234 --sim-set IW0=0x00A5 --sim-set QW1=7 \
  -x read MW12 MB12.8 MB12.0 M12.4 M12.12 IW0 IB0.0 I0.5 QW1 MW12:2 MB12.0:2

step "The low byte MB12.0 and the word MW12 on the line: PS32 (high byte first) ..."
run --sim=ps32 --sim-image "$ps32" --trace -x read MB12.0 MW12
step "... and PS306 (low byte first, other addresses)"
run --sim=ps306 --sim-image "$ps306" --trace -x read MB12.0 MW12

step "A write and its read-back (the simulator keeps its memory between the runs)"
run --sim=ps32 --sim-image "$ps32" write MW20=4660 MW21=-2 MB22.8=200 MB22.0=-5 MW30:4=10,20,30,40
run --sim=ps32 --sim-image "$ps32" read MW20 MW21 MB22.8 MB22.0 MW30:4
run --sim=ps32 --sim-image "$ps32" --signed read MW21 MB22.0

step "A bit write is a read-modify-write: bit 3 of 0x41 gives 0x49"
run --sim=ps32 --sim-image "$ps32" -x write MB24.0=0x41
run --sim=ps32 --sim-image "$ps32" --trace write M24.3=1
run --sim=ps32 --sim-image "$ps32" -x read MB24.0 M24.3 M24.0

step "A 32-byte block"
run --sim=ps32 --sim-image "$ps32" write MB40.0:16=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16
run --sim=ps32 --sim-image "$ps32" write MB48.0:16=0xF1,0xF2,0xF3,0xF4,0xF5,0xF6,0xF7,0xF8,0xF9,0xFA,0xFB,0xFC,0xFD,0xFE,0xFF,0
run --sim=ps32 --sim-image "$ps32" -x read MB40.0:32

step "Faults: two replies with a bad block check and one lost, then the PLC answers"
run --sim=ps32 --sim-image "$ps32" --sim-script bad-lrc,bad-lrc,no-reply -o 0.2 -vv --trace read MW20

step "A poll of three operands with random faults, and its statistics"
run --sim=ps32 --sim-image "$ps32" --sim-faults bad-lrc=0.15,no-reply=0.05,seed=4 -o 0.2 \
  poll -l 100 -c 8 MW20 MB22.8 M24.3

step "Done: every request above went through KovMain of the loaded module"
