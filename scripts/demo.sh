#!/usr/bin/env bash
# The demo network: a log-in server, a media server, a matrix controller and
# the media server of trunk host channels on 127.0.0.2, and the panel
# program in text mode against them, with the trunk host beside it.
#
#   scripts/demo.sh <build tree> [--null-audio]
#
# Makes a demo CA and a certificate for 127.0.0.2 (encrypted key) with the
# openssl command, kept from one start to the next while the certificate is
# valid for at least another day (so a panel set up beside the demo keeps
# its copy of cacert.pem), and a demo program folder <build tree>/demo
# (made anew at each start but for its certificates; only a folder the
# script made itself, an empty one or a new path is taken, see "folders")
# holding a hard link of keystation, a copy of the trunk host
# ("trunkhost/trunkhost"), "sounds/", "cacert.pem", the trunk host's tone
# input ("tone1.wav") and the user folder (XDG_CONFIG_HOME) with
# softpanel.ini and trunkhost.ini pointing at the peers and at each other. Starts the four peers, reads
# their ports, then runs "keystation --uitxt" in the foreground. On quit,
# Ctrl-C, SIGTERM, a closed terminal (SIGHUP) or a peer that fails (named,
# with the tail of its log) the panel is ended first, as "quit" ends it (a
# stop signal closes it that way, so it hangs up its calls), then a trunk
# host still running from the demo folder is stopped by its PID, then every
# peer by its PID too, all within 25 s; signals that come meanwhile do not
# cut that stop short, and nothing is left running (the peers and the panel
# get SIGTERM should this script itself be killed). A panel ended by a
# signal of its own is named so ("the panel ended on SIGTERM"). While a
# demo runs from a folder, a second one for the same folder refuses (naming
# the first one's PID) and touches nothing: the lock file .demo.lock in the
# folder says so.
#
# Sound: PortAudio's default devices when it lists any; otherwise, or with
# --null-audio, the null device "NullAudio". Set DEMO_CAPTURE and
# DEMO_PLAYBACK to use other device names (for example "tone:440" and
# "file:/tmp/heard.wav"), and DEMO_FOLDER to put the demo folder elsewhere
# than <build tree>/demo. DEMO_PANEL_SETTINGS holds entries
# "Section|key=value", one a line, written into the panel's softpanel.ini
# before it starts (a key the script writes is replaced, another one added
# to its section, made when missing). The panel puts its trace lines (its standard
# error) into softpanelerr.log in its log folder (their tail is shown when
# the panel fails).
set -euo pipefail

readonly host=127.0.0.2
readonly demo_user=demo
readonly demo_password=demo
readonly demo_user_id=7
# A user whose name and password lie outside ASCII (U+00FC, U+2014 and
# U+1F600): they travel as their UTF-8 bytes.
readonly named_user='Jürgen—ü😀'
readonly named_password='pw—ü😀'
readonly named_user_id=9
readonly matrix_user=matrix
# The channel the media server configures on port 0 of the trunk host's
# file interface, and the log-in server's account of it.
readonly channel_user=line1
readonly channel_password=line-Pa55:w0rd
readonly channel_id=300
# The channel the media server configures on output port 1, its account
# outside ASCII too.
readonly second_channel_user='Kanal—ü😀'
readonly second_channel_password='kanal-Pa55—ü😀'
readonly second_channel_id=301
readonly trunkhost_tone_hz=700

usage() {
  echo "usage: $0 <build tree> [--null-audio]" >&2
  exit 2
}
die() {
  echo "demo: $*" >&2
  exit 1
}

[ $# -ge 1 ] || usage
tree=$1
shift
null_audio=0
for arg in "$@"; do
  case "$arg" in
    --null-audio) null_audio=1 ;;
    *) usage ;;
  esac
done
[ -d "$tree" ] || die "no build tree at $tree"
tree=$(cd "$tree" && pwd)
bin=$tree/bin
for program in keystation loginpeer mediapeer matrixpeer ivppeer trunkhost/trunkhost; do
  [ -x "$bin/$program" ] || die "$bin/$program is missing: build it first (cmake --build $tree --target keystation trunkhost loginpeer mediapeer matrixpeer ivppeer)"
