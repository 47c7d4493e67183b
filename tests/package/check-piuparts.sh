#!/usr/bin/env bash
# The packages in a clean Debian root, as a server gets them. piuparts (Debian's own tool) runs the
# cycle install, remove, reinstall, purge for velmora-common alone, with velmorad and with velmora,
# and fails on anything left behind or any maintainer script that fails. Then, in a root of our
# own with systemd installed as on any server, `apt-get install ./velmorad_*.deb` alone must leave
# the service enabled, its lock directory made and its configuration in place, and purge must
# take all of it away.
#
#   check-piuparts.sh WORK_DIR BASE_TARBALL VERSION
set -euo pipefail
work=$1 base=$2 version=$3
fail() { echo "piuparts: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "piuparts needs root: skipped"; exit 77; }
arch=$(dpkg --print-architecture)
debversion=$(cd "$work" && ls velmora_*.dsc | sed 's/^velmora_//; s/\.dsc$//')
deb() { echo "$work/$1_${debversion}_$arch.deb"; }
mirror=http://deb.debian.org/debian
logs=$work/piuparts && rm -rf "$logs" && mkdir -p "$logs"

# The base root comes from the archive once and is kept: the first run makes it.
first=()
[ -s "$base" ] && first=(--basetgz="$base") || first=(--save="$base")
run=0
for set in "velmora-common" "velmora-common velmorad" "velmora-common velmora"; do
    run=$((run + 1))
    debs=()
    for p in $set; do debs+=("$(deb "$p")"); done
    if [ $run -eq 1 ]; then options=("${first[@]}"); else options=(--basetgz="$base"); fi
    piuparts --distribution=bookworm --mirror="$mirror" "${options[@]}" --tmpdir="$work" \
        --install-remove-install --no-upgrade-test --log-file="$logs/$run.log" "${debs[@]}" > /dev/null 2>&1 \
        || { grep -E "ERROR|FAIL" "$logs/$run.log" | tail -20 >&2; fail "$set: see $logs/$run.log"; }
    grep -q "PASS: All tests." "$logs/$run.log" || fail "$set: piuparts did not pass"
    echo "piuparts: $set: install, remove, reinstall, purge: PASS"
done

# A server's root: systemd and the daemon's package alone.
root=$work/server-root
cleanup() {
    for m in dev/pts dev proc; do umount "$root/$m" 2> /dev/null || umount -l "$root/$m" 2> /dev/null || true; done
    # Never delete through a mount that is still there: that /dev is the machine's own.
    if grep -q " $root/" /proc/mounts; then
        echo "piuparts: $root still has mounts; left in place" >&2
        return
    fi
    rm -rf --one-file-system "$root"
}
trap cleanup EXIT
cleanup
mkdir -p "$root" && tar -C "$root" -xzf "$base"
mount -t proc proc "$root/proc" && mount --bind /dev "$root/dev" && mount --bind /dev/pts "$root/dev/pts"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$(deb velmora-common)" "$(deb velmorad)" "$root/tmp/"
in_root() { chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
in_root apt-get update -q > "$logs/server.log" 2>&1
in_root apt-get install -y -q --no-install-recommends systemd >> "$logs/server.log" 2>&1 || fail "systemd: see $logs/server.log"
in_root apt-get install -y -q --no-install-recommends "./tmp/$(basename "$(deb velmorad)")" "./tmp/$(basename "$(deb velmora-common)")" \
    >> "$logs/server.log" 2>&1 || fail "apt-get install ./velmorad: see $logs/server.log"
[ -L "$root/etc/systemd/system/multi-user.target.wants/velmorad.service" ] || fail "velmorad.service is not enabled"
[ "$(stat -c '%a %U %G' "$root/run/lock/velmora")" = "770 root lp" ] || fail "no lock directory right after install"
[ -f "$root/etc/velmora/velmorad.toml" ] || fail "no /etc/velmora/velmorad.toml"
in_root velmorad --check-config > /dev/null || fail "the installed configuration is not taken"
grep -qx ppdev "$root/usr/lib/modules-load.d/velmora.conf" || fail "the drivers are not loaded at boot"
# An administrator's change to the configuration survives a reinstall.
echo '#poll_ms = 500' >> "$root/etc/velmora/velmorad.toml"
in_root apt-get install -y -q --reinstall "./tmp/$(basename "$(deb velmorad)")" >> "$logs/server.log" 2>&1 || fail "reinstall"
grep -q '^#poll_ms = 500$' "$root/etc/velmora/velmorad.toml" || fail "a reinstall lost the administrator's configuration"
in_root apt-get purge -y -q velmorad velmora-common >> "$logs/server.log" 2>&1 || fail "purge: see $logs/server.log"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/velmorad.service" ] || fail "the enable link stays after purge"
[ ! -e "$root/etc/velmora" ] || fail "/etc/velmora stays after purge"
echo "piuparts: a server root: velmorad enabled, lock directory and configuration in place; purge leaves nothing"
