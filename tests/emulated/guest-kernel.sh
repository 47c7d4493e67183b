# Sourced by the emulated machines' runners: Debian's kernel for the guest, fetched once per work
# folder, and its modules copied into an initramfs. Needs skip_or_fail from the runner.
#
#   need_packages PKG...            installs those of Debian's packages that are missing
#   fetch_kernel WORKDIR [ARCH]     sets $kernel_dir and $vmlinuz (ARCH: amd64, the default, or arm64)
#   add_modules INITRD PATH...      each module (drivers/parport/ppdev, ...) into INITRD/lib/modules,
#                                   uncompressed, so that busybox's insmod takes it

fetch_kernel() {
    local work=$1 arch=${2:-amd64} package sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
    kernel_dir=$work/kernel
    [ "$arch" = amd64 ] || kernel_dir=$work/kernel-$arch
    if [ ! -f "$kernel_dir/ready" ]; then
        rm -rf "$kernel_dir" && mkdir -p "$kernel_dir"
        package=$(apt-cache depends "linux-image-$arch:$arch" 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
        if [ -z "$package" ]; then
            $sudo apt-get update -q >&2
            package=$(apt-cache depends "linux-image-$arch:$arch" 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
        fi
        [ -n "$package" ] || skip_or_fail "apt-cache knows no kernel package behind linux-image-$arch"
        package=${package%%:*}
        (cd "$kernel_dir" && apt-get download "$package:$arch" >&2) || skip_or_fail "apt-get download $package:$arch failed"
        dpkg-deb -x "$kernel_dir"/*.deb "$kernel_dir/root" || skip_or_fail "cannot unpack $package"
        rm -f "$kernel_dir"/*.deb
        touch "$kernel_dir/ready"
    fi
    vmlinuz=$(ls "$kernel_dir"/root/boot/vmlinuz-* | head -n 1)
}

add_modules() {
    local initrd=$1 m src
    shift
    mkdir -p "$initrd/lib/modules"
    for m in "$@"; do
        src=$(ls "$kernel_dir"/root/lib/modules/*/kernel/$m.ko* 2>/dev/null | head -n 1)
        [ -n "$src" ] || skip_or_fail "the kernel in $kernel_dir has no module $m"
        case $src in
            *.xz) xz -dc "$src" > "$initrd/lib/modules/$(basename "$m").ko" ;;
            *.zst) zstd -dc "$src" > "$initrd/lib/modules/$(basename "$m").ko" ;;
            *) cp "$src" "$initrd/lib/modules/$(basename "$m").ko" ;;
        esac
    done
}

need_packages() {
    local missing=() p sudo=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
    { $sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; } >&2 \
        || skip_or_fail "cannot install ${missing[*]}"
}