done
command -v openssl >/dev/null || die "the openssl command is missing (apt-get install openssl)"
command -v flock >/dev/null || die "the flock command is missing (apt-get install util-linux)"

# ---------------------------------------------------------------- folders
# The demo removes and changes only a folder it made itself: one that holds
# its mark file (.demo-folder). A path that does not exist yet is made a
# folder (mode 0700, its missing parents too) and marked; an empty folder is
# marked and used as it is (its mode kept); anything else (a folder that is
# not empty and has no mark, a file, a symbolic link) is refused before
# anything is touched, as is a folder that cannot be made.
demo=${DEMO_FOLDER:-$tree/demo}
while [[ $demo == */ && $demo != / ]]; do
  demo=${demo%/}
done
readonly mark_name=.demo-folder
readonly lock_name=.demo.lock
refuse_folder() { # why [note]
  die "refusing the demo folder $demo: $1; the demo empties its folder at each start, so it takes only a folder it made itself (marked by $mark_name), an empty folder or a path that does not exist yet${2:-}"
}
if [ -L "$demo" ]; then
  refuse_folder "it is a symbolic link"
elif [ -d "$demo" ]; then
  if [ ! -f "$demo/$mark_name" ] || [ -L "$demo/$mark_name" ]; then
    entries=$(LC_ALL=C ls -A -- "$demo" 2>&1) || die "cannot read the demo folder $demo (${entries#ls: })"
    [ -z "$entries" ] || refuse_folder "it is not empty and has no mark saying the demo made it" \
      " (a demo folder made before the mark existed is removed by hand)"
  fi
elif [ -e "$demo" ]; then
  refuse_folder "it is a file, not a folder"
else
  made=$(LC_ALL=C mkdir -p -m 700 -- "$demo" 2>&1) || die "cannot make the demo folder $demo (${made#mkdir: })"
fi
if [ ! -f "$demo/$mark_name" ]; then
  marked=$({ echo "Made by scripts/demo.sh, which empties this folder (all but pki/) at each start." >"$demo/$mark_name"; } 2>&1) ||
    die "cannot write into the demo folder $demo (${marked##*: })"
fi
demo=$(CDPATH= cd -- "$demo" 2>/dev/null && pwd) || die "cannot enter the demo folder $demo"
# One demo per folder: the lock (.demo.lock in the folder) is held (on
# descriptor 9) until this script ends; the peers and the panel do not
# inherit it.
lock=$demo/$lock_name
exec 9<>"$lock"
if ! flock -n 9; then
  holder=$(head -n 1 "$lock" 2>/dev/null || true)
  die "a demo is already running from $demo (PID ${holder:-unknown}); quit it first (or set DEMO_FOLDER)"
fi
echo "$$" >"$lock"
# The folder is made afresh at each start, except for the certificates in
# pki (see "certificates" below), the mark and the lock.
readonly kept_pki=(ca.key ca.pem server.key server.crt pass)
if [ ! -d "$demo/pki" ] || [ -L "$demo/pki" ]; then
  rm -rf "$demo/pki"
fi
find "$demo" -mindepth 1 -maxdepth 1 ! -name pki ! -name "$mark_name" ! -name "$lock_name" -exec rm -rf {} +
if [ -d "$demo/pki" ]; then
  keep=()
  for file in "${kept_pki[@]}"; do
    keep+=(! -name "$file")
  done
  find "$demo/pki" -mindepth 1 -maxdepth 1 "${keep[@]}" -exec rm -rf {} +
fi
umask 077
pki=$demo/pki
logs=$demo/logs
config=$demo/config
mkdir -p "$pki" "$logs" "$config/Sonvera" "$demo/sounds"
chmod 700 "$pki"

# ---------------------------------------------------------------- secrets
random_hex() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }
for secret in secret matrix nologin; do
  { random_hex; echo; } >"$pki/$secret"
done

