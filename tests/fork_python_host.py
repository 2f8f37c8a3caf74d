"""A Python host: loads tolvy.so through ctypes, decodes on a worker thread
with Python event and print callbacks, and forks from the main thread, as
multiprocessing does with its "fork" start method. Each child decodes once
with the same callbacks and exits.

Run as: python3 fork_python_host.py PLUGIN. The host itself runs as a
subprocess with a deadline, so that a hang fails with a message.
"""
import ctypes
import os
import subprocess
import sys
import threading
import time

DEADLINE_SECONDS = 60
FORKS = 20

# save, call, nop, two words whose text depends on the machine, sethi, or.
CODE = bytes.fromhex("9de3bf50" "40000003" "01000000" "81b00320" "91b20a24" "03048d15" "8210602a")
START = 0x10000

EVENT = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)
# The print callback has the calling form of fprintf; the plug-in's formats
# take at most three arguments, all integers or pointers.
PRINT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p,
                         ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
DECODE = ctypes.CFUNCTYPE(ctypes.c_size_t, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_char_p,
                          ctypes.c_size_t, EVENT, ctypes.c_void_p, PRINT, ctypes.c_void_p,
                          ctypes.c_char_p, ctypes.c_int)

libc = ctypes.CDLL(None)
libc.snprintf.restype = ctypes.c_int


class Host:
    def __init__(self, plugin):
        lib = ctypes.CDLL(plugin)
        word = ctypes.c_void_p.in_dll(lib, "decode_func_virtual_address")
        self.decode = DECODE(word.value)
        self.text = []
        self.events = 0
        # The callbacks run Python code, so they take the interpreter lock.
        self.on_event = EVENT(self._event)
        self.on_print = PRINT(self._print)

    def _event(self, stream, text, arg):
        self.events += 1
        return None

    def _print(self, stream, fmt, a, b, c):
        buf = ctypes.create_string_buffer(512)
        n = libc.snprintf(buf, len(buf), fmt, ctypes.c_void_p(a), ctypes.c_void_p(b),
                          ctypes.c_void_p(c))
        self.text.append(buf.value.decode())
        return n

    def text_of(self, options):
        self.text = []
        end = START + len(CODE)
        stop = self.decode(START, end, CODE, len(CODE), self.on_event, None, self.on_print,
                           None, options, 1)
        return "".join(self.text) if stop == end else "(stopped short)"


def wait_for(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return -1


def host(plugin):
    h = Host(plugin)
    reference = {m: h.text_of(m) for m in (None, b"mach=sparc:v9")}
    if reference[None] == reference[b"mach=sparc:v9"] or "bmask" not in reference[None]:
        print("unexpected reference text:", reference, file=sys.stderr)
        return 1

    stop = threading.Event()
    wrong = []

    def worker():
        w = Host(plugin)
        i = 0
        while not stop.is_set():
            options = b"mach=sparc:v9" if i % 2 else None
            if w.text_of(options) != reference[options]:
                wrong.append(options)
            i += 1

    thread = threading.Thread(target=worker)
    thread.start()
    time.sleep(0.05)
    failures = 0
    for _ in range(FORKS):
        pid = os.fork()
        if pid == 0:
            ok = all(h.text_of(m) == reference[m] for m in reference)
            os._exit(0 if ok else 1)
        if wait_for(pid, 20) != 0:
            failures += 1
    stop.set()
    thread.join()
    if failures or wrong:
        print(f"{failures} children failed, {len(wrong)} wrong texts", file=sys.stderr)
        return 1
    return 0


def main():
    plugin = sys.argv[1]
    if len(sys.argv) > 2 and sys.argv[2] == "--host":
        sys.exit(host(plugin))
    try:
        result = subprocess.run([sys.executable, __file__, plugin, "--host"],
                                timeout=DEADLINE_SECONDS)
    except subprocess.TimeoutExpired:
        print(f"the Python host hung: killed after {DEADLINE_SECONDS} s", file=sys.stderr)
        sys.exit(1)
    sys.exit(result.returncode)


if __name__ == "__main__":
    main()
