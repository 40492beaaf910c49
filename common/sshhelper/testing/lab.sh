#!/bin/sh
# A managed server for the SSH layer's tests: OpenSSH's sshd in a network namespace of the test's
# and a mount namespace of its own, where the host's files stay as they are.
#
#   lab.sh prepare DIR     keys, users and sshd's configuration in DIR (run on the host)
#   lab.sh serve DIR       inside `ip netns exec NS unshare -m`: hides the host's /etc under an
#                          overlay, puts tmpfs over /usr/local, /tmp, /home, /run and /root, adds the users,
#                          installs the fakes and becomes sshd (so its pid names the namespaces)
#   lab.sh fake NAME on|off   (inside, through nsenter) installs or removes a fake program
#
# Users: root (key DIR/root_key), kvsudo (password, sudo with it; also the passphrase-protected key
# DIR/enc_key), kvnopw (password, sudo without one), kvkbd (keyboard-interactive only, sudo with its
# password). Fakes of systemctl, ufw and firewall-cmd record their arguments, one call a line, in
# /usr/local/fake/calls; their answers come from files in /usr/local/fake. nft, iptables and
# sysctl are the real ones and act on the namespace.
set -eu

cmd=$1
dir=${2:-}

passwords() {
  cat <<EOF
kvsudo 61001 Pw-kvsudo-7Qx
kvnopw 61002 Pw-kvnopw-3Lm
kvkbd 61003 Pw-kvkbd-9Zr
EOF
}

case "$cmd" in
prepare)
  mkdir -p "$dir/auth" "$dir/fakes"
  for k in host_key other_host_key root_key; do
    ssh-keygen -q -t ed25519 -N '' -C "$k" -f "$dir/$k"
  done
  ssh-keygen -q -t ed25519 -N 'the lab passphrase' -C enc_key -f "$dir/enc_key"
  # A second form of the same key: PEM, RSA.
  ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C pem_key -f "$dir/pem_key"
  cp "$dir/root_key.pub" "$dir/auth/root"
  cat "$dir/enc_key.pub" "$dir/pem_key.pub" >"$dir/auth/kvsudo"
  : >"$dir/users"
  passwords | while read -r user uid pw; do
    echo "$user $uid $(openssl passwd -6 "$pw")" >>"$dir/users"
  done
  cat >"$dir/sshd_config" <<EOF
Port 22
ListenAddress 0.0.0.0
LogLevel DEBUG1
HostKey /etc/kivo-lab/host_key
PidFile none
UsePAM yes
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication yes
AuthorizedKeysFile /etc/kivo-lab/auth/%u
StrictModes no
MaxSessions 100
MaxStartups 100
SubSystem sftp internal-sftp
Match User kvkbd
  PasswordAuthentication no
EOF
  cat >"$dir/sudoers" <<EOF
kvsudo ALL=(ALL:ALL) ALL
kvkbd ALL=(ALL:ALL) ALL
kvnopw ALL=(ALL) NOPASSWD: ALL
Defaults lecture=never
EOF
  cat >"$dir/fakes/record" <<'EOF'
echo "$(basename "$0") $*" >>/usr/local/fake/calls
EOF
  cat >"$dir/fakes/systemctl" <<'EOF'
#!/bin/sh
. /usr/local/fake/record
case "${1:-}" in
is-active)
  if [ -e "/usr/local/fake/active-$2" ]; then echo active; exit 0; fi
  echo inactive; exit 3 ;;
show)
  # show NAME --property=P --value: the answer is the file show-NAME-P when there is one.
  p=${3#--property=}
  cat "/usr/local/fake/show-$2-$p" 2>/dev/null || echo ;;
esac
exit 0
EOF
  cat >"$dir/fakes/ufw" <<'EOF'
#!/bin/sh
. /usr/local/fake/record
case "$*" in
"status") cat /usr/local/fake/ufw-status 2>/dev/null || echo "Status: active" ;;
"status numbered") printf 'Status: active\n\n     To                         Action      From\n     --                         ------      ----\n'; cat /usr/local/fake/ufw-rules 2>/dev/null || true ;;
"status verbose") printf 'Status: active\nLogging: on (low)\n' ;;
esac
exit 0
EOF
  cat >"$dir/fakes/firewall-cmd" <<'EOF'
