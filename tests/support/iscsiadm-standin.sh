#!/bin/sh
# STAND-IN for open-iscsi's "iscsiadm", for tests and the demonstration: the
# machines that run them have no iSCSI transport, so the real tool can neither
# discover nor log in. It keeps the state the real tool keeps and answers in
# its formats: listings and progress on standard output, refusals on standard
# error with the real exit codes (15 session exists, 21 nothing found).
#
# State (ISCSIADM_STANDIN_STATE):
#   portals/<address>,<port>  the targets a portal offers to SendTargets, one a line
#   sessions/<sid>            "address port group target" of one logged-in session
#   calls.log                 every call, its arguments joined by single spaces
#   knobs: login-outcome[.<target>], logout-outcome[.<target>] holding
#     login:  timeout | refused-quietly | exists | quiet   (quiet: no output, status 0)
#     logout: fails | refused-quietly | gone | quiet
#     (exists and gone answer as if another session were there or had just ended)
#   session-list-fails        "-m session" fails as with no iSCSI daemon
#   hang-when                 a case pattern over all the arguments: a call that
#     matches hangs as a login to a dead portal does, ignoring SIGTERM, with a
#     child of its own; both pids go to hung.pids
#   hold-when, hold-wait      a call that matches the case pattern in hold-when
#     first runs the shell text in hold-wait (a test's hold point), then goes on
#   node-lines                bytes "-m node" prints as they are after the node folder's
#                             records (what folder names cannot hold, a NUL say)
# Node records (ISCSIADM_STANDIN_NODES): <target>/<address>,<port>[,<group>]/default,
# as the real tool lays out its node folder.
S=${ISCSIADM_STANDIN_STATE:?}
N=${ISCSIADM_STANDIN_NODES:?}
[ -d "$S/sessions" ] && [ -d "$S/portals" ] && [ -d "$N" ] || mkdir -p "$S/portals" "$S/sessions" "$N"
printf '%s\n' "$*" >> "$S/calls.log"
if [ -f "$S/hang-when" ]; then
  read -r pattern < "$S/hang-when"
  case "$*" in
    $pattern)
      trap '' TERM
      echo $$ >> "$S/hung.pids"
      sleep 100000 &
      echo $! >> "$S/hung.pids"
      while :; do sleep 1; done ;;
  esac
fi
if [ -f "$S/hold-when" ]; then
  read -r pattern < "$S/hold-when"
  case "$*" in
    $pattern) . "$S/hold-wait" ;;
  esac
fi

mode= op= target= portal= action=
while [ $# -gt 0 ]; do
  case "$1" in
    -m|--mode) mode=$2; shift 2 ;;
    -t|--type) shift 2 ;;
    -T|--targetname) target=$2; shift 2 ;;
    -p|--portal) portal=$2; shift 2 ;;
    -o|--op) op=$2; shift 2 ;;
    --o=*|--op=*) op=${1#*=}; shift ;;
    -l|--login) action=login; shift ;;
    -u|--logout) action=logout; shift ;;
    -R|--rescan) action=rescan; shift ;;
    *) echo "iscsiadm: unrecognized option '$1'" >&2; exit 7 ;;
  esac
done

# "10.0.0.5:3260,1" or "[fd00::5]:3260" into $addr and $port.
split_portal() {
  p=${1%%,*}
  case "$p" in
    \[*\]:*) addr=${p#\[}; addr=${addr%%\]*}; port=${p##*\]:} ;;
    \[*\]) addr=${p#\[}; addr=${addr%\]}; port=3260 ;;
    *:*) addr=${p%:*}; port=${p##*:} ;;
    *) addr=$p; port=3260 ;;
  esac
}
# Prints a portal as listings do, IPv6 in brackets, then the rest of the line.
show() { case "$1" in *:*) printf '[%s]:%s%s\n' "$1" "$2" "$3" ;; *) printf '%s:%s%s\n' "$1" "$2" "$3" ;; esac; }
# Sets $outcome from the knob $1.<target> or $1.
knob() {
  outcome=
  if [ -f "$S/$1.$target" ]; then read -r outcome < "$S/$1.$target"; elif [ -f "$S/$1" ]; then read -r outcome < "$S/$1"; fi
}
# The session of target $1 at $2,$3: sets $sid.
find_session() {
  sid=
  for f in "$S"/sessions/*; do
    [ -f "$f" ] || continue
    read -r s_a s_p s_g s_t < "$f"
    if [ "$s_t" = "$1" ] && [ "$s_a" = "$2" ] && [ "$s_p" = "$3" ]; then sid=${f##*/}; return 0; fi
  done
  return 1
}
# The first record folder of $target at $addr,$port (any group) into $rec.
first_record() {
  rec=
  for d in "$N/$target/$addr,$port" "$N/$target/$addr,$port",*; do [ -d "$d" ] && { rec=$d; return 0; }; done
  return 1
}

