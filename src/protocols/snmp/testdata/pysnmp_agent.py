#!/usr/bin/python3
"""An SNMP agent on Debian's pysnmp, for the client's tests: versions 2c ("public") and 3 (the
users of the snmpd peer: md5user authNoPriv, desuser and aesuser authPriv), on 127.0.0.1 and the
port given as its argument, or one the system picks. Its engine id follows its process id: an
agent started again is another engine.

It prints "port N" once it serves. Its engine clock can be moved on without waiting: each line
"advance S" on standard input adds S seconds to every reading of time the agent makes (its
snmpEngineTime and time window included) and is answered "advanced T" with the total.

It can play a faulty agent, each line answered "ok":
  "hang OID"    a Get that names OID (dotted, no leading dot) is never answered;
  "answer OID"  it is answered again;
  "silent"      no Get is answered; "speak" ends that;
  "most N"      a Get of more than N variables is answered tooBig (0: any number is taken).
"gets" is answered "gets" followed by the number of variables of each Get received since the
last "gets", in order. The agent ends when its standard input closes.
"""
import os
import sys
import threading
import time

_real_time = time.time
_offset = [0.0]


def _shifted_time():
    return _real_time() + _offset[0]


# Before pysnmp notes its start time, so that the engine time is real time plus the offset.
time.time = _shifted_time

from pysnmp.carrier.asyncore.dgram import udp  # noqa: E402
from pysnmp.entity import config, engine  # noqa: E402
from pysnmp.entity.rfc3413 import cmdrsp, context  # noqa: E402


from pysnmp.proto.api import v2c  # noqa: E402
import pysnmp.smi.error  # noqa: E402


class Faults:
    lock = threading.Lock()
    hung = set()
    silent = False
    most = 0
    gets = []


class GetResponder(cmdrsp.GetCommandResponder):
    """pysnmp's Get responder, with the faults asked for on standard input."""

    def handleMgmtOperation(self, snmpEngine, stateReference, contextName, PDU, acInfo):
        names = [str(name) for name, _ in v2c.apiPDU.getVarBinds(PDU)]
        with Faults.lock:
            Faults.gets.append(len(names))
            unanswered = Faults.silent or any(name in Faults.hung for name in names)
            too_big = 0 < Faults.most < len(names)
        if unanswered:
            self.releaseStateInformation(stateReference)
            return
        if too_big:
            raise pysnmp.smi.error.TooBigError()
        cmdrsp.GetCommandResponder.handleMgmtOperation(
            self, snmpEngine, stateReference, contextName, PDU, acInfo)


def control():
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "advance":
            _offset[0] += float(words[1])
            print("advanced %g" % _offset[0], flush=True)
            continue
        with Faults.lock:
            if len(words) == 2 and words[0] == "hang":
                Faults.hung.add(words[1])
            elif len(words) == 2 and words[0] == "answer":
                Faults.hung.discard(words[1])
            elif words == ["silent"]:
                Faults.silent = True
            elif words == ["speak"]:
                Faults.silent = False
            elif len(words) == 2 and words[0] == "most":
                Faults.most = int(words[1])
            elif words == ["gets"]:
                print(" ".join(["gets"] + [str(n) for n in Faults.gets]), flush=True)
                Faults.gets = []
                continue
            else:
                continue
        print("ok", flush=True)
    os._exit(0)


def main():
    snmp = engine.SnmpEngine()
    transport = udp.UdpTransport().openServerMode(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0))
    config.addTransport(snmp, udp.domainName, transport)

    config.addV1System(snmp, "public-area", "public")
    config.addVacmUser(snmp, 2, "public-area", "noAuthNoPriv", (1, 3, 6))
    users = [
        ("md5user", config.usmHMACMD5AuthProtocol, config.usmNoPrivProtocol, "authNoPriv"),
        ("desuser", config.usmHMACSHAAuthProtocol, config.usmDESPrivProtocol, "authPriv"),
        ("aesuser", config.usmHMACSHAAuthProtocol, config.usmAesCfb128Protocol, "authPriv"),
    ]
    for name, auth, priv, level in users:
        privKey = None if priv == config.usmNoPrivProtocol else "privacy phrase"
        config.addV3User(snmp, name, auth, "maplesyrup", priv, privKey)
        config.addVacmUser(snmp, 3, name, level, (1, 3, 6))

    ctx = context.SnmpContext(snmp)
    GetResponder(snmp, ctx)
    cmdrsp.NextCommandResponder(snmp, ctx)
    cmdrsp.BulkCommandResponder(snmp, ctx)

    threading.Thread(target=control, daemon=True).start()
    print("port %d" % transport.socket.getsockname()[1], flush=True)
    snmp.transportDispatcher.jobStarted(1)
    snmp.transportDispatcher.runDispatcher()


if __name__ == "__main__":
    main()
