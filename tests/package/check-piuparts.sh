#!/usr/bin/env bash
# The packages in a clean Debian root, as a server gets them. piuparts (Debian's own tool) runs the
# cycle install, remove, reinstall, purge for velmora-common alone, with velmorad and with velmora,
# and fails on anything left behind or any maintainer script that fails; with velmorad, what a run
# of the daemon leaves (its state directory) must go at purge too. It then upgrades stand-ins of
# 1.0.0's packages (velmora and velmorad, built here with 1.0.0's file lists, and an administrator's
# own configuration beside them) to today's three and purges them. Then, in a root of our own with
# systemd installed as on any server, `apt-get install ./velmorad_*.deb` alone must leave the
# service enabled, its lock directory made and its configuration in place (and a deleted one stay
# deleted over a reinstall), and purge must take all of it away; and `apt-get install` of the three
# over 1.0.0's two must work with nobody to answer, keep the administrator's choice of enabling the
# service, their configuration and the daemon's state, and purge must leave nothing.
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

# The base root comes from the archive once and is kept: the first run makes it, without our
# scripts, so that it stays a clean root.
here=$(cd "$(dirname "$0")" && pwd)
scripts=(--scriptsdir="$here/piuparts-scripts")
first=()
[ -s "$base" ] && first=(--basetgz="$base" "${scripts[@]}") || first=(--save="$base")
run=0
for set in "velmora-common" "velmora-common velmorad" "velmora-common velmora"; do
    run=$((run + 1))
    debs=()
    for p in $set; do debs+=("$(deb "$p")"); done
    if [ $run -eq 1 ]; then options=("${first[@]}"); else options=(--basetgz="$base" "${scripts[@]}"); fi
    piuparts --distribution=bookworm --mirror="$mirror" "${options[@]}" --tmpdir="$work" \
        --install-remove-install --no-upgrade-test --log-file="$logs/$run.log" "${debs[@]}" > /dev/null 2>&1 \
        || { grep -E "ERROR|FAIL" "$logs/$run.log" | tail -20 >&2; fail "$set: see $logs/$run.log"; }
    grep -q "PASS: All tests." "$logs/$run.log" || fail "$set: piuparts did not pass"
    echo "piuparts: $set: install, remove, reinstall, purge: PASS"
done

# The upgrade from 1.0.0: piuparts installs velmora and velmorad 1.0.0 from a repository of
# stand-ins (the packages it knows by those names), then today's three with apt-get as a user
# would, then purges everything and fails on anything left behind.
standins=$work/standins-1.0.0
"$here/make-1.0.0-standins.sh" "$standins" "$work/velmora-$version"
piuparts --distribution=bookworm --mirror="$mirror" --basetgz="$base" "${scripts[@]}" --tmpdir="$work" \
    --extra-repo="deb [trusted=yes] file://$standins ./" --bindmount="$standins" --no-install-purge-test \
    --log-file="$logs/upgrade.log" "$(deb velmora-common)" "$(deb velmora)" "$(deb velmorad)" > /dev/null 2>&1 \
    || { grep -E "ERROR|FAIL|overwrite" "$logs/upgrade.log" | tail -20 >&2; fail "the upgrade from 1.0.0: see $logs/upgrade.log"; }
