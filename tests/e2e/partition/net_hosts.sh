#!/usr/bin/env bash
# net_hosts.sh: test hosts as network namespaces on one bridge.
#
#   net_hosts.sh up PREFIX HOST...     make them; HOST number i (from 1) gets
#                                      198.18.0.i/24 on its eth0
#   net_hosts.sh down PREFIX HOST...   remove them (and the switch)
#
# The bridge lives in a namespace of its own (PREFIX-sw), so no traffic of
# the hosts reaches the caller's network. Each host gets an nftables table
# "fault" whose set "blocked" drops every packet to or from its addresses:
# filling and flushing that set is how a test cuts and heals links.
# Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN), ip and nft.
set -euo pipefail

verb=${1:-}
prefix=${2:-}
shift 2 || { echo "usage: $0 up|down PREFIX HOST..." >&2; exit 2; }
sw="$prefix-sw"

down() {
  local h
  for h in "$@"; do ip netns del "$prefix-$h" 2>/dev/null || true; done
  ip netns del "$sw" 2>/dev/null || true
}

case $verb in
up)
  down "$@"
  ip netns add "$sw"
  ip -n "$sw" link set lo up
  ip -n "$sw" link add br0 type bridge
  ip -n "$sw" link set br0 up
  i=0
  for h in "$@"; do
    i=$((i + 1))
    ns="$prefix-$h"
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip -n "$ns" link add eth0 type veth peer name "p$i" netns "$sw"
    ip -n "$sw" link set "p$i" master br0 up
    ip -n "$ns" addr add "198.18.0.$i/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip netns exec "$ns" nft -f - <<'EOF'
table inet fault {
  set blocked { type ipv4_addr; }
  chain in { type filter hook input priority 0; ip saddr @blocked drop; }
  chain out { type filter hook output priority 0; ip daddr @blocked drop; }
}
EOF
  done
  ;;
down) down "$@" ;;
*)
  echo "usage: $0 up|down PREFIX HOST..." >&2
  exit 2
  ;;
esac