case "$mode" in
  session)
    if [ -e "$S/session-list-fails" ]; then
      echo "iscsiadm: can not connect to iSCSI daemon (111)!" >&2
      echo "iscsiadm: Could not get session list: could not connect to iscsid" >&2
      exit 20
    fi
    found=0
    for f in "$S"/sessions/*; do
      [ -f "$f" ] || continue
      read -r a p g t < "$f"
      printf 'tcp: [%s] ' "${f##*/}"
      show "$a" "$p" ",$g $t (non-flash)"
      found=1
    done
    [ $found = 1 ] || { echo "iscsiadm: No active sessions." >&2; exit 21; }
    ;;

  discovery)
    split_portal "$portal"
    list="$S/portals/$addr,$port"
    if [ ! -f "$list" ]; then
      echo "iscsiadm: cannot make connection to $addr: Connection refused" >&2
      echo "iscsiadm: connection login retries (reopen_max) 5 exceeded" >&2
      echo "iscsiadm: Could not perform SendTargets discovery: encountered connection failure" >&2
      exit 4
    fi
    [ -s "$list" ] || { echo "iscsiadm: No portals found" >&2; exit 21; }
    while read -r t; do
      [ -n "$t" ] || continue
      mkdir -p "$N/$t/$addr,$port,1"
      printf 'node.name = %s\nnode.tpgt = 1\nnode.conn[0].address = %s\nnode.conn[0].port = %s\n' \
        "$t" "$addr" "$port" > "$N/$t/$addr,$port,1/default"
      show "$addr" "$port" ",1 $t"
    done < "$list"
    ;;

  node)
    if [ -z "$action" ] && [ -z "$op" ]; then
      found=0
      for d in "$N"/*/*; do
        [ -d "$d" ] || continue
        t=${d%/*}; t=${t##*/}; rec=${d##*/}
        a=${rec%%,*}; rest=${rec#*,}; p=${rest%%,*}
        case "$rest" in *,*) g=${rest#*,} ;; *) g=4294967295 ;; esac
        show "$a" "$p" ",$g $t"
        found=1
      done
      [ -f "$S/node-lines" ] && { cat "$S/node-lines"; found=1; }
      [ $found = 1 ] || { echo "iscsiadm: No records found" >&2; exit 21; }
      exit 0
    fi
    split_portal "$portal"
    show_at="$addr,$port"
    if [ "$op" = delete ]; then
      gone=0
      for d in "$N"/*/"$addr,$port" "$N"/*/"$addr,$port",*; do
        [ -d "$d" ] || continue
        t=${d%/*}; t=${t##*/}
        [ -z "$target" ] || [ "$t" = "$target" ] || continue
        if find_session "$t" "$addr" "$port"; then
          echo "iscsiadm: This command will remove the record [iface: default, target: $t, portal: $show_at], but a session is using it. Logout session then rerun command to remove record." >&2
          exit 6
        fi
        rm -rf "$d"; rmdir "$N/$t" 2>/dev/null
        gone=1
      done
      [ $gone = 1 ] || { echo "iscsiadm: No records found" >&2; exit 21; }
      exit 0
    fi
    case "$action" in
      login)
        first_record || { echo "iscsiadm: No records found" >&2; exit 21; }
        knob login-outcome
        if find_session "$target" "$addr" "$port" || [ "$outcome" = exists ]; then
          echo "iscsiadm: default: 1 session requested, but 1 already present." >&2
          echo "iscsiadm: Could not log into all portals" >&2
          exit 15
        fi
        grp=${rec##*/}; grp=${grp#"$addr,$port"}; grp=${grp#,}
        [ -n "$grp" ] || grp=1
        case "$outcome" in
          timeout)
            echo "Logging in to [iface: default, target: $target, portal: $show_at]"
            echo "iscsiadm: Could not login to [iface: default, target: $target, portal: $show_at]." >&2
            echo "iscsiadm: initiator reported error (8 - connection timed out)" >&2
            echo "iscsiadm: Could not log into all portals" >&2
            exit 8 ;;
          refused-quietly)
            echo "iscsiadm: initiator reported error (19 - encountered non-retryable iSCSI login failure)" >&2
            exit 19 ;;
        esac
        next=1
        [ -f "$S/next-sid" ] && read -r next < "$S/next-sid"
        echo $((next + 1)) > "$S/next-sid"
        echo "$addr $port $grp $target" > "$S/sessions/$next"
        if [ "$outcome" != quiet ]; then
          echo "Logging in to [iface: default, target: $target, portal: $show_at]"
          echo "Login to [iface: default, target: $target, portal: $show_at] successful."
        fi
        ;;
      logout)
        knob logout-outcome
        if ! find_session "$target" "$addr" "$port" || [ "$outcome" = gone ]; then
          echo "iscsiadm: No matching sessions found" >&2
          exit 21
        fi
        case "$outcome" in
          fails)
            echo "Logging out of session [sid: $sid, target: $target, portal: $show_at]"
            echo "iscsiadm: Could not logout of [sid: $sid, target: $target, portal: $show_at]." >&2
            echo "iscsiadm: initiator reported error (9 - internal error)" >&2
            echo "iscsiadm: Could not logout of all requested sessions" >&2
            exit 9 ;;
          refused-quietly)
            echo "iscsiadm: initiator reported error (9 - internal error)" >&2
            exit 9 ;;
        esac
        rm -f "$S/sessions/$sid"
        if [ "$outcome" != quiet ]; then
          echo "Logging out of session [sid: $sid, target: $target, portal: $show_at]"
          echo "Logout of [sid: $sid, target: $target, portal: $show_at] successful."
        fi
        ;;
      rescan)
        find_session "$target" "$addr" "$port" || { echo "iscsiadm: No session found." >&2; exit 21; }
        echo "Rescanning session [sid: $sid, target: $target, portal: $show_at]"
        ;;
    esac
    ;;

  *)
    echo "iscsiadm: You must specify a mode" >&2
    exit 7 ;;
esac
exit 0
