#!/usr/bin/env bash
# Can this machine run the 32-bit Windows build under Wine?
#   scripts/win32-probe.sh        32-bit x86 code runs, and Wine's 32-bit loader makes a
#                                 32-bit Wine prefix (wineboot), as the tests' first step does
#   scripts/win32-probe.sh code   32-bit x86 code runs (before wine32 is installed)
# Exit 0 when it can, printing nothing. Otherwise exit 1 with the reason as
# one line on standard output.
set -uo pipefail

wine32=/usr/lib/wine/wine  # Debian's wine32:i386

no() {
  echo "$*"
  exit 1
}

cc=$(command -v cc || command -v gcc) || no "no C compiler to build the 32-bit test program (build-essential)"
dir=$(mktemp -d) || no "cannot make a temporary folder"
trap 'rm -rf "$dir"' EXIT

# A static i686 program without any library: it exits with 42 through the
# 32-bit system call gate, so it runs only where the kernel runs 32-bit code.
cat >"$dir/exit42.c" <<'EOF'
void _start(void) { __asm__ volatile("movl $1, %eax\n\tmovl $42, %ebx\n\tint $0x80"); }
EOF
"$cc" -m32 -static -nostdlib -ffreestanding -fno-pie -no-pie -o "$dir/exit42" "$dir/exit42.c" 2>"$dir/cc.log" ||
  no "$cc cannot build a 32-bit x86 program: $(head -n 1 "$dir/cc.log")"

(exec "$dir/exit42") 2>"$dir/run.log"
status=$?
if [ "$status" -ne 42 ]; then
  if grep -qi "exec format error" "$dir/run.log"; then
    no "this kernel runs no 32-bit x86 code (a static i686 program fails with Exec format error)"
  fi
  no "a static i686 program ended with $status instead of 42: $(head -n 1 "$dir/run.log")"
fi
[ "${1:-}" = code ] && exit 0

[ -x "$wine32" ] || no "32-bit code runs, but Wine's 32-bit loader $wine32 is missing (scripts/install-deps.sh test installs wine32:i386)"
version=$("$wine32" --version 2>"$dir/wine.log") ||
  no "$wine32 --version fails: $(head -n 1 "$dir/wine.log")"
[ -n "$version" ] || no "$wine32 --version prints nothing"

# --version starts no Windows program; making a prefix does. Under a 32-bit
# emulation that Wine cannot run on (qemu-user, for one), this is the step
# that fails.
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver) || no "32-bit code runs, but wineserver is missing (wine64)"
boot() {
  WINEPREFIX="$dir/prefix" WINEARCH=win32 WINEDEBUG=-fixme WINEDLLOVERRIDES="mscoree,mshtml=" WINESERVER="$wineserver" \
    timeout 300 "$@"
}
trap 'boot "$wineserver" -k >/dev/null 2>&1; rm -rf "$dir"' EXIT
boot "$wine32" wineboot -i >"$dir/boot.log" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
  why=$(grep -m 1 -i 'err' "$dir/boot.log" || tail -n 1 "$dir/boot.log")
  no "32-bit code runs, but $version cannot make a 32-bit Wine prefix (wineboot -i ended with $status${why:+: $why})"
fi
exit 0
