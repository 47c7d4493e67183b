#!/usr/bin/env bash
# Cross-builds the three binary packages for arm64 (a Raspberry Pi's Debian or Raspberry Pi OS)
# the Debian way, in a copy of the source tree: dpkg-buildpackage -a arm64 with the build profiles
# cross and nocheck, against the arm64 build dependencies that scripts/deps.sh test installs beside
# this machine's own (Multi-Arch). Then checks what it gave: every executable is aarch64, the
# files are those of the packages built for this machine (AMD64_WORK, the debian_packages test's
# work), an arm64 system with nothing installed can meet their Depends from Debian's archive, and
# lintian says no more than it says of the amd64 ones.
#
#   check-debian-arm64.sh SOURCE_DIR WORK_DIR VERSION AMD64_WORK
set -euo pipefail
source=$1 work=$2 version=$3 amd64=$4
fail() { echo "arm64 packages: $*" >&2; exit 1; }
skip_or_fail() {
    echo "arm64 packages: $*" >&2
    if [ "${CI:-}" = true ]; then exit 1; fi
    exit 77
}
debversion=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
native=$(dpkg --print-architecture)

# What the cross build needs is installed by scripts/deps.sh test; without it, say so.
dpkg --print-foreign-architectures | grep -qx arm64 || skip_or_fail "dpkg does not know arm64: run scripts/deps.sh test"
dpkg-query -W -f='${Status}' crossbuild-essential-arm64 2>/dev/null | grep -q "install ok installed" \
    || skip_or_fail "no crossbuild-essential-arm64: run scripts/deps.sh test"
(cd "$source" && dpkg-checkbuilddeps -a arm64 -Pcross,nocheck,pkg.velmora.noftdi) 2> "$work.builddeps" \
    || skip_or_fail "$(cat "$work.builddeps"): run scripts/deps.sh test"
rm -f "$work.builddeps"

changes=$work/velmora_${debversion}_arm64.changes
if [ "${VELMORA_REUSE_PACKAGES:-0}" != 1 ] || [ ! -f "$changes" ]; then
    rm -rf --one-file-system "$work" && mkdir -p "$work/velmora-$version"
    if git -C "$source" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
        (cd "$source" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) | tar -x -C "$work/velmora-$version"
    else
        tar -C "$source" --exclude='./build*' --exclude=./.git -cf - . | tar -x -C "$work/velmora-$version"
    fi
    start=$(date +%s)
    (cd "$work/velmora-$version" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
        dpkg-buildpackage -a arm64 -Pcross,nocheck,pkg.velmora.noftdi -us -uc -b > "$work/build.log" 2>&1) \
        || { tail -40 "$work/build.log" >&2; fail "dpkg-buildpackage -a arm64 failed (see $work/build.log)"; }
    echo "arm64 packages: cross-built in $(($(date +%s) - start)) s"
fi
[ -f "$changes" ] || fail "no $(basename "$changes")"

files() { dpkg-deb -c "$1" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort; }
for package in velmora-common velmora velmorad; do
    deb=$work/${package}_${debversion}_arm64.deb
    theirs=$amd64/${package}_${debversion}_$native.deb
    [ -f "$deb" ] || fail "no $(basename "$deb")"
    [ -f "$theirs" ] || fail "no $(basename "$theirs") to compare with: run the debian_packages test first"
    [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "$package: Architecture is not arm64"
    [ "$(files "$deb")" = "$(files "$theirs")" ] \
        || { diff <(files "$theirs") <(files "$deb") >&2; fail "$package: other files than in the $native package"; }
    # The same Depends but for the versions that shlibs found in each architecture's libraries, and
    # libftdi1 and its libusb, which the cross build leaves out (pkg.velmora.noftdi: see debian/rules).
    names() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/(.*//; s/ //g' | grep -v -e '^libftdi1-' -e '^libusb-1.0-0$' | LC_ALL=C sort; }
    [ "$(names "$deb")" = "$(names "$theirs")" ] \
        || { diff <(names "$theirs") <(names "$deb") >&2; fail "$package: other Depends than the $native package"; }
    # Every ELF file in it is for aarch64.
    rm -rf "$work/root-$package" && dpkg-deb -x "$deb" "$work/root-$package"
    elves=0
    while IFS= read -r -d '' f; do
        what=$(file -b "$f")
        case $what in
            ELF*"ARM aarch64"*) elves=$((elves + 1)) ;;
            ELF*) fail "$package: ${f#"$work/root-$package"} is not for aarch64: $what" ;;
        esac
    done < <(find "$work/root-$package" -type f -print0)
    [ $elves -gt 0 ] || fail "$package: no aarch64 executable in it"
done

# Lintian as for the amd64 packages: no error, warning or pedantic tag, no hardening tag.
lintian --pedantic --display-info --tag-display-limit 0 "$changes" > "$work/lintian.log" 2>&1 || true
tags=$(grep -E '^(E|W|P): |hardening-' "$work/lintian.log" || true)
[ -z "$tags" ] || fail "lintian: $tags"

# A fresh arm64 system: apt with no package installed and arm64 as its only architecture must find
# everything the three need in Debian's archive (the lists apt-get update fetched for arm64).
status=$work/empty-status && : > "$status"
apt-get install -s -o APT::Architecture=arm64 -o APT::Architectures::=arm64 -o Dir::State::status="$status" \
    "$work/velmora-common_${debversion}_arm64.deb" "$work/velmora_${debversion}_arm64.deb" \
    "$work/velmorad_${debversion}_arm64.deb" > "$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; fail "an arm64 system cannot install them"; }
for p in libc6 libqt6widgets6 libmosquitto1; do
    grep -q "^Inst $p (.*\[arm64\])" "$work/apt.log" || fail "apt did not take $p for arm64: see $work/apt.log"
done
echo "arm64 packages: velmora-common, velmora and velmorad $debversion for arm64: aarch64 executables, the $native files and Depends, installable on arm64; lintian quiet"
