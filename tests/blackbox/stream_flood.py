"""A writer that floods a peer and tells whether the peer has stopped taking what it writes.
Imported by the suites and by fake servers they start."""

import os
import threading
import time


def busy_ticks(pid):
    """The processor time `pid` has used so far, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class Flood:
    """Writes `data` to `fd` on a thread."""

    def __init__(self, fd, data, chunk=16 * 1024):
        self.written = 0
        self.failure = None
        self.thread = threading.Thread(target=self._write, args=(fd, data, chunk), daemon=True)
        self.thread.start()

    def _write(self, fd, data, chunk):
        try:
            view = memoryview(data)
            while self.written < len(data):
                self.written += os.write(fd, view[self.written:self.written + chunk])
        except OSError as error:
            self.failure = error

    def held_back(self, reader_pid, quiet=1.0):
        """True once the reader has used no processor time and taken nothing for `quiet`
        seconds while input waits for it; False once everything was written."""
        last, since = None, time.monotonic()
        while self.thread.is_alive():
            state = (self.written, busy_ticks(reader_pid))
            if state != last:
                last, since = state, time.monotonic()
            elif time.monotonic() - since > quiet:
                return True
            time.sleep(0.05)
        return False
