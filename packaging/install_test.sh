#!/bin/sh
# Installs the build into a scratch root and starts both programs from there:
# the program with Qt's offscreen platform until it has had time to show its
# window, the batch converter with options that need no clip.
#   install_test.sh BUILD_DIR SCRATCH_ROOT [deb]
# With "deb" the Debian package is built and unpacked into the root instead,
# and its control fields are checked.
set -eu
build=$1
root=$2
mode=${3:-install}
program_pid=""

cleanup() {
  if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT INT TERM

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$root"
mkdir -p "$root"
if [ "$mode" = deb ]; then
  out="$root.cpack"
  rm -rf "$out"
  mkdir -p "$out"
  (cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; fail "cpack"; }
  deb=$(ls "$out"/cinnabrook_*.deb)
  depends=$(dpkg-deb -f "$deb" Depends)
  recommends=$(dpkg-deb -f "$deb" Recommends)
  echo "Depends: $depends"
  echo "Recommends: $recommends"
  for lib in libavcodec libavformat libavfilter libqt6widgets6 libxvidcore libasound2 libjpeg62-turbo zlib1g libc6; do
    echo "$depends" | grep -q "$lib" || fail "the package does not depend on $lib"
  done
  echo "$recommends" | grep -q libmp3lame0 || fail "the package does not recommend libmp3lame0"
  echo "$depends" | grep -q libmp3lame && fail "LAME is optional, the package must not depend on it"
  echo "$depends" | grep -q xdg-utils || fail "the package does not depend on xdg-utils"
  # lintian: no errors and no warnings (the texts the program keeps as they
  # are spelt are only information).
  if command -v lintian >/dev/null 2>&1; then
    as_root=""
    [ "$(id -u)" = 0 ] && as_root="--allow-root"
    lintian $as_root --fail-on error,warning "$deb" >"$out/lintian.log" 2>&1 \
      || { cat "$out/lintian.log" >&2; fail "lintian"; }
    cat "$out/lintian.log"
  fi
  # Every dependency must be one apt can satisfy here.
  if command -v apt-get >/dev/null 2>&1; then
    apt-get install --simulate "$deb" >"$out/apt.log" 2>&1 || { cat "$out/apt.log" >&2; fail "apt cannot install the package"; }
  fi
  dpkg-deb -x "$deb" "$root"
  # A Debian package installs under /usr only.
  [ -z "$(ls "$root" | grep -v '^usr$')" ] || fail "the package puts files outside /usr"
else
  DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
fi

prefix="$root/usr"
[ -f "$prefix/share/doc/cinnabrook/copyright" ] || fail "no copyright file"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$prefix/share/doc/cinnabrook/copyright" \
  || fail "the copyright file is not machine-readable"
[ -f "$prefix/share/doc/cinnabrook/changelog.gz" ] || fail "no changelog"
lib="$prefix/lib/cinnabrook"
[ -x "$lib/cinnabrook" ] || fail "no $lib/cinnabrook"
[ -f "$lib/Cinnabrook_Palm.dta" ] || fail "no data archive beside the program"
[ -L "$prefix/bin/cinnabrook" ] || fail "no link in bin/"
[ "$(readlink -f "$prefix/bin/cinnabrook")" = "$(readlink -f "$lib/cinnabrook")" ] || fail "bin/cinnabrook points elsewhere"
[ -f "$prefix/share/applications/cinnabrook.desktop" ] || fail "no desktop entry"
[ -f "$prefix/share/metainfo/com.dunmarrow.cinnabrook.metainfo.xml" ] || fail "no AppStream metainfo"
for size in 16 24 32 48 64 128 256; do
  [ -f "$prefix/share/icons/hicolor/${size}x${size}/apps/cinnabrook.png" ] || fail "no ${size}px icon"
done
if [ -d "$build/app/Docs" ]; then
  [ -f "$prefix/share/doc/cinnabrook/html/Cinnabrook.htm" ] || fail "no help documents in share/doc/cinnabrook/html"
  [ -f "$lib/Docs/Cinnabrook.htm" ] || fail "the help documents are not reachable beside the program"
fi
if command -v appstreamcli >/dev/null 2>&1; then
  appstreamcli validate --no-net "$prefix/share/metainfo/com.dunmarrow.cinnabrook.metainfo.xml" >/dev/null \
    || fail "the metainfo file does not validate"
fi

if [ -e "$lib/cinnabrook-convert" ]; then
  for page in cinnabrook cinnabrook-convert; do
    [ -f "$prefix/share/man/man1/$page.1.gz" ] || fail "no man page $page.1.gz"
  done
  [ "$(readlink -f "$prefix/bin/cinnabrook-convert")" = "$(readlink -f "$lib/cinnabrook-convert")" ] \
    || fail "bin/cinnabrook-convert points elsewhere"
  "$prefix/bin/cinnabrook-convert" --version || fail "cinnabrook-convert --version"
  "$prefix/bin/cinnabrook-convert" --list-devices >/dev/null || fail "cinnabrook-convert --list-devices"
  set +e
  "$prefix/bin/cinnabrook-convert" >/dev/null 2>&1
  status=$?
  set -e
  [ "$status" = 2 ] || fail "cinnabrook-convert without files: exit status $status, not 2"
  # A real conversion from the installed place, on a clip made here.
  if command -v ffmpeg >/dev/null 2>&1; then
    clip="$root.clip.avi"
    ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=160x120:rate=10 -c:v mpeg4 "$clip" \
      || fail "ffmpeg cannot make a test clip"
    "$prefix/bin/cinnabrook-convert" -d "$root.out" --no-audio "$clip" 2>"$root.convert.log" \
      || { cat "$root.convert.log" >&2; fail "the installed converter did not convert"; }
    [ -s "$root.out/$(basename "$clip")" ] || fail "no converted file"
    rm -rf "$root.out" "$clip"
  fi
fi

# The program takes no option and has no way out but its window: it must
# still be running, from the installed place, after a few seconds.
log="$root.program.log"
"$prefix/bin/cinnabrook" >"$log" 2>&1 &
program_pid=$!
sleep 4
kill -0 "$program_pid" 2>/dev/null || { cat "$log" >&2; fail "the installed program ended on its own"; }
exe=$(readlink "/proc/$program_pid/exe")
[ "$exe" = "$(readlink -f "$lib/cinnabrook")" ] || fail "the running program is $exe"
grep -q "fatal signal" "$log" && { cat "$log" >&2; fail "the program crashed"; }
kill "$program_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=""
echo "installed and started from $root"
