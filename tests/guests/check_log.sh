#!/usr/bin/env bash
# The log line's stamp is the local time of the zone TZ names, in the style "Jan 2 15:04:05.000000".
set -euo pipefail
guest=$1 zone=$2
before=$(TZ=$zone date +'%b %-d %H:%M')
line=$(TZ=$zone ZV_DEVELOPMENT_DISABLE_GUI=1 "$guest" 2>&1 >/dev/null)
after=$(TZ=$zone date +'%b %-d %H:%M')
[[ $line =~ ^([A-Z][a-z]{2}\ [0-9]{1,2}\ [0-9]{2}:[0-9]{2}):[0-9]{2}\.[0-9]{6}\ log\ line\ from\ the\ guest$ ]] ||
  { echo "unexpected log line: '$line'"; exit 1; }
stamp=${BASH_REMATCH[1]}
[[ $stamp == "$before" || $stamp == "$after" ]] || { echo "stamp $stamp, expected $before"; exit 1; }
echo "log stamp ok: $line"
