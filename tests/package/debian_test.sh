#!/usr/bin/env bash
# Makes the Debian package of the build and checks its name, version and files.
#   debian_test.sh BUILD_DIR CPACK VERSION
set -euo pipefail
build=$1 cpack=$2 version=$3

tmp=$(mktemp -d /tmp/dvrcore-deb-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" > "$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log"; fail "cpack -G DEB"; }
debs=("$tmp"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb"
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Package)" = dvrcore ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
dpkg-deb -c "$deb" | awk '{print $6}' > "$tmp/contents"
for path in ./usr/lib/dvrcore/dvrcore ./usr/lib/dvrcore/plugins/ ./usr/lib/dvrcore/protected-plugins/ \
    ./usr/lib/dvrcore/plugins/camera.so ./usr/lib/dvrcore/plugins/recorder.so \
    ./usr/lib/dvrcore/plugins/heartbeat.so ./usr/bin/dvrcore-parent ./usr/bin/dvrcore-check-plugin \
    ./usr/lib/dvrcore/dvrcore-check-witness.so \
    ./usr/include/dvrcore/dvrcore_plugin.h ./usr/share/pkgconfig/dvrcore.pc \
    ./usr/share/cmake/dvrcore/dvrcoreConfig.cmake ./usr/share/cmake/dvrcore/dvrcoreConfigVersion.cmake; do
  grep -qx -- "$path" "$tmp/contents" || { cat "$tmp/contents"; fail "$path is not in the package"; }
done
# The core loads plug-ins only from paths no other user can change: everything
# is root's, and nothing but a link is writable by its group or by others.
dpkg-deb -c "$deb" | awk '$2 != "root/root" || ($1 !~ /^l/ && $1 ~ /^.....w|^........w/)' \
  > "$tmp/unsafe"
[ ! -s "$tmp/unsafe" ] || { cat "$tmp/unsafe"; fail "entries another user could change"; }
echo "debian package $(basename "$deb"): 1 passed, 0 failed"
