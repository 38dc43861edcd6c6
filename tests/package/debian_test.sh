#!/usr/bin/env bash
# Makes the three Debian packages of the build and checks their names, versions,
# dependencies, files and modes, and what lintian says of them. Then unpacks all
# three into a throwaway root, checks that every package they depend on (besides
# each other) is installed here at a version that satisfies them, enables the
# example plug-ins the documented way and runs the unpacked core with them under
# the unpacked development parent, stopping it in order.
#   debian_test.sh BUILD_DIR CPACK VERSION SOURCE_DIR [LINTIAN]
# Without LINTIAN the lintian check is skipped (exit 77 at the end).
set -euo pipefail
build=$1 cpack=$2 version=$3 source=$4 lintian=${5:-}
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/package_test_lib.sh"

package_begin deb
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/debs" > "$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log"; fail "cpack -G DEB"; }
declare -A deb
for name in dvrcore dvrcore-dev dvrcore-examples; do
  deb[$name]=$tmp/debs/${name}_${version}_$(dpkg --print-architecture).deb
  [ -f "${deb[$name]}" ] || { ls "$tmp/debs"; fail "cpack made no $name package"; }
  [ "$(dpkg-deb -f "${deb[$name]}" Package)" = "$name" ] || fail "$name: package name"
  [ "$(dpkg-deb -f "${deb[$name]}" Version)" = "$version" ] || fail "$name: version"
done
[ "$(find "$tmp/debs" -maxdepth 1 -name '*.deb' | wc -l)" -eq 3 ] || fail "cpack made more than 3 packages"