grep -q "PASS: Installation, upgrade and purging tests." "$logs/upgrade.log" || fail "the upgrade from 1.0.0 was not tried"
grep -q "PASS: All tests." "$logs/upgrade.log" || fail "the upgrade from 1.0.0: piuparts did not pass"
echo "piuparts: velmora and velmorad 1.0.0 upgraded to velmora-common, velmora and velmorad $debversion, purged: PASS"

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
cp "$(deb velmora-common)" "$(deb velmora)" "$(deb velmorad)" "$standins"/*.deb "$root/tmp/"
in_root() { chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
# Everything of ours, wherever it is, but for dpkg's and apt's records and caches.
ours() {
    in_root find / -xdev \( -path /proc -o -path /dev -o -path /sys -o -path /run -o -path /tmp -o -path /var/cache \
        -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/log \) -prune -o -name '*velmora*' -print | LC_ALL=C sort
}
# What a run of the daemon leaves, as systemd makes it for StateDirectory= under DynamicUser=.
ran() {
    mkdir -p -m 0700 "$root/var/lib/private/velmorad"
    echo 129 > "$root/var/lib/private/velmorad/lpt1.byte"
    [ -e "$root/var/lib/velmorad" ] || ln -s private/velmorad "$root/var/lib/velmorad"
}
wants=$root/etc/systemd/system/multi-user.target.wants/velmorad.service
in_root apt-get update -q > "$logs/server.log" 2>&1
in_root apt-get install -y -q --no-install-recommends systemd >> "$logs/server.log" 2>&1 || fail "systemd: see $logs/server.log"
mkdir -p -m 0700 "$root/var/lib/private"  # systemd's, as after any DynamicUser= service ran
[ -z "$(ours)" ] || fail "the root has our files before any install: $(ours)"
in_root apt-get install -y -q --no-install-recommends "./tmp/$(basename "$(deb velmorad)")" "./tmp/$(basename "$(deb velmora-common)")" \
    >> "$logs/server.log" 2>&1 || fail "apt-get install ./velmorad: see $logs/server.log"
[ -L "$wants" ] || fail "velmorad.service is not enabled"
[ "$(stat -c '%a %U %G' "$root/run/lock/velmora")" = "770 root lp" ] || fail "no lock directory right after install"
[ -f "$root/etc/velmora/velmorad.toml" ] || fail "no /etc/velmora/velmorad.toml"
in_root velmorad --check-config > /dev/null || fail "the installed configuration is not taken"
grep -qx ppdev "$root/usr/lib/modules-load.d/velmora.conf" || fail "the drivers are not loaded at boot"
# An administrator's change to the configuration survives a reinstall.
echo '#poll_ms = 500' >> "$root/etc/velmora/velmorad.toml"
in_root apt-get install -y -q --reinstall "./tmp/$(basename "$(deb velmorad)")" >> "$logs/server.log" 2>&1 || fail "reinstall"
grep -q '^#poll_ms = 500$' "$root/etc/velmora/velmorad.toml" || fail "a reinstall lost the administrator's configuration"
# One the administrator deleted stays deleted (the daemon runs with every default), as a conffile would.
rm "$root/etc/velmora/velmorad.toml"
in_root apt-get install -y -q --reinstall "./tmp/$(basename "$(deb velmorad)")" >> "$logs/server.log" 2>&1 || fail "reinstall"
[ ! -e "$root/etc/velmora/velmorad.toml" ] || fail "a reinstall brought back the configuration the administrator deleted"
ran
in_root apt-get purge -y -q velmorad velmora-common >> "$logs/server.log" 2>&1 || fail "purge: see $logs/server.log"
[ ! -e "$wants" ] || fail "the enable link stays after purge"
[ ! -e "$root/etc/velmora" ] || fail "/etc/velmora stays after purge"
[ ! -e "$root/var/lib/velmorad" ] && [ ! -e "$root/var/lib/private/velmorad" ] || fail "the state directory stays after purge"
[ -d "$root/var/lib/private" ] || fail "purge took systemd's /var/lib/private"
[ -z "$(ours)" ] || fail "purge leaves: $(ours)"
echo "piuparts: a server root: velmorad enabled, lock directory and configuration in place; purge leaves nothing"

# Over 1.0.0's two packages, the three of today, as doc/install.md tells: once where the
# administrator had enabled 1.0.0's service (it stays enabled and is started) and written their
# own /etc/velmora/velmorad.toml (1.0.0 shipped only an example), once where neither. The upgrade
# runs as unattended ones do, with nobody on its standard input: it must ask nothing, keep the
# administrator's file word for word, and give the sample where there was none. The daemon's
# state survives the upgrade; purge leaves nothing.
for enabled in yes no; do
    in_root apt-get install -y -q ./tmp/velmora_1.0.0_$arch.deb ./tmp/velmorad_1.0.0_$arch.deb >> "$logs/server.log" 2>&1 \
        || fail "1.0.0's stand-ins: see $logs/server.log"
    if [ $enabled = yes ]; then
        ln -s /usr/lib/systemd/system/velmorad.service "$wants"  # as systemctl enable makes it
        mkdir -p "$root/etc/velmora"
        printf '# the cellar, as its administrator wrote it\n[port.cellar]\nport = "lpt2"\n' > "$root/etc/velmora/velmorad.toml"
        cp "$root/etc/velmora/velmorad.toml" "$work/administrators.toml"
    fi
    ran
    before=$(wc -c < "$logs/server.log")
    in_root apt-get install -y -q --no-install-recommends ./tmp/"$(basename "$(deb velmora-common)")" \
        ./tmp/"$(basename "$(deb velmora)")" ./tmp/"$(basename "$(deb velmorad)")" < /dev/null >> "$logs/server.log" 2>&1 \
        || { grep -E "overwrite|conffile|^E:" "$logs/server.log" | tail -5 >&2; fail "the upgrade from 1.0.0: see $logs/server.log"; }
    ! tail -c +"$((before + 1))" "$logs/server.log" | grep -q "Configuration file" || fail "the upgrade from 1.0.0 asked about the configuration"
    if [ $enabled = yes ]; then
        cmp -s "$work/administrators.toml" "$root/etc/velmora/velmorad.toml" || fail "the upgrade changed the administrator's configuration"
    else
        cmp -s "$root/usr/share/velmora/velmorad.toml" "$root/etc/velmora/velmorad.toml" || fail "the upgrade gave no sample configuration"
    fi
    in_root velmorad --check-config > /dev/null || fail "the configuration after the upgrade is not taken"
    for p in velmora-common velmora velmorad; do
        [ "$(in_root dpkg-query -W -f '${Version} ${db:Status-Status}' $p)" = "$debversion installed" ] \
            || fail "$p is not $debversion after the upgrade"
    done
    [ "$(in_root dpkg-query -S /usr/bin/velmoractl)" = "velmora-common: /usr/bin/velmoractl" ] || fail "velmoractl's owner"
    in_root velmoractl --version > /dev/null || fail "velmoractl does not run after the upgrade"
    [ -f "$root/lib/systemd/system/velmorad.service" ] || fail "the unit was lost in its move from /usr/lib to /lib"
    [ -f "$root/etc/velmora/velmorad.toml" ] && [ ! -e "$root/usr/share/doc/velmorad/examples" ] || fail "the configuration's move"
    [ "$(cat "$root/var/lib/velmorad/lpt1.byte")" = 129 ] || fail "the upgrade lost the daemon's state"
    if [ $enabled = yes ]; then [ -L "$wants" ] || fail "the upgrade disabled a service the administrator had enabled"
    else [ ! -e "$wants" ] || fail "the upgrade enabled a service the administrator had left off"; fi
    in_root apt-get purge -y -q velmora-common velmora velmorad >> "$logs/server.log" 2>&1 || fail "purge: see $logs/server.log"
    [ -z "$(ours)" ] || fail "purge after the upgrade leaves: $(ours)"
done
echo "piuparts: a server root: apt-get install of today's three over 1.0.0's two asks nothing, keeps the enabling, the administrator's configuration and the state; purge leaves nothing"
