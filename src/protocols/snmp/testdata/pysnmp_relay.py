#!/usr/bin/python3
"""An SNMP relay on Debian's pysnmp, for the source's tests: it passes each request on to the
agent named by its arguments (HOST PORT) as it came, and answers with the agent's response
decoded, its bindings put in the reverse order and encoded again by pysnmp, as a proxy that does
not keep the request's order does.

With a third argument "spoil" it passes answers of one binding as the agent sent them and cuts
the last octets off every answer of several, so that it no longer reads, as a faulty agent's
many-variable answer.

It listens on 127.0.0.1 and a port the system picks, prints "port N" once it serves, and ends
when its standard input closes.
"""
import os
import socket
import sys
import threading

from pyasn1.codec.ber import decoder, encoder
from pysnmp.proto import api


def control():
    for _ in sys.stdin:
        pass
    os._exit(0)


def reordered(response, spoil):
    version = int(api.decodeMessageVersion(response))
    module = api.protoModules[version]
    message, _ = decoder.decode(response, asn1Spec=module.Message())
    pdu = module.apiMessage.getPDU(message)
    binds = list(module.apiPDU.getVarBinds(pdu))
    if spoil:
        return response if len(binds) < 2 else response[:-3]
    module.apiPDU.setVarBinds(pdu, list(reversed(binds)))
    return encoder.encode(message)


def main():
    agent = (sys.argv[1], int(sys.argv[2]))
    spoil = len(sys.argv) > 3 and sys.argv[3] == "spoil"
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", 0))
    threading.Thread(target=control, daemon=True).start()
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        request, sender = listener.recvfrom(65535)
        upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        upstream.settimeout(5)
        try:
            upstream.sendto(request, agent)
            response, _ = upstream.recvfrom(65535)
            listener.sendto(reordered(response, spoil), sender)
        except (OSError, ValueError) as err:
            print("relay: %s" % err, file=sys.stderr, flush=True)
        finally:
            upstream.close()


if __name__ == "__main__":
    main()
