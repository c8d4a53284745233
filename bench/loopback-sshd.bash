# An sshd of the benchmark's own on a free loopback port, with fresh keys under DIR.
# Usage: start_loopback_sshd DIR   (sets sshd_pid, port and sshopts; the caller kills sshd_pid)
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_loopback_sshd() {
  local dir=$1
  mkdir -p "$dir" /run/sshd
  port=$(freeport)
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/client_key"
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  cat > "$dir/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
PermitRootLogin yes
PasswordAuthentication no
UsePAM no
CONF
  /usr/sbin/sshd -D -f "$dir/sshd_config" -E "$dir/log" &
  sshd_pid=$!
  sleep 1
  sshopts="-p $port -i $dir/client_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR"
}
