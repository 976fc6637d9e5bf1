"""An in-process fake TMG master for process data, multi-data and streaming.

It answers TMG telegrams as the master does, from the telegram format alone:
little-endian length, 0x02, command, port byte, data. It keeps the process
data of every channel (C/Q channels 0 .. n-1, pin-2 channels n .. 2n-1), each
with its sensor status byte, and the process data last written per channel.

    master = FakeTmgMaster(numPorts=4, usb=False)
    master.pdIn[1] = b"\\x11\\x22"; master.status[1] = 8
    replies = master.handle(request)       # a list of telegrams it sends back

`usb` picks the reply shape of replies that carry no port byte on the USB
master (port command, PD-out write); over Ethernet every reply carries the
port byte. `script` holds raw replies sent instead of the computed one, one per
request, for malformed and error replies. `unsolicited` collects telegrams the
master sends on its own (stream samples, the stop reply) for the transport to
deliver.
"""

PROTOCOL = 0x02
PD_IN, PD_OUT_WRITE, PD_TRANSFER, PD_OUT_READ = 0x0A, 0x0B, 0x0C, 0x0D
PORT_COMMAND, STREAM_START, STREAM_STOP_USB, STREAM_DATA = 0x01, 0x1E, 0x1F, 0x20
ALL = 0xFF


def telegram(code, body=b""):
    """A TMG telegram: length (little-endian, including itself), 0x02, code, body."""
    n = 4 + len(body)
    return bytes([n & 0xFF, n >> 8, PROTOCOL, code]) + bytes(body)


class FakeTmgMaster:
    def __init__(self, numPorts=4, usb=False):
        self.numPorts = numPorts
        self.usb = usb
        channels = 2 * numPorts
        self.pdIn = [b""] * channels
        self.status = [0x01] * channels
        self.pdOut = [b""] * channels
        self.requests = []
        self.commands = []
        self.script = []
        self.unsolicited = []
        self.writeResult = 0
        # Stream start: status byte, confirmed steps (None: a reply without
        # them), and the stream itself.
        self.startStatus = 0
        self.startSteps = "echo"
        self.streaming = None
        # Reply command of an all-ports transfer: 0x0C or 0x0A.
        self.transferAllCode = PD_IN

    # -- helpers -----------------------------------------------------------
    def _block(self, ch, code):
        data = self.pdIn[ch] + bytes([self.status[ch]]) if code == PD_IN else self.pdOut[ch]
        return bytes([len(data)]) + data

    def _all_channels(self, code):
        return b"".join(self._block(ch, code) for ch in range(2 * self.numPorts))

    def _portless(self, code, port, result):
        # The USB master leaves the port byte out where the request does not
        # ask for it; the Ethernet master always sends it.
        return telegram(code, bytes([result]) if self.usb else bytes([port, result]))

    def sample(self, port):
        """A stream telegram of `port` with its current PD in and status."""
        data = self.pdIn[port] + bytes([self.status[port]])
        if self.usb:
            return telegram(STREAM_DATA, bytes([port, 0x00, len(data)]) + data)
        return telegram(STREAM_DATA, bytes([port]) + data)

    # -- the master ----------------------------------------------------------
    def handle(self, request):
        request = bytes(request)
        self.requests.append(request)
        assert request[2] == PROTOCOL
        assert request[0] | request[1] << 8 == len(request), "length field of the request"
        if self.script:
            reply = self.script.pop(0)
            return [reply] if isinstance(reply, (bytes, bytearray)) else list(reply)
        code, port, data = request[3], request[4], request[5:]
        n = self.numPorts

        if code in (PD_IN, PD_OUT_READ):
            assert len(request) == 5
            if port == ALL:
                return [telegram(code, bytes([ALL]) + self._all_channels(code))]
            return [telegram(code, bytes([port]) + self._block(port, code)[1:])]

        if code in (PD_OUT_WRITE, PD_TRANSFER):
            if port == ALL:
                # Process-data section, then digital-output section, one
                # length-prefixed entry per port each.
                pos = 0
                for section in (0, 1):
                    for k in range(n):
                        length = data[pos]
                        value = data[pos + 1:pos + 1 + length]
                        assert len(value) == length, "entry runs past the telegram"
                        pos += 1 + length
                        if length:
                            self.pdOut[k + section * n] = value
                assert pos == len(data), "bytes after the digital-output section"
            else:
                assert len(data) <= 32
                self.pdOut[port] = data
            if code == PD_OUT_WRITE:
                return [self._portless(code, port, self.writeResult)]
            if port == ALL:
                return [telegram(self.transferAllCode, bytes([ALL]) + self._all_channels(PD_IN))]
            return [telegram(code, bytes([port]) + self._block(port, PD_IN)[1:])]

        if code == PORT_COMMAND:
            assert len(request) == 7 and data[0] == 0
            self.commands.append((port, data[1]))
            return [self._portless(code, port, 0)]

        if code == STREAM_START and len(request) == 9:
            assert data[1:] == b"\x00\x00\x00"
            steps = data[0] if self.startSteps == "echo" else self.startSteps
            body = bytes([port, self.startStatus]) + (b"" if steps is None else bytes([steps]))
            if self.startStatus == 0:
                self.streaming = (port, data[0])
            return [telegram(code, body)]

        if (code == STREAM_START and not self.usb) or (code == STREAM_STOP_USB and self.usb):
            # The stop request: answered later among the received telegrams.
            assert len(request) == 5
            self.streaming = None
            self.unsolicited.append(telegram(code, bytes([port])))
            return []

        # Anything else: a master error reply (code 0x02, the port, error 1).
        return [telegram(0x02, bytes([port, 1]))]