# ---------------------------------------------------------------- certificates
# The demo CA, the server's key, its pass phrase and its certificate are
# kept from the last start while they are whole, the certificate names this
# host, belongs to the CA and the key kept with it, and both certificates
# are valid for at least another day; otherwise all of them are made anew.
pki_usable() {
  local file
  for file in "${kept_pki[@]}"; do
    [ -f "$pki/$file" ] && [ ! -L "$pki/$file" ] || return 1
  done
  for file in ca.pem server.crt; do
    openssl x509 -in "$pki/$file" -noout -checkend 86400 >/dev/null 2>&1 || return 1
  done
  openssl x509 -in "$pki/server.crt" -noout -text 2>/dev/null |
    grep -Eq "IP Address:${host//./\\.}(,|[[:space:]]|\$)" || return 1
  openssl verify -CAfile "$pki/ca.pem" "$pki/server.crt" >/dev/null 2>&1 || return 1
  local certified key
  certified=$(openssl x509 -in "$pki/server.crt" -noout -pubkey 2>/dev/null) || return 1
  key=$(openssl pkey -in "$pki/server.key" -passin "file:$pki/pass" -pubout 2>/dev/null) || return 1
  [ -n "$key" ] && [ "$certified" = "$key" ]
}
if pki_usable; then
  echo "demo: the demo CA and the certificate of $host are kept from the last start (cacert.pem is the same)"
  chmod 600 "${kept_pki[@]/#/$pki/}"
else
  rm -f "${kept_pki[@]/#/$pki/}" "$pki/ca.srl"
  { random_hex; echo; } >"$pki/pass"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
  openssl req -x509 "${ec[@]}" -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 30 \
    -subj '/CN=Demo CA' >"$logs/openssl.log" 2>&1 || die "openssl could not make the demo CA (see $logs/openssl.log)"
  printf 'subjectAltName=IP:%s\n' "$host" >"$pki/server.ext"
  openssl req "${ec[@]}" -keyout "$pki/server.key" -passout "file:$pki/pass" -out "$pki/server.csr" \
    -subj "/CN=$host" >>"$logs/openssl.log" 2>&1 &&
    openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 30 \
      -extfile "$pki/server.ext" -out "$pki/server.crt" >>"$logs/openssl.log" 2>&1 ||
    die "openssl could not make the certificate of $host (see $logs/openssl.log)"
  echo "demo: made a new demo CA: a panel set up beside the demo needs the new cacert.pem"
fi
cat "$pki/server.crt" "$pki/server.key" >"$pki/server.pem"
umask 022
cp "$pki/ca.pem" "$demo/cacert.pem"

# ---------------------------------------------------------------- program folder
ln "$bin/keystation" "$demo/keystation" 2>/dev/null || cp "$bin/keystation" "$demo/keystation"
# The trunk host is a copy of its own, not a link: the stop finds the
# demo's trunk hosts by their executable file, and one file shared with
# the build and with every other demo made from it would find theirs too.
mkdir -p "$demo/trunkhost"
rm -f "$demo/trunkhost/trunkhost"
cp "$bin/trunkhost/trunkhost" "$demo/trunkhost/trunkhost"

# One second of a tone (16-bit mono WAV at the given rate).
write_tone() { # file hz [rate]
  LC_ALL=C awk -v hz="$2" -v rate="${3:-16000}" 'function le16(v) { v = int(v); if (v < 0) v += 65536; printf "%c%c", v % 256, int(v / 256) }
    function le32(v) { le16(v % 65536); le16(int(v / 65536)) }
    BEGIN { n = rate; printf "RIFF"; le32(36 + 2 * n); printf "WAVEfmt "; le32(16); le16(1); le16(1); le32(rate); le32(2 * rate);
            le16(2); le16(16); printf "data"; le32(2 * n);
            for (i = 0; i < n; i++) le16(6000 * sin(2 * 3.14159265 * hz * i / rate)) }' >"$1"
}
# Ring sounds.
write_tone "$demo/sounds/guitar.wav" 440
write_tone "$demo/sounds/piano.wav" 523
write_tone "$demo/sounds/cello.wav" 196
# The trunk host's file interface: capture ports play tone1.wav and
# tone2.wav in a loop (at its driver rate, 48 kHz); playback ports record
# into heard1.wav and heard2.wav, all in the program folder.
write_tone "$demo/tone1.wav" "$trunkhost_tone_hz" 48000
write_tone "$demo/tone2.wav" "$trunkhost_tone_hz" 48000
rm -f "$demo/heard1.wav" "$demo/heard2.wav"

