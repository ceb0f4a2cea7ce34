#!/usr/bin/env bash
# cmake --install with DESTDIR lays the tools out in the GNU directories; the
# Debian package made by CPack passes lintian, installs (dpkg -i into a root of
# its own) and unpacks (dpkg -x) into a root whose tools run: fwpkg makes and
# verifies a package, nvrupd-emu lays out a device with the update tool it was
# installed with, and that tool answers on it; the manual pages render and the
# shell completion answers.
#
#   packaging_test.sh BUILD_DIR
set -euo pipefail
BUILD=${1:?usage: packaging_test.sh BUILD_DIR}
WORK=$(mktemp -d /tmp/nvrpkgt.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "packaging_test: $*" >&2; exit 1; }

# ---- cmake --install with DESTDIR ------------------------------------------
DESTDIR="$WORK/destdir" cmake --install "$BUILD" --prefix /opt/nvrupd >/dev/null
DOCS="share/doc/nvrupd-tools/operator.md share/doc/nvrupd-tools/fwpkg.md share/doc/nvrupd-tools/emulator.md
      share/doc/nvrupd-tools/README.md share/doc/nvrupd-tools/copyright share/doc/nvrupd-tools/changelog.gz"
for f in bin/fwpkg bin/nvrupd-emu libexec/nvrupd/update share/man/man1/fwpkg.1.gz share/man/man1/nvrupd-emu.1.gz \
         share/man/man8/update.8.gz $DOCS share/bash-completion/completions/fwpkg \
         share/bash-completion/completions/nvrupd-emu; do
  [ -f "$WORK/destdir/opt/nvrupd/$f" ] || fail "cmake --install left out $f"
done

# ---- the Debian package -----------------------------------------------------
cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/pkg" >"$WORK/cpack.log" 2>&1 ||
  { cat "$WORK/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$WORK"/pkg/*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = "nvrupd-tools" ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "2.01" ] || fail "version: $(dpkg-deb -f "$deb" Version)"
# Debian's own check of the package: no error (warnings are shown).
if ! command -v lintian >/dev/null; then
  [ "${NVRUPD_TEST_NO_SKIP:-0}" = 1 ] && fail "lintian is not installed (scripts/setup installs it)"
  echo "packaging_test: lintian not installed, not run"
else
  lintian --fail-on error --tag-display-limit 0 "$deb" >"$WORK/lintian.log" 2>&1 ||
    { cat "$WORK/lintian.log" >&2; fail "lintian found errors"; }
fi
# dpkg -i into a root of its own (the libraries it depends on are this
# machine's), then what a user runs first.
inst="$WORK/inst"
mkdir -p "$inst/var/lib/dpkg/info" "$inst/var/lib/dpkg/updates"
touch "$inst/var/lib/dpkg/status"
dpkg --root="$inst" --force-depends --force-not-root -i "$deb" >"$WORK/dpkg.log" 2>&1 ||
  { cat "$WORK/dpkg.log" >&2; fail "dpkg -i"; }
"$inst/usr/bin/fwpkg" --version | grep -q "^fwpkg 2.01$" || fail "fwpkg --version"
"$inst/usr/bin/nvrupd-emu" --version | grep -q "^update tool flavour: emulator$" || fail "nvrupd-emu --version"
LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$inst/usr/share/man/man1/fwpkg.1.gz" | grep -q "fwpkg" || fail "man fwpkg"
# The completion answers commands, options and profile numbers.
complete_words() { # completion-file command words...
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1));
           "$(complete -p "$1" | sed "s/.*-F \([^ ]*\) .*/\1/")"; echo "${COMPREPLY[*]}"' _ "$@"
}
C="$inst/usr/share/bash-completion/completions"
[ "$(complete_words "$C/fwpkg" fwpkg pl)" = "plan" ] || fail "fwpkg completion of a command"
[ "$(complete_words "$C/fwpkg" fwpkg create --prof)" = "--profile" ] || fail "fwpkg completion of an option"
[ "$(complete_words "$C/nvrupd-emu" nvrupd-emu create /tmp/x --profile "")" = "0 1 2 3 4 5 6 7" ] ||
  fail "nvrupd-emu completion of a profile"
[ "$(complete_words "$C/nvrupd-emu" nvrupd-emu st)" = "status" ] || fail "nvrupd-emu completion of a command"

dpkg -x "$deb" "$WORK/root"
R="$WORK/root/usr"
for f in bin/fwpkg bin/nvrupd-emu libexec/nvrupd/update share/man/man1/fwpkg.1.gz share/man/man1/nvrupd-emu.1.gz \
         share/man/man8/update.8.gz $DOCS; do
  [ -f "$R/$f" ] || fail "the package lacks /usr/$f"
done
# The manual pages render without a complaint.
for m in man1/fwpkg.1.gz man1/nvrupd-emu.1.gz man8/update.8.gz; do
  warn=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$R/share/man/$m" 2>&1 >/dev/null) || fail "man $m failed"
  [ -z "$warn" ] || fail "man $m: $warn"
done

# ---- the installed tools run from the unpacked root --------------------------
"$R/bin/fwpkg" --help | grep -q "^usage: fwpkg COMMAND" || fail "fwpkg --help"
head -c 70000 /dev/urandom >"$WORK/kernel"
"$R/bin/fwpkg" create -o "$WORK/Program.bin" --inner KRDXV300R003B09 --pub B3216P09 --compat NVR-GA08 \
  --kernel "$WORK/kernel" >/dev/null
"$R/bin/fwpkg" verify "$WORK/Program.bin" | grep -q "CRC ok" || fail "fwpkg verify"
"$R/bin/fwpkg" extract "$WORK/Program.bin" 3 "$WORK/kernel.out" >/dev/null 2>&1
cmp -s "$WORK/kernel" "$WORK/kernel.out" || fail "fwpkg extract"

dev="$WORK/dev"
"$R/bin/nvrupd-emu" create "$dev" --blank >/dev/null 2>"$WORK/create.err" || { cat "$WORK/create.err" >&2; fail "create"; }
grep -q "warning" "$WORK/create.err" && fail "nvrupd-emu create: $(cat "$WORK/create.err")"
cmp -s "$dev/usr/bin/update" "$R/libexec/nvrupd/update" || fail "the device did not get the installed update tool"
out=$(NVRUPD_ROOT="$dev" "$dev/usr/bin/update" -v)
grep -q "^Board type: NVR-GA08$" <<<"$out" || fail "update -v on the device: $out"
"$R/bin/nvrupd-emu" dump "$dev" /dev/mtd4 --length 16 | cmp -s - <(head -c 16 /dev/zero | tr '\0' '\377') ||
  fail "nvrupd-emu dump of a fresh partition"
echo "packaging_test: ok ($(stat -c %s "$deb") bytes, $(dpkg-deb -c "$deb" | wc -l) entries)"
