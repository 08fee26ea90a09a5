#!/usr/bin/env bash
# Tries pop3desk against a throwaway local POP3 server: Dovecot with one user and three sample
# messages, on 127.0.0.1:110 inside a private network namespace that the program shares.
# Nothing leaves the machine. Needs root (for the namespace and port 110) and a display.
#
#   scripts/try-local.sh          then type server 127.0.0.1, user alice, password alice-pw
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
mkdir -p "$dir/home/Maildir/"{new,cur,tmp}
printf 'Subject: hello\nFrom: bob@example.org\n\nThe first message.\n' >"$dir/home/Maildir/new/1700000001.M1.local"
printf 'Subject: =?windows-1251?B?z/Do4uXy?=\nContent-Type: text/plain; charset=windows-1251\n\n\xcf\xf0\xe8\xe2\xe5\xf2!\n' >"$dir/home/Maildir/new/1700000002.M2.local"
{ printf 'Subject: long\n\n'; for i in $(seq 1 200); do printf 'line %03d of a longer message, long enough to wrap in the pane when it is narrow\n' "$i"; done; } >"$dir/home/Maildir/new/1700000003.M3.local"
chown -R nobody:nogroup "$dir/home"
uid=$(id -u nobody)
gid=$(id -g nobody)
echo "alice:{PLAIN}alice-pw:$uid:$gid::$dir/home::" >"$dir/users"
chmod 644 "$dir/users"
cat >"$dir/dovecot.conf" <<CONF
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
default_login_user = dovenull
default_internal_user = dovecot
first_valid_uid = $uid
last_valid_uid = $uid
first_valid_gid = $gid
last_valid_gid = $gid
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = $dir/users
}
userdb {
  driver = passwd-file
  args = $dir/users
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = 110
  }
  inet_listener pop3s {
    port = 0
  }
}
CONF

echo "Server 127.0.0.1, user alice, password alice-pw. Dovecot's log: $dir/dovecot.log"
unshare -n -- bash -c '
    ip link set lo up
    dovecot -F -c "$1/dovecot.conf" &
    server=$!
    trap "kill \$server 2>/dev/null; wait \$server" EXIT
    trap "exit 1" INT TERM
    build/app/pop3desk
' bash "$dir"
