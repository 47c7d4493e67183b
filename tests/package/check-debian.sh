#!/usr/bin/env bash
# Builds the source and binary packages with dpkg-buildpackage in a copy of the source tree, as a
# packager would, and checks the three binary packages and lintian's word on the .changes.
#
#   check-debian.sh SOURCE_DIR WORK_DIR VERSION
set -euo pipefail
source=$1 work=$2 version=$3
fail() { echo "debian packages: $*" >&2; exit 1; }
debversion=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
[ "${debversion%-*}" = "$version" ] || fail "debian/changelog says $debversion, the project $version"
arch=$(dpkg --print-architecture)

# VELMORA_REUSE_PACKAGES=1 checks what an earlier run built, for work on the checks themselves.
if [ "${VELMORA_REUSE_PACKAGES:-0}" != 1 ] || [ ! -f "$work/velmora_${debversion}_$arch.changes" ]; then
# A run that was killed may have left piuparts' or the server root's mounts below the work
# directory: take them away before anything there is deleted.
{ grep -o " $work/[^ ]*" /proc/mounts || true; } | sort -r | while read -r mount; do umount "$mount" || umount -l "$mount"; done
rm -rf --one-file-system "$work" && mkdir -p "$work/velmora-$version"
# The files a clone has (and new ones not yet committed), without any build directory.
if git -C "$source" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    (cd "$source" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) | tar -x -C "$work/velmora-$version"
else
    tar -C "$source" --exclude='./build*' --exclude=./.git -cf - . | tar -x -C "$work/velmora-$version"
fi
(cd "$work" && tar --exclude="velmora-$version/debian" -cJf "velmora_$version.orig.tar.xz" "velmora-$version")
(cd "$work/velmora-$version" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc \
    > "$work/build.log" 2>&1) || { tail -40 "$work/build.log" >&2; fail "dpkg-buildpackage failed"; }
fi

changes=$work/velmora_${debversion}_$arch.changes
[ -f "$changes" ] || fail "no $(basename "$changes")"
[ -f "$work/velmora_$debversion.dsc" ] || fail "no source package"

common="usr/bin/velmoractl
usr/lib/modules-load.d/velmora.conf
usr/lib/tmpfiles.d/velmora.conf
usr/lib/udev/rules.d/60-velmora.rules
usr/share/doc/velmora-common/changelog.Debian.gz
usr/share/doc/velmora-common/copyright
usr/share/lintian/overrides/velmora-common
usr/share/man/man1/velmoractl.1.gz"
window="usr/bin/velmora
usr/share/applications/org.example.velmora.desktop
usr/share/doc/velmora/changelog.Debian.gz
usr/share/doc/velmora/copyright
usr/share/icons/hicolor/128x128/apps/velmora.png
usr/share/icons/hicolor/256x256/apps/velmora.png
usr/share/icons/hicolor/32x32/apps/velmora.png
usr/share/icons/hicolor/48x48/apps/velmora.png
usr/share/icons/hicolor/64x64/apps/velmora.png
usr/share/icons/hicolor/scalable/apps/velmora.svg
usr/share/lintian/overrides/velmora
usr/share/man/man1/velmora.1.gz
usr/share/metainfo/org.example.velmora.metainfo.xml"
daemon="lib/systemd/system/velmorad.service
usr/sbin/velmorad
usr/share/doc/velmorad/changelog.Debian.gz
usr/share/doc/velmorad/copyright
usr/share/doc/velmorad/mosquitto-acl.example
usr/share/lintian/overrides/velmorad
usr/share/man/man8/velmorad.8.gz
usr/share/velmora/velmorad.toml"

