#!/bin/sh
# The package's life in a throw-away root, run by package_test.sh in a
# mount namespace of its own: an overlay of this machine's root whose
# changes go to a tmpfs, with /run and /tmp fresh. systemd counts as running
# there (/run/systemd/system), through a systemctl that only records its
# calls, so that the maintainer scripts' calls can be checked. The package
# is installed, both units enabled (by the host's systemctl --root, or by
# hand), removed and purged; then nothing of kestrel may be left but the
# users' data folders.
# usage: package_root_check.sh <package> <work folder>
set -u
deb=$1
work=$2
status=0
fail() { echo "FAIL: $*"; status=1; }

mkdir -p "$work"
mount -t tmpfs throwaway "$work" || exit 1
mkdir -p "$work/upper" "$work/scratch" "$work/root"
if ! mount -t overlay throwaway -o "lowerdir=/,upperdir=$work/upper,workdir=$work/scratch" "$work/root"; then
    echo "FAIL: no overlay of / can be mounted here"
    exit 1
fi
root=$work/root
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount -t tmpfs run "$root/run"
mount -t tmpfs tmp "$root/tmp"

host_systemctl=$(command -v systemctl || true)
mkdir -p "$root/run/systemd/system" "$root/usr/local/sbin"
cat >"$root/usr/local/sbin/systemctl" <<'EOF'
#!/bin/sh
echo "systemctl $*" >>/run/systemctl.log
EOF
chmod 0755 "$root/usr/local/sbin/systemctl"
# Whatever this machine's policy on starting services, the throw-away root
# lets the scripts act.
printf '#!/bin/sh\nexit 0\n' >"$root/usr/sbin/policy-rc.d"
calls() { cat "$root/run/systemctl.log" 2>/dev/null; : >"$root/run/systemctl.log"; }
dpkg_root() {
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin dpkg --root="$root" "$@" \
        >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }
}
# A user's data: never removed.
mkdir -p "$root/root/.tarnwick"
echo "name:office" >"$root/root/.tarnwick/connection.office"

# --- install ---
dpkg_root --install "$deb" || { echo "FAIL: dpkg --install"; exit 1; }
dpkg --root="$root" --listfiles kestrel | sort >"$work/listed"
echo "installed $(grep -c . "$work/listed") paths"
[ "$(stat -c '%a %U' "$root/var/lib/kestrel" 2>/dev/null)" = "700 root" ] || fail "/var/lib/kestrel is not root's alone"
chroot "$root" /usr/bin/kestrel --version >/dev/null || fail "the installed program does not run"
installed_calls=$(calls)
printf '%s\n' "$installed_calls" | grep -qx "systemctl --system daemon-reload" ||
    fail "install did not reload systemd: $installed_calls"
printf '%s\n' "$installed_calls" | grep -v "daemon-reload" | grep . | sed 's/^/FAIL: install called /' | grep . &&
    status=1

# --- both units enabled, and some state of kestrel's own ---
if [ -n "$host_systemctl" ]; then
    "$host_systemctl" --root="$root" enable kestrel@office.service kestrel-reconnect.service >"$work/enable.log" 2>&1 ||
        { cat "$work/enable.log"; fail "systemctl --root enable"; }
else
    for unit in kestrel@office.service kestrel-reconnect.service; do
        template=$(echo "$unit" | sed 's/@[^.]*\./@./')
        mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
        ln -s "/usr/lib/systemd/system/$template" "$root/etc/systemd/system/multi-user.target.wants/$unit"
    done
fi
links=$(cd "$root/etc/systemd/system" && find . -type l -name 'kestrel*' | sort)
echo "enabled:" $links
for link in multi-user.target.wants/kestrel@office.service multi-user.target.wants/kestrel-reconnect.service; do
    [ -L "$root/etc/systemd/system/$link" ] || fail "enabling made no $link"
done
mkdir -p "$root/var/lib/kestrel/journal"
echo '{}' >"$root/var/lib/kestrel/journal/office"

# --- remove: the units stopped through their stop sequence, links kept ---
dpkg_root --remove kestrel || fail "dpkg --remove"
removed_calls=$(calls)
printf '%s\n' "$removed_calls" | head -n 1 | grep -qx "systemctl stop kestrel.target kestrel@\*.service kestrel-reconnect.service" ||
    fail "remove did not first stop every kestrel unit: $removed_calls"
printf '%s\n' "$removed_calls" | tail -n 1 | grep -qx "systemctl --system daemon-reload" ||
    fail "remove did not reload systemd afterwards: $removed_calls"
[ -e "$root/usr/bin/kestrel" ] && fail "remove left the program"
[ -f "$root/etc/default/kestrel" ] || fail "remove took the conffile (only purge does)"
[ -L "$root/etc/systemd/system/multi-user.target.wants/kestrel@office.service" ] ||
    fail "remove took the administrator's links (only purge does)"

# --- purge: nothing of kestrel left ---
dpkg_root --purge kestrel || fail "dpkg --purge"
calls >/dev/null
while read -r path; do
    # Folders and files the package shares with the system are there anyway.
    [ -e "$path" ] && continue
    [ -e "$root$path" ] || [ -L "$root$path" ] && fail "purge left $path"
done <"$work/listed"
[ -e "$root/var/lib/kestrel" ] && fail "purge left /var/lib/kestrel"
left=$(cd "$work/upper" && find . -path ./var/log/dpkg.log -prune -o -path ./root/.tarnwick -prune \
    -o -name '*kestrel*' -print | sort)
[ -z "$left" ] || fail "purge left: $(echo $left)"
grep -q '^Package: kestrel$' "$root/var/lib/dpkg/status" && fail "dpkg still knows the package"
[ -f "$root/root/.tarnwick/connection.office" ] || fail "purge removed a user's data folder"

[ $status -eq 0 ] && echo "installed, enabled, removed and purged: nothing of kestrel left"
exit $status
