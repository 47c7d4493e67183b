#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR (an install from source) and checks the tree,
# validates the desktop entry, the AppStream metainfo and the unit, and runs what was installed.
# The Debian packages are checked by tests/package.
#
#   check-install.sh BUILD_DIR WORK_DIR APP_ID VERSION
set -euo pipefail
build=$1 work=$2 app_id=$3 version=$4
fail() { echo "install check: $*" >&2; exit 1; }

rm -rf "$work" && mkdir -p "$work"
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr > /dev/null

expected="usr/bin/velmora
usr/bin/velmoractl
usr/lib/modules-load.d/velmora.conf
usr/lib/tmpfiles.d/velmora.conf
usr/lib/udev/rules.d/60-velmora.rules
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
# The sample configuration goes to PREFIX/etc, /etc for the packages (CMAKE_INSTALL_SYSCONFDIR).
expected_daemon="usr/etc/velmora/velmorad.toml
usr/lib/systemd/system/velmorad.service
usr/sbin/velmorad
usr/share/doc/velmorad/changelog.gz
usr/share/doc/velmorad/copyright
usr/share/doc/velmorad/mosquitto-acl.example
usr/share/man/man8/velmorad.8.gz"
actual=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
everything=$(printf '%s\n%s\n' "$expected" "$expected_daemon" | LC_ALL=C sort)
[ "$actual" = "$everything" ] || { diff <(echo "$everything") <(echo "$actual") >&2; fail "installed tree differs"; }
grep -qx "ppdev" "$root/usr/lib/modules-load.d/velmora.conf" || fail "modules-load.d entry does not load ppdev"
grep -qx "parport_pc" "$root/usr/lib/modules-load.d/velmora.conf" || fail "modules-load.d entry does not load parport_pc"
grep -q 'ATTRS{idVendor}=="16c0", ATTRS{idProduct}=="05df", ATTRS{product}=="\*USBRelay\[1-8\]".*GROUP="lp".*TAG+="uaccess"' \
    "$root/usr/lib/udev/rules.d/60-velmora.rules" || fail "the udev rule does not give USB relay boards to lp and the desk"
# FTDI boards: the FT245R by its product name, never every chip with FTDI's id (serial adapters).
grep -q 'ATTR{idVendor}=="0403", ATTR{idProduct}=="6001", ATTR{product}=="FT245R USB FIFO".*GROUP="lp".*ID_MM_DEVICE_IGNORE' \
    "$root/usr/lib/udev/rules.d/60-velmora.rules" || fail "the udev rule does not give FT245R boards to lp"
! grep -v '^#' "$root/usr/lib/udev/rules.d/60-velmora.rules" | grep '"0403"' | grep -qv 'ATTR{product}==' \
    || fail "the udev rule gives every FTDI chip (serial adapters too) to lp"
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
"$root/usr/sbin/velmorad" --check-config --config "$root/usr/etc/velmora/velmorad.toml" > /dev/null \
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

echo "install check: tree, validators and programs as expected"