synopses=()
for package in velmora-common velmora velmorad; do
    deb=$work/${package}_${debversion}_$arch.deb
    [ -f "$deb" ] || fail "no $(basename "$deb")"
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = "$package" ] && [ "$(field Version)" = "$debversion" ] || fail "$package: name or version"
    # Its own synopsis, and a long description that does not begin with another's.
    synopsis=$(field Description | sed -n 1p)  # sed reads it all: no SIGPIPE under pipefail
    long=$(field Description | sed -n 2p)
    [ -n "$synopsis" ] && [ -n "$long" ] || fail "$package: no description"
    for other in "${synopses[@]}"; do
        [ "$synopsis" != "$other" ] || fail "$package: the synopsis of another package: $synopsis"
    done
    synopses+=("$synopsis")
    case "$long" in *"relay board"*"relay board"*|"$synopsis"*) fail "$package: the long text repeats a synopsis: $long";; esac

    depends=$(field Depends)
    case $package in
        velmora-common) want=$common libs="libc6 libstdc++6 libftdi1-2 libmodbus5" foreign="qt6|mosquitto|velmora";;
        velmora) want=$window libs="velmora-common libqt6widgets6 libftdi1-2 libmodbus5" foreign="mosquitto"
            [ "$(field Recommends)" = "fonts-liberation2, fonts-wine" ] || fail "velmora: Recommends";;
        velmorad) want=$daemon libs="velmora-common libmosquitto1 libtomlplusplus3 libsystemd0 libftdi1-2 libmodbus5" foreign="qt6";;
    esac
    for lib in $libs; do
        case ", $depends," in *", $lib "*|*", $lib,"*) ;; *) fail "$package: Depends lacks $lib: $depends";; esac
    done
    ! echo "$depends" | grep -qE "$foreign" || fail "$package depends on $foreign: $depends"
    [ "$package" = velmora-common ] || echo "$depends" | grep -q "velmora-common (= $debversion)" \
        || fail "$package: Depends on another velmora-common than its own: $depends"

    contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort)
    [ "$contents" = "$want" ] || { diff <(echo "$want") <(echo "$contents") >&2; fail "$package: contents differ"; }
    rm -rf "$work/control-$package" && dpkg-deb -e "$deb" "$work/control-$package"
done

# velmora-common took velmoractl, its man page and the drivers' and lock directory's entries over
# from 1.0.0's velmora: an upgrade must be let to move them, and an old velmora not stay beside it.
for field in Breaks Replaces; do
    [ "$(dpkg-deb -f "$work/velmora-common_${debversion}_$arch.deb" $field)" = "velmora (<< 1.0.0-1)" ] \
        || fail "velmora-common: $field is not 'velmora (<< 1.0.0-1)'"
done

# Maintainer scripts come from debhelper: the service enabled, started, stopped and forgotten; the
# lock directory made at install. The configuration is no conffile, so that an upgrade never stops
# at dpkg's prompt over an administrator's own file: the postinst makes it from the sample.
grep -q "deb-systemd-helper enable 'velmorad.service'" "$work/control-velmorad/postinst" || fail "velmorad is not enabled on install"
grep -q "deb-systemd-invoke \$_dh_action 'velmorad.service'" "$work/control-velmorad/postinst" || fail "velmorad is not started on install"
grep -q "deb-systemd-invoke stop 'velmorad.service'" "$work/control-velmorad/prerm" || fail "velmorad is not stopped on removal"
grep -q "deb-systemd-helper purge 'velmorad.service'" "$work/control-velmorad/postrm" || fail "velmorad's links stay after purge"
[ ! -s "$work/control-velmorad/conffiles" ] || fail "velmorad has conffiles: $(cat "$work/control-velmorad/conffiles")"
grep -q "cp /usr/share/velmora/velmorad.toml" "$work/control-velmorad/postinst" || fail "the postinst makes no configuration"
grep -q "systemd-tmpfiles .*--create velmora.conf" "$work/control-velmora-common/postinst" || fail "the lock directory waits for a reboot"
grep -q "systemd-modules-load.service" "$work/control-velmora-common/postinst" || fail "the drivers wait for a reboot"
[ ! -e "$work/control-velmora/postinst" ] || fail "velmora has a postinst"

# Lintian as Debian's archive runs it, pedantic, on the source and the binaries: no error, warning
# or pedantic tag, and no hardening tag (which lintian lists only as information). Overrides live
# in debian/, each with its reason.
lintian --pedantic --display-info --tag-display-limit 0 "$changes" > "$work/lintian.log" 2>&1 || true
tags=$(grep -E '^(E|W|P): |hardening-' "$work/lintian.log" || true)
[ -z "$tags" ] || fail "lintian: $tags"
{ grep '^I: ' "$work/lintian.log" | sed 's/^/  lintian, for information: /' >&2; } || true

# Their dependencies can be met from this machine's archive.
apt-get install -s "$work/velmora-common_${debversion}_$arch.deb" "$work/velmora_${debversion}_$arch.deb" \
    "$work/velmorad_${debversion}_$arch.deb" > "$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get cannot install them"; }
echo "debian packages: velmora-common, velmora and velmorad $debversion as expected; lintian quiet"
