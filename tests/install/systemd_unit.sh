#!/usr/bin/env bash
# Checks docs/audioremote-service.service against the unpacked Debian
# package (debian_package.sh leaves it in ROOT):
#   - every command the unit runs is a program of the package, by the path
#     the package installs it to;
#   - `systemd-analyze verify` accepts the unit without a warning, its
#     commands taken from ROOT (when systemd-analyze is installed);
#   - as root: its setup steps run as written (the users, the policy,
#     check-policy; /etc/audioremote moved into WORK_DIR, the steps that
#     install the unit into systemd left out), then its ExecStartPre and
#     ExecStart as the unit runs them (User=, Environment=; /run/audioremote
#     moved to a scratch directory), and a client of the policy's user finds
#     the service.
#
#   bash systemd_unit.sh UNIT ROOT WORK_DIR
set -euo pipefail
exec </dev/null

unit=$1 root=$2 work=$3
say() { echo "systemd unit: $*"; }
fail() { say "$*"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
[ -x "$root/usr/bin/binder-tool" ] || fail "no unpacked package in $root (package.debian makes it)"

# The unit's setting KEY, one value a line.
setting() { sed -n "s/^$1=//p" "$unit"; }

# Each Exec*= command: its program, without systemd's prefixes (+-@!:).
while read -r command; do
    program=${command%% *}
    program=${program##[+@!:-]}
    program=${program##[+@!:-]}
    [[ $program == /usr/bin/* ]] || fail "$program is not where the package installs programs"
    [ -x "$root$program" ] || fail "the package has no $program"
    say "runs $program (in the package)"
done < <(sed -n 's/^Exec[A-Za-z]*=//p' "$unit")

if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/unit"
    sed "s|^\(Exec[A-Za-z]*=[+@!:-]*\)/usr/bin/|\1$root/usr/bin/|" "$unit" \
        >"$work/unit/$(basename "$unit")"
    # A setting it cannot parse is only a warning to systemd-analyze (which
    # then ignores it): any message fails the check.
    set +e
    said=$(systemd-analyze verify "$work/unit/$(basename "$unit")" 2>&1)
    rc=$?
    set -e
    if [ "$rc" -ne 0 ] || [ -n "$said" ]; then
        echo "$said"
        fail "systemd-analyze verify rejects $(basename "$unit") or warns about it"
    fi
    say "systemd-analyze verify: ok"
else
    say "systemd-analyze is not installed: the unit is not verified"
fi

if [ "$(id -u)" -ne 0 ]; then
    say "not root: its setup steps and its start are not tried"
    say "ok"
    exit 0
fi

# The setup steps: the comment lines after "Once, as root" up to the first
# comment line that is not a command, continuation lines joined.
steps=$work/setup.sh
sed -n '/^# Once, as root/,/^#$/p' "$unit" | sed -n 's/^#   //p' |
    sed -e ':a' -e '/\\$/N; s/\\\n *//; ta' >"$work/setup.steps"
[ -s "$work/setup.steps" ] || fail "no setup steps found in the unit's comment"
{
    echo "set -euo pipefail"
    while read -r step; do
        case $step in
            # The machine's systemd is left alone.
            cp\ *audioremote-service.service* | systemctl\ *) echo "# left out: $step" ;;
            # Users that exist already are kept.
            useradd\ *) echo "id -u ${step##* } >/dev/null 2>&1 || $step" ;;
            *) echo "${step//\/etc\/audioremote/$work/etc}" ;;
        esac
    done <"$work/setup.steps"
} >"$steps"
say "setup steps:"
cat "$steps"
PATH=$root/usr/bin:$PATH LD_LIBRARY_PATH=$root/usr/lib bash "$steps" ||
    fail "the setup steps do not run as written"

user=$(setting User)
environment=$(setting Environment)
pre=$(setting ExecStartPre)
start=$(setting ExecStart)
# A short path: a socket path holds at most 107 bytes. Root's, open to the
# service's user, as /run is.
sockets_parent=$(mktemp -d "${TMPDIR:-/tmp}/arunit.XXXXXX")
chmod 755 "$sockets_parent"
sockets=$sockets_parent/run
moved() {  # the unit's paths under WORK_DIR and ROOT
    local text=$1
    text=${text//\/run\/audioremote/$sockets}
    text=${text//\/etc\/audioremote/$work/etc}
    echo "${text//\/usr\/bin\//$root/usr/bin/}"
}
export LD_LIBRARY_PATH=$root/usr/lib
# The commands split into words as systemd splits them (they quote nothing).
read -r -a pre_command <<<"$(moved "${pre#+}")"
read -r -a start_command <<<"$(moved "$start")"
read -r -a service_env <<<"$(moved "$environment")"
"${pre_command[@]}" || fail "ExecStartPre failed"
runuser -u "$user" -- env "${service_env[@]}" LD_LIBRARY_PATH="$LD_LIBRARY_PATH" \
    "${start_command[@]}" >"$work/service.log" 2>&1 &
service=$!
trap 'kill "$service" 2>/dev/null || true; rm -rf "$sockets_parent"' EXIT
# The policy's client user, as the unit's comment says its clients run.
client=$(awk 'NF >= 3 { print $3; exit }' "$work/etc/policy")
name=$(awk 'NF >= 3 { print $1; exit }' "$work/etc/policy")
if ! runuser -u "${client%%,*}" -- env "${service_env[@]}" LD_LIBRARY_PATH="$LD_LIBRARY_PATH" \
        "$root/usr/bin/binder-tool" wait -t 30 "$name"; then
    cat "$work/service.log"
    fail "a client of user ${client%%,*} does not find $name"
fi
# runuser passes SIGTERM on to the service (and reports it as its own end).
kill "$service"
wait "$service" || true
say "ok"