# ---------------------------------------------------------------- peers
pids=()
names=()
outs=()
# The stop below starts no command (a read with a time-out on a FIFO no one
# writes to in place of sleep, /proc in place of find): bash waiting for a
# command of its own while signals keep coming may lose track of its
# children and never return. It waits for a peer only once the peer has
# ended or got SIGKILL.
tick_fifo=$demo/.tick
rm -f "$tick_fifo"
mkfifo -m 600 "$tick_fifo"
exec {tick}<>"$tick_fifo"
rm -f "$tick_fifo"
nap() { # seconds
  read -rt "$1" -u "$tick" _ || true
}
# Whether the process runs: a child that ended is a zombie until this
# shell takes its status, and kill -0 still reaches that.
alive() { # pid
  local state
  { read -r _ _ state _ <"/proc/$1/stat"; } 2>/dev/null || return 1
  [ "$state" != Z ]
}
# Whether the process ended within the time, waiting until the SECONDS
# value deadline (a count of short sleeps would take far longer than
# planned on a busy machine).
ended_by() { # pid deadline
  while alive "$1"; do
    [ "$SECONDS" -lt "$2" ] || return 1
    nap 0.1
  done
}
# The fields of /proc/<pid>/stat after the program's name, into the array
# stat: state, parent, process group, session, terminal, the terminal's
# foreground process group, ...
stat_fields() { # pid
  local line
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -ra stat <<<"${line##*) }"
}
# Run in a terminal, in its foreground: the terminal's Ctrl-C (SIGINT) and
# its hang-up when it closes (SIGHUP, from its shell and again from the
# kernel) reach this script's whole process group, which holds the panel
# and the trunk host the panel starts. (The panel takes SIGINT although
# bash starts it in the background with SIGINT ignored: it watches its stop
# signals blocked, which keeps them from being ignored.) The same signal
# sent to this script alone (kill -INT <PID>) reaches neither.
own_group=
in_terminal=
if stat_fields $$; then
  own_group=${stat[2]}
  [ "${stat[4]}" = 0 ] || [ "${stat[5]}" != "$own_group" ] || in_terminal=1