#!/bin/sh
. /usr/local/fake/record
case "$*" in
"--list-ports") cat /usr/local/fake/firewalld-ports 2>/dev/null || echo ;;
"--list-all") printf 'public (active)\n  ports: %s\n' "$(cat /usr/local/fake/firewalld-ports 2>/dev/null)" ;;
esac
exit 0
EOF
  # net.core.default_qdisc is the host's, not the namespace's: this sysctl skips keys the
  # namespace does not have and leaves every other one to the real program.
  cat >"$dir/fakes/sysctl" <<'EOF'
#!/bin/sh
exec /usr/sbin/sysctl -e "$@"
EOF
  chmod 0755 "$dir/fakes/"*
  ;;
serve)
  # The host's /etc stays untouched: every change of the server's goes to a tmpfs.
  mkdir -p "$dir/ov"
  mount -t tmpfs -o mode=0755 tmpfs "$dir/ov"
  mkdir -p "$dir/ov/up" "$dir/ov/work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/ov/up,workdir=$dir/ov/work" /etc
  mkdir -p /etc/kivo-lab/auth /etc/iptables /etc/sysctl.d /etc/systemd/system
  cp "$dir/host_key" "$dir/sshd_config" /etc/kivo-lab/
  chmod 0600 /etc/kivo-lab/host_key
  cp "$dir/auth/"* /etc/kivo-lab/auth/
  # DIR may be under /tmp, which is covered next: take what is needed later along.
  mkdir -p /etc/kivo-lab/fakes
  cp "$dir/fakes/"* /etc/kivo-lab/fakes/
  cp "$dir/users" /etc/kivo-lab/users
  install -m 0440 "$dir/sudoers" /etc/sudoers.d/kivo-lab
  # A container has no login uid to set; the session must not depend on it.
  sed -i 's/^session\s*required\s*pam_loginuid.so/session optional pam_loginuid.so/' /etc/pam.d/sshd
  # The sysctl settings file starts empty, as on a fresh server.
  : >/etc/sysctl.conf
  for d in /usr/local /tmp /home /run /root; do
    mount -t tmpfs -o mode=0755 tmpfs "$d"
  done
  chmod 1777 /tmp
  chmod 0700 /root
  mkdir -p /run/sshd /usr/local/bin /usr/local/sbin /usr/local/fake /usr/local/lab
  chmod 0755 /run/sshd
  cp /etc/kivo-lab/fakes/* /usr/local/lab/
  : >/usr/local/fake/calls
  chmod 0666 /usr/local/fake/calls
  cp /usr/local/lab/record /usr/local/fake/record
  cp /usr/local/lab/systemctl /usr/local/bin/systemctl
  cp /usr/local/lab/sysctl /usr/local/sbin/sysctl
  while read -r user uid hash; do
    echo "$user:x:$uid:$uid::/home/$user:/bin/bash" >>/etc/passwd
    echo "$user:x:$uid:" >>/etc/group
    echo "$user:$hash:19000:0:99999:7:::" >>/etc/shadow
    mkdir -p "/home/$user"
    chown "$uid:$uid" "/home/$user"
  done </etc/kivo-lab/users
  # The log goes to a descriptor of its own on the same file: with -e a session's child would go on
  # logging to its standard error, which by then is the channel's, and every command's output
  # would carry sshd's debug lines.
  exec /usr/sbin/sshd -D -E /dev/stderr -f /etc/kivo-lab/sshd_config
  ;;
fake)
  name=$dir
  case "${3:-}" in
  on) cp "/usr/local/lab/$name" "/usr/local/bin/$name" ;;
  off) rm -f "/usr/local/bin/$name" ;;
  *) echo "lab.sh fake NAME on|off" >&2; exit 2 ;;
  esac
  ;;
*)
  echo "lab.sh prepare|serve|fake" >&2
  exit 2
  ;;
esac
