#!/usr/bin/python3
"""Carries out Modbus requests with pymodbus's synchronous client.

    pymodbus_client.py PORT REQUESTS

REQUESTS is a JSON list of {"fc": 3, "unit": 1, "address": 100, "count": 2}
(reads: fc 1-4) or {"fc": 16, "unit": 1, "address": 100, "values": [1, 2]}
(writes: fc 5 and 6 take "value"). Prints one JSON answer per request:
{"bits": [...]} or {"registers": [...]} for reads, {"ok": true} for writes,
{"exception": CODE} for an exception response, {"error": TEXT} when no
answer came.
"""
import json
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse


def carry_out(client, request):
    fc, unit, address = request["fc"], request["unit"], request["address"]
    if fc == 1:
        return client.read_coils(address, request["count"], slave=unit)
    if fc == 2:
        return client.read_discrete_inputs(address, request["count"], slave=unit)
    if fc == 3:
        return client.read_holding_registers(address, request["count"], slave=unit)
    if fc == 4:
        return client.read_input_registers(address, request["count"], slave=unit)
    if fc == 5:
        return client.write_coil(address, bool(request["value"]), slave=unit)
    if fc == 6:
        return client.write_register(address, request["value"], slave=unit)
    if fc == 15:
        return client.write_coils(address, [bool(v) for v in request["values"]], slave=unit)
    if fc == 16:
        return client.write_registers(address, request["values"], slave=unit)
    raise ValueError("unknown function code %d" % fc)


def main():
    client = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=10, retries=0)
    if not client.connect():
        print(json.dumps({"error": "cannot connect"}))
        return 1
    for request in json.loads(sys.argv[2]):
        try:
            response = carry_out(client, request)
        except Exception as error:  # pylint: disable=broad-except
            print(json.dumps({"error": str(error)}))
            continue
        if isinstance(response, ExceptionResponse):
            print(json.dumps({"exception": response.exception_code}))
        elif response.isError():
            print(json.dumps({"error": str(response)}))
        elif request["fc"] in (1, 2):
            print(json.dumps({"bits": [int(b) for b in response.bits[: request["count"]]]}))
        elif request["fc"] in (3, 4):
            print(json.dumps({"registers": response.registers}))
        else:
            print(json.dumps({"ok": True}))
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