fi
# Set when this script stops on SIGINT or SIGHUP in a terminal, which may
# have come to the whole process group.
terminal_signal=
# Set when the panel shows that the signal came to it too (so to the whole
# process group, the trunk hosts in it included).
group_stop=
# The whole stop ends within 25 s of its start (stop_began, a SECONDS
# value), so a caller that waits longer for this script's end after its
# SIGTERM finds everything ended: each step below has a share of that.
stop_began=$SECONDS
# Into deadline: the SECONDS value the given seconds from now, or the
# stop's start + limit when that comes first.
deadline_within() { # seconds limit
  deadline=$((SECONDS + $1))
  [ "$deadline" -le $((stop_began + $2)) ] || deadline=$((stop_began + $2))
}
# Whether SIGHUP, SIGINT or SIGTERM waits in the process, taken by none of
# its threads yet.
stop_signal_pending() { # pid
  local key value
  {
    while read -r key value; do
      case $key in
        SigPnd: | ShdPnd:) ((16#$value & 0x4003)) && return 0 ;;
      esac
    done <"/proc/$1/status"
  } 2>/dev/null
  return 1
}
# Whether the panel's log shows that it took a stop signal, read on from
# where the last look ended.
panel_log_fd=
panel_log_tail=
panel_logged_stop() {
  local lines text
  if [ -z "$panel_log_fd" ]; then
    [ -f "$panel_log/softpanel.log" ] || return 1
    exec {panel_log_fd}<"$panel_log/softpanel.log" || return 1
  fi
  mapfile -u "$panel_log_fd" lines
  text=$panel_log_tail${lines[*]}
  # A line may be cut where the panel is still writing it.
  panel_log_tail=$text
  [ "${#text}" -le 200 ] || panel_log_tail=${text:${#text}-200}
  [[ $text == *"[PelmarinProcess]signal "* || $text == *"keystation ending at once: signal "* ]]
}
# The time now in microseconds (in whole seconds where bash has no
# EPOCHREALTIME), into now.
time_now() {
  now=${EPOCHREALTIME:-$SECONDS.000000}
  now=${now//[!0-9]/}
}
# Whether the panel took a stop signal of its own (the terminal's, sent to
# the whole group with this script's), waiting 2 s for it to show: the
# signal still pending there, the panel's stop line in its log, or its
# end.
panel_took_stop() {
  local now deadline
  time_now
  deadline=$((now + 2000000))
  while alive "$panel"; do
    stop_signal_pending "$panel" && return 0
    panel_logged_stop && return 0
    time_now
    [ "$now" -lt "$deadline" ] || return 1
    nap 0.1
  done
  return 0
}
# Into trunkhosts: the PIDs of the trunk hosts the panel started from the
# demo folder (own user, the demo's own copy of the executable).
find_trunkhosts() {
  local exe pid
  trunkhosts=()
  for exe in /proc/[0-9]*/exe; do
    [ "$exe" -ef "$demo/trunkhost/trunkhost" ] || continue
    [ -O "${exe%/exe}" ] || continue
    pid=${exe#/proc/}
    trunkhosts+=("${pid%/exe}")
  done
}
# Whether the process belongs to this script's process group.
in_own_group() { # pid
  stat_fields "$1" && [ "${stat[2]}" = "$own_group" ]
}
# The trunk hosts, by their PIDs. A trunk host that got the terminal's
# signal with the panel (this script's process group), or SIGTERM with it
# in its place, stops by itself, hanging up its calls first; it is not
# signalled again (a second stop signal would end it at once) unless it is
# still running 18 s after the stop began. Any other gets SIGTERM at once,
# and SIGKILL 5 s later (21 s after the stop began at the latest).
stop_trunkhost() {
  local pid deadline trunkhosts
  find_trunkhosts
  for pid in "${trunkhosts[@]}"; do
    if [ -n "$group_stop" ] && in_own_group "$pid"; then
      ended_by "$pid" $((stop_began + 18)) && continue
    fi
    kill -TERM "$pid" 2>/dev/null || true
    deadline_within 5 21
    ended_by "$pid" "$deadline" && continue
    kill -KILL "$pid" 2>/dev/null || true
    deadline_within 1 22
    ended_by "$pid" "$deadline" || true
  done
}
# The panel, as "quit" ends it: its first stop signal closes its interface
# that way (what waits is finished within 10 s, then its calls are hung up
# as it exits), so its far ends, still running, see its calls end. After
# SIGINT or SIGHUP in a terminal, a panel that took the signal itself (the
# terminal sent it to the whole group) closes by itself and is not
# signalled again (a second stop signal would end it at once); one that
# shows no stop of its own within 2 s (the signal came to this script
# alone) gets SIGTERM then, with the trunk hosts in this script's process
# group; any other panel gets SIGTERM at once. A panel still running
# 15 s after the stop began gets SIGTERM (as a second stop signal, that
# ends it at once), and SIGKILL 2 s later. Once it has ended it starts no
# trunk host again.
stop_panel() {
  local pid trunkhosts
  [ -n "${panel:-}" ] || return 0
  if [ -z "$terminal_signal" ]; then
    kill -TERM "$panel" 2>/dev/null || true
  elif panel_took_stop; then
    group_stop=1
  else
    # The terminal's signal, sent to this script alone: passed on to the
    # panel and its trunk hosts together, as the terminal sends it.
    kill -TERM "$panel" 2>/dev/null || true
    find_trunkhosts
    for pid in "${trunkhosts[@]}"; do
      in_own_group "$pid" && kill -TERM "$pid" 2>/dev/null
    done
    group_stop=1
  fi
  if ! ended_by "$panel" $((stop_began + 15)); then
    kill -TERM "$panel" 2>/dev/null || true
    if ! ended_by "$panel" $((stop_began + 17)); then
      echo "demo: the panel did not end on SIGTERM, killing it" >&2
      kill -KILL "$panel" 2>/dev/null || true
      ended_by "$panel" $((stop_began + 18)) || true
    fi
  fi
  wait "$panel" 2>/dev/null || true
  panel=
}
# The panel first, then the trunk hosts, while their far ends still run to
# see their hang-ups; then every peer gets SIGTERM at once, and those still
# running 10 s later (24 s after the stop began at the latest, and at least
# 2 s after their SIGTERM) get SIGKILL. A signal that comes meanwhile
# (Ctrl-C pressed again, a caller giving up on a slow stop, the second
# hang-up of a closed terminal), or a line that cannot be written (to a
# closed terminal), does not cut the stop short: that would leave programs
# running.
stop_peers() {
  local i deadline
  trap '' INT TERM HUP
  set +e
  stop_began=$SECONDS
  stop_panel
  stop_trunkhost
  for i in "${!pids[@]}"; do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
  done
  deadline_within 10 24
  [ "$deadline" -ge $((SECONDS + 2)) ] || deadline=$((SECONDS + 2))
  for i in "${!pids[@]}"; do
    if ! ended_by "${pids[$i]}" "$deadline"; then
      echo "demo: ${names[$i]} did not stop on SIGTERM, killing it" >&2
      kill -KILL "${pids[$i]}" 2>/dev/null || true
    fi
    wait "${pids[$i]}" 2>/dev/null || true
  done
  pids=()
}
peer_failed() { # index
  local name=${names[$1]}
  echo "demo: the $name peer ended; the end of its log:" >&2
  tail -n 15 "$logs/$name.log" "$logs/$name.stderr" 2>/dev/null | sed 's/^/  /' >&2 || true
}
# SIGINT, SIGTERM or SIGHUP: until the panel runs, the script ends at once
# (and stops what it started); then the loop that watches the panel ends at
# its next turn and the script stops everything, the panel first, outside
# the signal's handler.
stopping=
on_signal() { # exit status
  trap '' INT TERM HUP
  case $1 in
    129 | 130) terminal_signal=$in_terminal ;;
  esac
  [ -n "${panel:-}" ] || exit "$1"
  stopping=$1
}
trap stop_peers EXIT
trap 'on_signal 129' HUP
trap 'on_signal 130' INT
trap 'on_signal 143' TERM

# The peers and the panel get SIGTERM when this script ends, whatever ends
# it (SIGKILL too): by then the stop has ended them, unless it was cut
# short. (Without setpriv's --pdeathsig they are started as they are.)
with_parent=()
if command -v setpriv >/dev/null && setpriv --pdeathsig TERM true 2>/dev/null; then
  with_parent=(setpriv --pdeathsig TERM --)
fi
start_peer() { # name args...
  local name=$1
  shift
  # A session of its own: Ctrl-C reaches the panel, not the peers.
  setsid "${with_parent[@]}" "$bin/$name" --log "$logs" --host "$host" "$@" >"$logs/$name.out" 2>"$logs/$name.stderr" </dev/null 9>&- {tick}>&- &
  pids+=($!)
  names+=("$name")
  outs+=("$logs/$name.out")
}
# The port a peer announced in its first line, waiting at most 20 s.
peer_port() { # index
  local line
  for _ in $(seq 200); do
    line=$(head -n 1 "${outs[$1]}" 2>/dev/null || true)
    if [[ $line =~ ^listening\ on\ ${host//./\\.}:([0-9]+)$ ]]; then
      echo "${BASH_REMATCH[1]}"
      return 0
    fi
    if ! kill -0 "${pids[$1]}" 2>/dev/null; then
      peer_failed "$1"
      return 1
    fi
    sleep 0.1
  done
  echo "demo: the ${names[$1]} peer announced no port within 20 s" >&2
  peer_failed "$1"
  return 1
}

start_peer matrixpeer --user "$matrix_user" --password-file "$pki/matrix" --jitter 60-200
matrix_port=$(peer_port 0) || exit 1
# Ends the peer at index (when it still runs) and forgets it.
drop_peer() { # index
  kill "${pids[$1]}" 2>/dev/null || true
  wait "${pids[$1]}" 2>/dev/null || true
  unset "pids[$1]" "names[$1]" "outs[$1]"
}
# A channel's media server is the log-in server's host and port number
# (the panel's use-media-IP setting is off): the IVP peer listens on UDP
# there. The kernel chose the log-in server's TCP port without regard to
# UDP, where another program (another demo's media server, say) may hold
# that number: then both start again, on another port.
for attempt in 1 2 3 4 5; do
  start_peer loginpeer --key-file "$pki/server.pem" --pass-file "$pki/pass" --secret-file "$pki/secret" \
    --user "$demo_user:$demo_password:$demo_user_id" --user "$channel_user:$channel_password:$channel_id" \
    --user "$named_user:$named_password:$named_user_id" \
    --user "$second_channel_user:$second_channel_password:$second_channel_id"
  login_port=$(peer_port 1) || exit 1
  start_peer ivppeer --secret-file "$pki/secret" --no-login-key-file "$pki/nologin" --port "$login_port"
  if ivp_port=$(peer_port 2); then
    [ "$ivp_port" = "$login_port" ] || die "the IVP peer listens on $ivp_port, not on the log-in port $login_port"
    break
  fi
  [ "$attempt" -lt 5 ] || exit 1
  echo "demo: UDP port $login_port is taken; the log-in server starts again on another port" >&2
  drop_peer 2
  drop_peer 1
done
# The media server's UDP port comes from the kernel, which does not hand
# out the one the IVP peer holds.
start_peer mediapeer --secret-file "$pki/secret" --codec SpeexWide --display "Demo Operator" \
  --matrix "$host:$matrix_port" --matrix-user "$matrix_user" --matrix-password-file "$pki/matrix"
media_port=$(peer_port 3) || exit 1

# Two ports no one uses now: the trunk host's interface control (TCP) and
# its IVP port (UDP). They are bound only when the trunk host starts, so
# they lie outside the kernel's range for ephemeral ports, which any
# program's connection may take meanwhile on a busy machine.
port_in_use() { # port
  local hex
  hex=$(printf ':%04X ' "$1")
  cat /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6 2>/dev/null | awk '{ print $2 }' | grep -q "${hex% }$"
}
read -r ephemeral_low ephemeral_high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null ||
  { ephemeral_low=32768 ephemeral_high=60999; }
free_port() { # ports to avoid...
  local port
  for _ in $(seq 200); do
    if [ "$ephemeral_low" -gt 21024 ]; then
      port=$((20000 + RANDOM % (ephemeral_low - 20000)))
    elif [ "$ephemeral_high" -lt 64511 ]; then
      port=$((ephemeral_high + 1 + RANDOM % (65535 - ephemeral_high)))
    else
      port=$((20000 + RANDOM % 40000))
    fi
    [[ " $* " == *" $port "* ]] && continue
    port_in_use "$port" || {
      echo "$port"
      return 0
    }
  done
  return 1
}
nubra_port=$(free_port "$login_port" "$media_port" "$matrix_port") || die "no free port for the trunk host's control"
trunkhost_ivp_port=$(free_port "$login_port" "$media_port" "$matrix_port" "$nubra_port") ||
  die "no free port for the trunk host's calls"

# ---------------------------------------------------------------- settings
capture=${DEMO_CAPTURE:-}
playback=${DEMO_PLAYBACK:-}
# Whether PortAudio will find a device to use: a sound card, or a PulseAudio
# or PipeWire server of this user (whose ALSA devices PortAudio lists).
have_sound() {
  local runtime=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
  if [ -r /proc/asound/cards ] && grep -q '^ *[0-9]' /proc/asound/cards; then
    return 0
  fi
  [ -S "$runtime/pulse/native" ] || [ -S "$runtime/pipewire-0" ]
}
if [ -z "$capture$playback" ] && { [ "$null_audio" = 1 ] || ! have_sound; }; then
  capture=NullAudio
  playback=NullAudio
fi
{
  echo "[Settings]"
  if [ -n "$capture$playback" ]; then
    echo "recordsounddevice=${capture:-NullAudio}."
    echo "playsounddevice=${playback:-NullAudio}."
    echo "ringsounddevice=${playback:-NullAudio}."
  fi
  echo "[General]"
  echo "username=$demo_user"
  echo "[Audio Config]"
  echo "codecFamily=SpeexWide"
  echo "[Client Config]"
  echo "loginserver=$host:$login_port"
  echo "mediaserver=$host:$media_port"
  echo "usemediaip=false"
  echo "[Control]"
  echo "nubraListenPort=$nubra_port"
  echo "[Quintar Config]"
  echo "jitter=60-200"
  echo "frameSize=16"
  echo "encryption=Disabled"
  echo "lossProtectionLevel=0"
} >"$config/Sonvera/softpanel.ini"
# Entries of DEMO_PANEL_SETTINGS: each "Section|key=value" sets the key in
# its section of the panel's settings.
set_panel_setting() { # file section key value
  LC_ALL=C awk -v section="[$2]" -v key="$3" -v value="$4" '
    function add() { if (inside && !done) { print key "=" value; done = 1 } }
    /^\[.*\]$/ { add(); inside = ($0 == section); print; next }
    inside && index($0, key "=") == 1 { if (!done) print key "=" value; done = 1; next }
    { print }
    END { add(); if (!done) { print section; print key "=" value } }' "$1" >"$1.new" && mv "$1.new" "$1"
}
readonly setting_form='^([^|]+)\|([^=]+)=(.*)$'
while IFS= read -r entry; do
  [ -n "$entry" ] || continue
  [[ $entry =~ $setting_form ]] || die "DEMO_PANEL_SETTINGS: '$entry' is not of the form Section|key=value"
  set_panel_setting "$config/Sonvera/softpanel.ini" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}" ||
    die "could not write '$entry' into $config/Sonvera/softpanel.ini"
done <<<"${DEMO_PANEL_SETTINGS:-}"
# The trunk host's settings beside the panel's (it holds the no-log-in key:
# its owner's only). Its channels call encrypted.
(
  umask 077
  {
    echo "[Settings]"
    echo "traceLevel=4"
    echo "[Control]"
    echo "nubraListenPort=$nubra_port"
    echo "[Connection]"
    echo "ivpBaseListenPort=$trunkhost_ivp_port"
    echo "encryption=1"
    echo "noLoginMediaKey=$(head -n 1 "$pki/nologin")"
    echo "[Audio]"
    echo "audioManagerType=1"
    echo "nbrInputFileChannels=2"
    echo "nbrOutputFileChannels=2"
    echo "inputFile=tone.wav"
    echo "outputFile=heard.wav"
  } >"$config/Sonvera/trunkhost.ini"
)

echo "demo: log-in server $host:$login_port, media server $host:$media_port, matrix controller $host:$matrix_port"
echo "demo: channel media server $host:$ivp_port (UDP); trunk host control 127.0.0.1:$nubra_port, calls from UDP $trunkhost_ivp_port"
panel_log=$config/Sonvera/softpanellog
echo "demo: sound ${capture:-default} in, ${playback:-default} out; logs in $logs and $panel_log"
echo "demo: log in with user \"$demo_user\", password \"$demo_password\" (or \"$named_user\", \"$named_password\"); \"help\" lists the commands"

# ---------------------------------------------------------------- the panel
(cd "$demo" && XDG_CONFIG_HOME="$config" exec "${with_parent[@]}" ./keystation --uitxt 9>&- {tick}>&-) <&0 &
panel=$!
while [ -z "$stopping" ] && kill -0 "$panel" 2>/dev/null; do
  for i in "${!pids[@]}"; do
    if ! kill -0 "${pids[$i]}" 2>/dev/null; then
      peer_failed "$i"
      # The exit's stop ends the panel first.
      exit 1
    fi
  done
  nap 0.5
done
[ -z "$stopping" ] || exit "$stopping"
status=0
wait "$panel" || status=$?
panel=
# A stop signal (or SIGKILL) that someone sent the panel explains its end;
# its trace would not. Any other status that is not 0 is a failure.
case $status in
  0) ;;
  129 | 130 | 137 | 143)
    echo "demo: the panel ended on SIG$(kill -l $((status - 128)))" >&2
    ;;
  *)
    echo "demo: the panel ended with status $status; the end of its trace ($panel_log/softpanelerr.log):" >&2
    tail -n 15 "$panel_log/softpanelerr.log" 2>/dev/null | sed 's/^/  /' >&2 || true
    ;;
esac
exit "$status"
