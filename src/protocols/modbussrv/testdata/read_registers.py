"""Reads holding registers from a Modbus slave, for the tests, on pymodbus.

    read_registers.py ascii PATH UNIT ADDRESS COUNT   over Modbus ASCII on a serial device (9600 8N1)
    read_registers.py rtu PATH UNIT ADDRESS COUNT [NOISE]
                                                      over Modbus RTU on a serial device (9600 8N1);
                                                      NOISE (hexadecimal bytes) goes on the line
                                                      50 ms before the request
    read_registers.py tcp PORT UNIT ADDRESS COUNT     over Modbus TCP from 127.0.0.1

Prints the registers as four-digit hexadecimal words separated by blanks, "exception N" for an
exception answer, or "error TEXT" when no answer came.
"""
import logging
import sys
import time

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer

logging.disable(logging.CRITICAL)


def main():
    mode, target = sys.argv[1], sys.argv[2]
    unit, address, count = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    if mode == "tcp":
        client = ModbusTcpClient("127.0.0.1", port=int(target), timeout=2, retries=0)
    else:
        framer = ModbusRtuFramer if mode == "rtu" else ModbusAsciiFramer
        client = ModbusSerialClient(port=target, framer=framer, baudrate=9600,
                                    bytesize=8, parity="N", stopbits=1, timeout=2, retries=0)
    if not client.connect():
        print("error cannot open " + target, flush=True)
        return
    try:
        if len(sys.argv) > 6:
            client.socket.write(bytes.fromhex(sys.argv[6]))
            client.socket.flush()
            time.sleep(0.05)
        answer = client.read_holding_registers(address, count, slave=unit)
    except Exception as err:  # pylint: disable=broad-except
        print("error " + str(err), flush=True)
        return
    finally:
        client.close()
    if answer.isError():
        code = getattr(answer, "exception_code", None)
        print("exception %d" % code if code is not None else "error " + str(answer), flush=True)
        return
    print(" ".join("%04X" % w for w in answer.registers), flush=True)


if __name__ == "__main__":
    main()
