#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and checks the tree, validates the desktop entry and
# the AppStream metainfo, builds the .deb with CPack and checks its contents and metadata.
#
#   check-install.sh BUILD_DIR WORK_DIR APP_ID VERSION CPACK
set -euo pipefail
build=$1 work=$2 app_id=$3 version=$4 cpack=$5
fail() { echo "install check: $*" >&2; exit 1; }

rm -rf "$work" && mkdir -p "$work"
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr > /dev/null

expected="usr/bin/velmora
usr/bin/velmoractl
usr/lib/modules-load.d/velmora.conf
usr/lib/tmpfiles.d/velmora.conf
usr/share/applications/$app_id.desktop
usr/share/doc/velmora/copyright
usr/share/icons/hicolor/32x32/apps/velmora.png
usr/share/icons/hicolor/scalable/apps/velmora.svg
usr/share/man/man1/velmora.1.gz
usr/share/man/man1/velmoractl.1.gz
usr/share/metainfo/$app_id.metainfo.xml"
actual=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || { diff <(echo "$expected") <(echo "$actual") >&2; fail "installed tree differs"; }
grep -qx "ppdev" "$root/usr/lib/modules-load.d/velmora.conf" || fail "modules-load.d entry does not load ppdev"
grep -qx "parport_pc" "$root/usr/lib/modules-load.d/velmora.conf" || fail "modules-load.d entry does not load parport_pc"
file "$root/usr/share/icons/hicolor/32x32/apps/velmora.png" | grep -q "32 x 32, 4-bit colormap" || fail "icon is not 32 x 32 in 16 colours"
for page in velmora velmoractl; do
    zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH ${page^^} 1" || fail "man page $page.1.gz"
done

out=$(desktop-file-validate "$root/usr/share/applications/$app_id.desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" >&2 || fail "appstreamcli validate failed"

# The installed programs run: the window starts (offscreen, still running when stopped) and
# velmoractl answers.
[ "$("$root/usr/bin/velmoractl" --version)" = "velmoractl $version" ] || fail "velmoractl --version"
set +e
QT_QPA_PLATFORM=offscreen timeout 3 "$root/usr/bin/velmora"
status=$?
set -e
[ $status -eq 124 ] || fail "velmora exited with $status instead of running"

# The Debian package.
(cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" > "$work/cpack.log") || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/deb/*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = velmora ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libqt6widgets6 libqt6gui6 libqt6core6; do
    echo "$depends" | grep -q "\b$lib\b" || fail "Depends lacks $lib: $depends"
done
dpkg-deb -f "$deb" Description | grep -q "relay board" || fail "no description"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort)
[ "$contents" = "$expected" ] || { diff <(echo "$expected") <(echo "$contents") >&2; fail ".deb contents differ"; }
mkdir "$work/control" && dpkg-deb -e "$deb" "$work/control"
scripts=$(ls "$work/control" | grep -vx -e control -e md5sums || true)
[ -z "$scripts" ] || fail "unexpected maintainer scripts: $scripts"
# Its dependencies can be met from this machine's archive.
apt-get install -s "$deb" > "$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get cannot install $deb"; }
echo "install check: tree, validators and $(basename "$deb") as expected"