# Each package's own dependencies: the development files belong to this very
# core, the examples need a core; the libraries come from dpkg-shlibdeps.
depends() { dpkg-deb -f "${deb[$1]}" Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//'; }
depends dvrcore-dev | grep -qx "dvrcore (= $version)" || fail "dvrcore-dev does not depend on dvrcore (= $version)"
depends dvrcore-examples | grep -q '^dvrcore\( \|$\)' || fail "dvrcore-examples does not depend on dvrcore"
for name in dvrcore dvrcore-dev; do
  depends "$name" | grep -q '^libc6 ' || fail "$name: no libc6 in Depends (dpkg-shlibdeps not run?)"
done
for library in libboost-filesystem libtinyxml libwxbase; do
  depends dvrcore | grep -q "^$library" || fail "dvrcore does not depend on $library"
done

# file NAME PATH...: each PATH is in the package; absent NAME PATH...: none is.
for name in "${!deb[@]}"; do
  dpkg-deb -c "${deb[$name]}" | awk '{print $6}' > "$tmp/$name.contents"
done
has() {
  local name=$1 path
  shift
  for path in "$@"; do
    grep -qx -- ".$path" "$tmp/$name.contents" || { cat "$tmp/$name.contents"; fail "$path is not in $name"; }
  done
}
has dvrcore /usr/lib/dvrcore/dvrcore /usr/lib/dvrcore/plugins/ /usr/lib/dvrcore/protected-plugins/ \
  /usr/share/man/man8/dvrcore.8.gz /usr/share/doc/dvrcore/operations.md
has dvrcore-dev /usr/bin/dvrcore-parent /usr/bin/dvrcore-check-plugin /usr/bin/dvrcore-inspect \
  /usr/lib/dvrcore/dvrcore-check-witness.so /usr/include/dvrcore/dvrcore_plugin.h \
  /usr/include/dvrcore/dvrcore_plugin.hpp /usr/share/pkgconfig/dvrcore.pc \
  /usr/share/cmake/dvrcore/dvrcoreConfig.cmake /usr/share/cmake/dvrcore/dvrcoreConfigVersion.cmake \
  /usr/share/doc/dvrcore/plugin-guide.md /usr/share/doc/dvrcore/inspector.md
has dvrcore-examples /usr/lib/dvrcore/examples/camera.so /usr/lib/dvrcore/examples/recorder.so \
  /usr/lib/dvrcore/examples/heartbeat.so
for name in "${!deb[@]}"; do
  has "$name" "/usr/share/doc/$name/copyright" "/usr/share/doc/$name/changelog.Debian.gz"
  # The plug-in folders stay empty: a production install loads nothing it did
  # not choose.
  if grep -E '^\./usr/lib/dvrcore/(protected-)?plugins/.' "$tmp/$name.contents"; then
    fail "$name puts files into a plug-in folder"
  fi
  # The core loads plug-ins only from paths no other user can change: everything
  # is root's, and nothing but a link is writable by its group or by others.
  dpkg-deb -c "${deb[$name]}" | awk '$2 != "root/root" || ($1 !~ /^l/ && $1 ~ /^.....w|^........w/)' \
    > "$tmp/unsafe"
  [ ! -s "$tmp/unsafe" ] || { cat "$tmp/unsafe"; fail "$name: entries another user could change"; }
done

root=$tmp/root
for name in "${!deb[@]}"; do
  dpkg-deb -x "${deb[$name]}" "$root"
done
# The manual page and changelogs as Debian wants them: the page is the source's,
# compressed at the highest level with no name or time stamp inside.
cmp <(gzip -9n -c "$source/docs/dvrcore.8") "$root/usr/share/man/man8/dvrcore.8.gz" \
  || fail "the manual page is not docs/dvrcore.8 compressed with gzip -9n"
head -n 1 "$root/usr/share/doc/dvrcore/copyright" \
  | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  || fail "the copyright file is not in the machine-readable format"
zcat "$root/usr/share/doc/dvrcore/changelog.Debian.gz" | head -n 1 | grep -q "^dvrcore ($version) " \
  || fail "the changelog's first entry is not version $version"

# What the packages need from the system, each name with its version bound.
for name in "${!deb[@]}"; do depends "$name"; done | sort -u > "$tmp/needed"
while read -r dependency; do
  [ -n "$dependency" ] || continue
  dependency=${dependency//[()]/}
  read -r package relation bound <<< "$dependency"
  if [ -n "${deb[$package]:-}" ]; then
    have=$version
  else
    have=$(dpkg-query -W -f='${Status} ${Version}\n' "$package" 2> /dev/null \
      | sed -n 's/^install ok installed //p')
    [ -n "$have" ] || fail "$package (needed by the packages) is not installed"
  fi
  if [ -n "${relation:-}" ]; then
    dpkg --compare-versions "$have" "$relation" "$bound" \
      || fail "$package $have does not satisfy $relation $bound"
  fi
done < "$tmp/needed"

# Enabled as the README says: a link in the plug-in folder to the example.
for plugin in camera recorder heartbeat; do
  ln -s "../examples/$plugin.so" "$root/usr/lib/dvrcore/plugins/$plugin.so"
done
prefix=$root/usr
work=$tmp/work
mkdir "$work"
start_main_job "$work"
wait_for_console '^..:..:.. record ' 30 || { console | tail -n 20; fail "the recorder did not start"; }
wait_for_console '^..:..:.. heart' 30 || { console | tail -n 20; fail "the heartbeat did not start"; }
for _ in $(seq 100); do
  [ "$(stat -c %s "$work/recording.bin" 2> /dev/null || echo 0)" -gt 0 ] && break
  sleep 0.1
done
stop_main_job
[ -s "$work/recording.bin" ] || fail "the unpacked core with the examples recorded nothing"
console_has 'camera capture stopped: [1-9][0-9]* frames sent' \
  || { console | tail -n 20; fail "the camera sent no frame"; }

if [ -z "$lintian" ]; then
  echo "debian packages: lintian is not installed, its check SKIPPED"
  exit 77
fi
# Warnings are listed, errors fail (lintian's status 1); another status means
# it could not judge the packages.
status=0
"$lintian" --tag-display-limit 0 "${deb[@]}" > "$tmp/lintian.log" 2>&1 || status=$?
grep -E '^[EW]: ' "$tmp/lintian.log" || true
case $status in
  0) ;;
  1) fail "lintian reports errors" ;;
  *) cat "$tmp/lintian.log"; fail "lintian failed with status $status" ;;
esac
echo "debian packages $(basename -a "${deb[@]}" | tr '\n' ' '): passed"
