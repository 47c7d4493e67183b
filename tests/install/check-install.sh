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
usr/share/doc/velmora/changelog.gz
usr/share/doc/velmora/copyright
usr/share/icons/hicolor/128x128/apps/velmora.png
usr/share/icons/hicolor/256x256/apps/velmora.png
usr/share/icons/hicolor/32x32/apps/velmora.png
usr/share/icons/hicolor/48x48/apps/velmora.png
usr/share/icons/hicolor/64x64/apps/velmora.png
usr/share/icons/hicolor/scalable/apps/velmora.svg
usr/share/man/man1/velmora.1.gz
usr/share/man/man1/velmoractl.1.gz
usr/share/metainfo/$app_id.metainfo.xml"
expected_daemon="usr/lib/systemd/system/velmorad.service
usr/sbin/velmorad
usr/share/doc/velmorad/changelog.gz
usr/share/doc/velmorad/copyright
usr/share/doc/velmorad/examples/velmorad.toml
usr/share/lintian/overrides/velmorad
usr/share/man/man8/velmorad.8.gz"
actual=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
everything=$(printf '%s\n%s\n' "$expected" "$expected_daemon" | LC_ALL=C sort)
[ "$actual" = "$everything" ] || { diff <(echo "$everything") <(echo "$actual") >&2; fail "installed tree differs"; }
grep -qx "ppdev" "$root/usr/lib/modules-load.d/velmora.conf" || fail "modules-load.d entry does not load ppdev"
grep -qx "parport_pc" "$root/usr/lib/modules-load.d/velmora.conf" || fail "modules-load.d entry does not load parport_pc"
file "$root/usr/share/icons/hicolor/32x32/apps/velmora.png" | grep -q "32 x 32, 4-bit colormap" || fail "icon is not 32 x 32 in 16 colours"
for size in 48 64 128 256; do
    file "$root/usr/share/icons/hicolor/${size}x$size/apps/velmora.png" | grep -q "$size x $size, 8-bit/color RGBA" \
        || fail "the ${size}x$size icon is not $size x $size with alpha"
done
for page in velmora.1 velmoractl.1 velmorad.8; do
    zcat "$root/usr/share/man/man${page##*.}/$page.gz" | grep -q "^\.TH ${page%.*} ${page##*.}" -i || fail "man page $page.gz"
done

out=$(desktop-file-validate "$root/usr/share/applications/$app_id.desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" >&2 || fail "appstreamcli validate failed"

# The installed programs run: the window starts (offscreen, still running when stopped) and
# velmoractl answers.
[ "$("$root/usr/bin/velmoractl" --version)" = "velmoractl $version" ] || fail "velmoractl --version"
[ "$("$root/usr/sbin/velmorad" --version)" = "velmorad $version" ] || fail "velmorad --version"
"$root/usr/sbin/velmorad" --check-config --config "$root/usr/share/doc/velmorad/examples/velmorad.toml" > /dev/null \
    || fail "the sample configuration is not taken"
grep -qx "ExecStart=/usr/sbin/velmorad --config /etc/velmora/velmorad.toml" "$root/usr/lib/systemd/system/velmorad.service" \
    || fail "the unit does not start the installed velmorad"
if command -v systemd-analyze > /dev/null; then
    # The unit's sandbox: an exposure below 2.0 ("OK").
    systemd-analyze security --offline=true --threshold=20 "$root/usr/lib/systemd/system/velmorad.service" > "$work/security.log" 2>&1 \
        || { tail -3 "$work/security.log" >&2; fail "velmorad.service is exposed more than 2.0"; }
fi
set +e
QT_QPA_PLATFORM=offscreen timeout 3 "$root/usr/bin/velmora"
status=$?
set -e
[ $status -eq 124 ] || fail "velmora exited with $status instead of running"

# The Debian packages: the desktop one, and the daemon on its own with none of Qt.
(cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" > "$work/cpack.log") || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
for package in velmora velmorad; do
    deb=$work/deb/${package}_${version}_$arch.deb
    [ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work/deb")"
    [ "$(dpkg-deb -f "$deb" Package)" = $package ] || fail "package name of $deb"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version of $deb"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture of $deb"
    depends=$(dpkg-deb -f "$deb" Depends)
    if [ $package = velmora ]; then
        libs="libc6 libstdc++6 libqt6widgets6 libqt6gui6 libqt6core6" foreign=mosquitto want=$expected
    else
        libs="libc6 libstdc++6 libmosquitto1 libtomlplusplus3" foreign=qt6 want=$expected_daemon
    fi
    for lib in $libs; do
        echo "$depends" | grep -q "\b$lib\b" || fail "$package: Depends lacks $lib: $depends"
    done
    ! echo "$depends" | grep -q "$foreign" || fail "$package depends on $foreign: $depends"
    dpkg-deb -f "$deb" Description | grep -q "relay board" || fail "$package: no description"
    if [ $package = velmora ]; then
        [ "$(dpkg-deb -f "$deb" Recommends)" = "fonts-wine, fonts-liberation2" ] || fail "velmora: Recommends"
    fi
    contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort)
    [ "$contents" = "$want" ] || { diff <(echo "$want") <(echo "$contents") >&2; fail "$package: .deb contents differ"; }
    rm -rf "$work/control" && mkdir "$work/control" && dpkg-deb -e "$deb" "$work/control"
    scripts=$(ls "$work/control" | grep -vx -e control -e md5sums || true)
    [ -z "$scripts" ] || fail "$package: unexpected maintainer scripts: $scripts"
    # Lintian as Debian's archive runs it, pedantic: no error or warning, and none of the hardening
    # tags (which lintian only lists as information). Overrides live in the package, each with
    # its reason.
    lintian --pedantic --display-info --tag-display-limit 0 "$deb" > "$work/lintian-$package.log" 2>&1 || true
    tags=$(grep -E '^(E|W|P): |hardening-' "$work/lintian-$package.log" || true)
    [ -z "$tags" ] || fail "$package: lintian: $tags"
    { grep '^I: ' "$work/lintian-$package.log" | sed 's/^/  lintian, for information: /' >&2; } || true
    # Its dependencies can be met from this machine's archive.
    apt-get install -s "$deb" > "$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get cannot install $deb"; }
done
echo "install check: tree, validators, velmora and velmorad packages as expected"
