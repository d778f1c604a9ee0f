#!/usr/bin/env bash
# Checks that the byte-level fakes the tests use as devices speak their protocol as tshark reads
# it. For each protocol it runs the tests in which the fake answers as a healthy device, captures
# their traffic on the loopback of a network namespace of their own (so nothing else on the
# machine is captured), and decodes the capture with the protocol's dissector on every port. A
# protocol fails when a frame is malformed, carries an expert error, or carries bytes that the
# dissector does not name. Prints one line per protocol and exits 1 when any failed.
#
# Needs root (a network namespace and a capture), tshark and the test build:
#   scripts/check_fakes_tshark.sh [build dir, default build/test] [protocol name ...]
# KEEP=1 keeps the captures (their folder is printed).
set -euo pipefail

cd "$(dirname "$0")/.."
build=build/test
if [[ $# -gt 0 && -d $1 ]]; then
  build=$1
  shift
fi
only=("$@")

for tool in tshark dumpcap unshare ip; do
  command -v "$tool" >/dev/null || { echo "check_fakes_tshark: $tool is not installed" >&2; exit 2; }
done
if [[ $(id -u) -ne 0 ]]; then
  echo "check_fakes_tshark: a network namespace and a capture need root" >&2
  exit 2
fi

work=$(mktemp -d)
if [[ -z ${KEEP:-} ]]; then trap 'rm -rf "$work"' EXIT; fi

# Fakes not listed: MC 3E, Host Link, FX, MEMOBUS, DirectNET, GE SRTP, Fetch/Write, RK512, ROC
# and the recorder have no dissector in tshark; the serial stations (Modbus RTU/ASCII on a pty)
# are checked by their own tests' golden frames; pymodbus, node-opcua, snmpd, pysnmp and the
# BACnet npm device are published peers, not fakes.
#
# name | test program (under the build) | gtest filter of the healthy conversations |
# transport | dissector every payload must be read by | protocol the conversation must reach
# (the dissector when empty)
rows=(
  "Modbus TCP|src/protocols/modbus/modbus_test|SourceLinkPeer.*|tcp|mbtcp|modbus"
  "S7|src/protocols/s7/s7_test|S7ServerTest.AreasInEveryWidth:S7ServerTest.BitsReadAndWriteAlone:S7ServerTest.TimersAndCounters*:S7ServerTest.TwoThousandBytesEachWay:S7ServerTest.ManyTagsAreReadInJobsWithinThePdu:S7ServerTest.NeighbouringTagsAreReadAsOneItem:S7ServerTest.DriverPollsWritesAndReportsTheStop|tcp|tpkt|s7comm"
  "EtherNet/IP|src/protocols/abcip/abcip_test|AbcipDriver.WriteReadsTheTypeThenWritesOneElement:AbcipDriver.ManyTags*:AbcipDriver.PollsWritesAndReportsTheStop|tcp|enip|cip"
  "PCCC|src/protocols/pccc/pccc_test|PcccDriver.ReadsWordsByFileType:PcccDriver.PollsWritesAndReportsTheStop:PcccClient.AsksForEachFileTypesElementSize|tcp|enip|cippccc"
  "ADS|src/protocols/twincat/twincat_test|TwincatClient.ConnectsWithReadDeviceInfoAndDerivedNetIds:TwincatClient.HandlesAreCachedAndRefreshedOnce:TwincatDriver.ReadsLittleEndianIntoWords:TwincatDriver.ManyVariablesInOneSumReadKeepTheirOwnResults:TwincatDriver.ManyVariablesAreSplitAtTheRoutersLimit:TwincatDriver.PollsWritesAndReportsTheStop|tcp|ams|"
  "FINS UDP|src/protocols/fins/fins_test|FinsClient.UdpReadsWordsAndBits:FinsClient.SidWrapsFrom255To0:FinsDriver.ReadsAndWritesTags:FinsReadMany.SplitsAtTheItemLimit|udp|omron|"
  "FINS TCP|src/protocols/fins/fins_test|FinsClient.TcpHandshakeSetsTheNodes|tcp|omron|"
  "IEC 104|src/protocols/iec104/iec104_test|Iec104Link.StartDataTransfer:Iec104Link.AcknowledgesAndChecksSequence:Iec104Link.LinkTest:Iec104Services.GeneralInterrogationCollectsPointsAndNotesTheTime:Iec104Services.ReadAnsweredByASpontaneousReportOrTheReply:Iec104Services.CommandsWithSelectBeforeExecute|tcp|iec60870_104|"
  "DNP3|src/protocols/dnp3/dnp3_test|Dnp3Client.ReadsPointsAndPassesOverWhatIsNotTheAnswer:Dnp3Poll.AnOutstationWithoutTagsAnswersTheLinkStatusRequest|tcp|dnp3|"
  "BACnet|src/protocols/bacnetclient/bacnetclient_test|BacnetClient.ReadsWithTheFirstInvokeIdOne:BacnetClient.InvokeIdWrapsAfter255:BacnetClient.MultipleProperties:BacnetClient.WritesAndRelinquishes|udp|bvlc|bacapp"
  "MMS|src/protocols/iec61850/iec61850_test|MmsServices.ReadGroupsPerDomain:MmsServices.OperateWritesTheOperStructure:MmsServices.DataSetsAndNameLists:Iec61850Driver.PollsAndWritesThroughThePoller|tcp|tpkt|mms"
  "HART-IP|src/protocols/hartip/hartip_test|HartIpClient.SessionAndRequest:HartIpClient.SequenceWrapsAcrossReconnect:HartIpDriver.*:HartFieldDevice.*|tcp|hart_ip|"
)

# The conversation's frames that the dissector leaves unnamed, malformed or in error, as
# "frame: reason" lines.
faults() {
  local pcap=$1 transport=$2 proto=$3
  local -a decode=(-d "$transport.port==1024-65535,$proto")
  tshark -2 -n -r "$pcap" "${decode[@]}" -Y "_ws.malformed" -T fields -e frame.number \
    2>/dev/null | sed 's/$/: malformed/'
  tshark -2 -n -r "$pcap" "${decode[@]}" -Y "_ws.expert.severity >= 0x00800000" \
    -T fields -e frame.number -e _ws.expert.message 2>/dev/null | sed 's/\t/: /'
  # A segment the loopback sent twice is read once.
  local payload="udp"
  [[ $transport == tcp ]] &&
    payload="tcp.len > 0 && !tcp.reassembled_in && !tcp.analysis.retransmission"
  tshark -2 -n -r "$pcap" "${decode[@]}" -Y "($payload) && !$proto" -T fields \
    -e frame.number 2>/dev/null | sed "s/\$/: not read as $proto/"
}

dissectors=$(tshark -G protocols 2>/dev/null | cut -f3)
failed=0
printf '%-16s %-8s %7s %7s  %s\n' protocol result frames named faults
for row in "${rows[@]}"; do
  IFS='|' read -r name program filter transport proto app <<<"$row"
  app=${app:-$proto}
  if [[ ${#only[@]} -gt 0 ]]; then
    wanted=0
    for o in "${only[@]}"; do [[ $o == "$name" ]] && wanted=1; done
    [[ $wanted -eq 1 ]] || continue
  fi
  if [[ ! -x $build/$program ]]; then
    printf '%-16s %-8s %s\n' "$name" missing "$build/$program is not built"
    failed=1
    continue
  fi
  pcap="$work/${name//[^A-Za-z0-9]/_}.pcap"
  log="$work/${name//[^A-Za-z0-9]/_}.log"
  # The capture runs while the tests do, in a namespace whose only traffic is theirs.
  # shellcheck disable=SC2016  # the inner script expands its own arguments
  unshare -n bash -c '
    ip link set lo up
    dumpcap -q -i lo -w "$1" >/dev/null 2>&1 &
    cap=$!
    for _ in $(seq 50); do [[ -s $1 ]] && break; sleep 0.1; done
    sleep 0.5
    "$2" --gtest_filter="$3" >"$4" 2>&1
    rc=$?
    sleep 0.5
    kill "$cap"
    wait "$cap" 2>/dev/null || true
    exit $rc' _ "$pcap" "$build/$program" "$filter" "$log" || {
    printf '%-16s %-8s %s\n' "$name" tests "the tests failed: see $log"
    failed=1
    continue
  }
  if ! grep -qx "$proto" <<<"$dissectors" || ! grep -qx "$app" <<<"$dissectors"; then
    printf '%-16s %-8s %s\n' "$name" FAIL "this tshark lacks the dissector $proto or $app"
    failed=1
    continue
  fi
  frames=$(tshark -2 -n -r "$pcap" -Y "$transport" 2>/dev/null | wc -l) || true
  named=$(tshark -2 -n -r "$pcap" -d "$transport.port==1024-65535,$proto" -Y "$app" \
    2>/dev/null | wc -l) || true
  found=$(faults "$pcap" "$transport" "$proto" | sort -n -u)
  if [[ $named -eq 0 ]]; then
    printf '%-16s %-8s %7s %7s  %s\n' "$name" FAIL "$frames" 0 "no frame of $app captured"
    failed=1
  elif [[ -n $found ]]; then
    printf '%-16s %-8s %7s %7s  %s\n' "$name" FAIL "$frames" "$named" \
      "$(wc -l <<<"$found") frames, first: $(head -3 <<<"$found" | paste -sd ';')"
    failed=1
  else
    printf '%-16s %-8s %7s %7s  %s\n' "$name" ok "$frames" "$named" none
  fi
done
[[ -n ${KEEP:-} ]] && echo "captures in $work"
exit "$failed"
