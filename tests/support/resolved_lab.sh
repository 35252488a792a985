#!/bin/sh
# A systemd-resolved of its own for the namespace tests, never the host's.
#
#   resolved_lab.sh fetch DIR
#     Downloads the systemd-resolved package of the installed systemd's
#     version (apt-get download, no installation) and unpacks it into
#     DIR/root. Prints the reason and exits 77 when it cannot be had.
#   resolved_lab.sh serve DIR WORK
#     Run as root inside "ip netns exec NS unshare -m --propagation private":
#     puts a tmpfs on /run, a private /etc/passwd and /etc/group with the
#     systemd-resolve user, starts a dbus-daemon of its own on
#     /run/dbus/system_bus_socket and the package's systemd-resolved, writes
#     WORK/ready once the daemon answers, and waits until it is told to
#     stop (SIGTERM), then stops both. When WORK/network exists, it is put on
#     /etc/systemd/network and the installed systemd-networkd is started
#     too (before systemd-resolved), with /run/systemd/netif of its own.
set -u

fetch() {
  mkdir -p "$1" && dir=$(cd "$1" && pwd) || { echo "cannot create $1"; exit 77; }
  # Test programs run side by side: one fetches, the others wait for it.
  exec 9>"$dir/.lock" && flock 9 || { echo "cannot lock $dir"; exit 77; }
  if [ -x "$dir/root/lib/systemd/systemd-resolved" ] && [ -x "$dir/root/usr/bin/resolvectl" ]; then
    exit 0
  fi
  version=$(dpkg-query -W -f '${Version}' systemd 2>/dev/null) || { echo "systemd is not installed"; exit 77; }
  [ -n "$version" ] || { echo "systemd is not installed"; exit 77; }
  command -v dbus-daemon >/dev/null 2>&1 || { echo "dbus-daemon is not installed"; exit 77; }
  rm -rf "$dir/download" && mkdir -p "$dir/download" || exit 77
  if ! (cd "$dir/download" && timeout 120 apt-get download -q "systemd-resolved=$version" >"$dir/download/log" 2>&1); then
    echo "cannot download systemd-resolved $version: $(tail -n 1 "$dir/download/log")"
    exit 77
  fi
  rm -rf "$dir/root.part"
  dpkg -x "$dir"/download/systemd-resolved_*.deb "$dir/root.part" || { echo "cannot unpack systemd-resolved"; exit 77; }
  rm -rf "$dir/root" && mv "$dir/root.part" "$dir/root"
}

serve() {
  root=$(cd "$1" && pwd)/root
  work=$2
  mount -t tmpfs -o mode=0755 kestrel-lab-run /run || exit 1
  mkdir -p /run/dbus /run/systemd/resolve /run/systemd/netif/links
  cp /etc/passwd "$work/passwd" && cp /etc/group "$work/group" || exit 1
  if ! grep -q '^systemd-resolve:' "$work/passwd"; then
    echo 'systemd-resolve:x:991:991:systemd Resolver:/:/usr/sbin/nologin' >>"$work/passwd"
    echo 'systemd-resolve:x:991:' >>"$work/group"
  fi
  mount --bind "$work/passwd" /etc/passwd && mount --bind "$work/group" /etc/group || exit 1
  chown systemd-resolve:systemd-resolve /run/systemd/resolve
  cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="org.freedesktop.network1"/>
  </policy>
  <policy user="root">
    <allow own="*"/>
  </policy>
  <include ignore_missing="no">$root/usr/share/dbus-1/system.d/org.freedesktop.resolve1.conf</include>
</busconfig>
CONF
  dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --nosyslog >>"$work/dbus.log" 2>&1 &
  bus=$!
  i=0
  while [ ! -S /run/dbus/system_bus_socket ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  networkd=
  if [ -d "$work/network" ]; then
    mount --bind "$work/network" /etc/systemd/network || exit 1
    # No udev here: a read-only /sys tells systemd-networkd not to wait for it.
    mount -o remount,ro /sys || exit 1
    chown -R systemd-network:systemd-network /run/systemd/netif
    SYSTEMD_LOG_LEVEL=debug SYSTEMD_LOG_TARGET=console /lib/systemd/systemd-networkd >>"$work/networkd.log" 2>&1 &
    networkd=$!
  fi
  SYSTEMD_LOG_LEVEL=debug SYSTEMD_LOG_TARGET=console "$root/lib/systemd/systemd-resolved" >>"$work/resolved.log" 2>&1 &
  daemon=$!
  trap 'kill $daemon $bus $networkd 2>/dev/null; wait $daemon $bus $networkd 2>/dev/null; exit 0' TERM INT
  i=0
  while [ $i -lt 200 ]; do
    if "$root/usr/bin/resolvectl" status >/dev/null 2>&1; then
      echo $$ >"$work/ready"
      break
    fi
    kill -0 $daemon 2>/dev/null || { echo "systemd-resolved ended" >"$work/failed"; exit 1; }
    sleep 0.05
    i=$((i + 1))
  done
  [ -f "$work/ready" ] || echo "systemd-resolved did not answer" >"$work/failed"
  while :; do sleep 3600 & wait $!; done
}

case "${1:-}" in
  fetch) fetch "$2" ;;
  serve) serve "$2" "$3" ;;
  *) echo "usage: $0 fetch DIR | serve DIR WORK" >&2; exit 2 ;;
esac
