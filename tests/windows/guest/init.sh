#!/bin/busybox sh
# /init of the 32-bit Wine guest's root image: the image holds Wine and
# busybox only; what to run comes on the read-only job disk (the second
# namespace), so that a new build needs a new job disk and never a new image.
# Its output is the guest's console (the first serial port).
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mkdir -p /proc /sys /dev/pts /tmp /job
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devpts -o ptmxmode=0666 devpts /dev/pts
mount -t tmpfs -o size=1200m tmpfs /tmp
# The host tells a guest that never came up from a failed run by this line.
echo "tavro guest: up, Linux $(uname -r)"
if mount -t ext4 -o ro /dev/nvme0n2 /job && [ -x /job/job.sh ]; then
  exec /job/job.sh
fi
echo "tavro guest: no job disk"
reboot -f
