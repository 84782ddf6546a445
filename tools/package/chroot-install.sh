#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the package into a fresh minimal Debian 12 and starts it there once, the way a
# shop's new computer would meet it. Run by hand as root (the base system and the package download about 190 MB):
#   tools/package/chroot-install.sh build/pointkeeper_2.0-1_amd64.deb [CHROOT_DIR] [SHOT.png]
# Needs debootstrap, Xvfb and python3-pil on this machine. The chroot is made once with
# debootstrap --variant=minbase and kept for later runs.
set -euo pipefail
deb=$(realpath "$1")
root=${2:-/var/tmp/pointkeeper-chroot}
shot=${3:-$PWD/chroot-first-start.png}
display=:77

if [ ! -x "$root/usr/bin/apt-get" ]; then
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian
fi

cleanup() {
  for m in tmp/.X11-unix dev/pts dev proc; do
    mountpoint -q "$root/$m" && umount -l "$root/$m"
  done
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mkdir -p /tmp/.X11-unix "$root/tmp/.X11-unix"
chmod 1777 /tmp/.X11-unix
mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
cp /etc/resolv.conf "$root/etc/resolv.conf"

cp "$deb" "$root/tmp/"
name=$(basename "$deb")
chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# What a shop owner's "apt install ./pointkeeper_….deb" pulls in, with its download size.
chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "/tmp/$name" | grep -E "^Need to get|newly installed|After this" || true

# The first start on a virtual display outside the chroot, seen from inside through its socket.
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp &
xvfb=$!
sleep 2
chroot "$root" /usr/bin/env DISPLAY="$display" HOME=/root LANG=C.UTF-8 \
  timeout 20 /usr/bin/pointkeeper --data-dir /root/shop &
sleep 12
/usr/bin/python3 -c "from PIL import ImageGrab; ImageGrab.grab(xdisplay='$display').save('$shot')"
echo "screenshot: $shot"
wait || true
