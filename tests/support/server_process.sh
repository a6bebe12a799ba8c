#!/bin/bash
# Runs a server program of this machine for a Windows test under Wine, which can neither wait
# for nor signal a Linux program itself (tests/support/server_process_win32.cpp).
# Usage: server_process.sh PORT LOG PROGRAM ARGUMENTS...
# Connects to the test at 127.0.0.1:PORT (a socket of its own: the ones Wine hands over are
# non-blocking, which a shell cannot read). PROGRAM runs in a session of its own, so that its
# process group goes with it, its output and errors appended to LOG. A line "kill" from the
# test kills that group. When the test closes its end, to stop the program or because the
# test itself has ended, the program gets SIGTERM, and its group SIGKILL 10 s later. Once the
# program has ended, this script ends too, and with it the connection: that is how the test
# learns of the end.
port=$1
log=$2
shift 2
exec </dev/null >/dev/null
exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
# In the background, and so not a group leader, setsid starts the program in its own pid.
setsid "$@" >>"$log" 2>&1 3>&- &
program=$!
setsid bash -c '
    while read -r -u 3 line; do
        [ "$line" = kill ] && kill -s KILL -- "-$1"
    done
    kill -TERM "$1"
    sleep 10 3>&-
    kill -s KILL -- "-$1"' watch "$program" 2>/dev/null &
watcher=$!
disown "$watcher" # its end is ours to bring, not a job to report
wait "$program"
kill -s KILL -- "-$watcher" 2>/dev/null
