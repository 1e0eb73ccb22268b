#!/bin/sh
# The desktop entry passes desktop-file-validate, takes files (%F) and
# offers itself for the video types FFmpeg reads.
#   check_desktop_entry.sh cinnabrook.desktop
set -eu
entry=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v desktop-file-validate >/dev/null || fail "desktop-file-validate is missing (package desktop-file-utils)"
desktop-file-validate "$entry" || fail "desktop-file-validate reports the entry"
grep -Eq '^Exec=cinnabrook %F$' "$entry" || fail "Exec does not take files with %F"
grep -q '^Categories=AudioVideo;Video;AudioVideoEditing;$' "$entry" || fail "Categories"
types=$(sed -n 's/^MimeType=//p' "$entry")
for t in video/mp4 video/x-matroska video/webm video/x-msvideo video/quicktime video/mpeg video/mp2t \
         video/x-ms-wmv video/3gpp video/x-flv video/ogg; do
  case ";$types" in *";$t;"*) ;; *) fail "MimeType lacks $t" ;; esac
done
echo "desktop entry ok"
