#!/usr/bin/env python3
"""Hostile built-in calls against a script engine process: which end inside the engine (the
script's own error, the process lives on) and which end the process (it died, or the gateway would
have had to end it: processor time past 1.9 x the budget beside the time it reported in logs and
progress texts, or no answer within 10 x the budget or 10 s).

    script_hostile_cases.py ENGINE [--compute MS] [--heap MB] [--only TEXT]

ENGINE is the engine program (build/<preset>/src/protocols/sequence/script_engine_helper). It is
spoken to as the gateway speaks to it: its descriptors 3 and 4 are sockets, messages are JSON with
a four-byte little-endian length. Each case runs in a fresh engine process after a small run. One
line per case, then the count of cases that ended the process. A command of its own, not CI.
"""

import argparse
import json
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import time


def straight(setup, call, times):
    return setup + "".join(f"\n{call};" for _ in range(times))


LONG = "'a'.repeat(5e7)"
NEEDLE = "'a'.repeat(100000) + 'b'"

CASES = [
    # Searches for a long text in a long text.
    ("indexOf, long pattern", f"{LONG}.indexOf({NEEDLE});"),
    ("lastIndexOf, long pattern", f"{LONG}.lastIndexOf({NEEDLE});"),
    ("includes, long pattern", f"{LONG}.includes({NEEDLE});"),
    ("indexOf from a position", f"{LONG}.indexOf({NEEDLE}, 1000);"),
    ("indexOf, 254-character pattern", f"{LONG}.indexOf('b' + 'a'.repeat(253));"),
    ("indexOf, two-byte text", "'\\u0101'.repeat(3e7).indexOf('\\u0101'.repeat(100000) + 'b');"),
    ("split, long separator", f"{LONG}.split({NEEDLE});"),
    ("replace, long string pattern", f"{LONG}.replace({NEEDLE}, 'x');"),
    ("replaceAll, long string pattern", f"{LONG}.replaceAll({NEEDLE}, 'x');"),
    ("startsWith, long pattern", f"{LONG}.startsWith('a'.repeat(4e7) + 'b');"),
    ("endsWith, long pattern", f"{LONG}.endsWith('b' + 'a'.repeat(4e7));"),
    ("indexOf in a loop", f"const t = {LONG};\nconst p = {NEEDLE};\nfor (;;) t.indexOf(p);"),
    ("String.prototype.indexOf.call",
     f"String.prototype.indexOf.call({LONG}, {NEEDLE});"),
    ("indexOf through a String object", f"new String({LONG}).indexOf({NEEDLE});"),
    ("indexOf of a rope", f"({LONG} + 'c').indexOf({NEEDLE});"),
    # Regular expressions that backtrack, or run long over a long text.
    ("regex (a+)+b", "/(a+)+b/.test('a'.repeat(40));"),
    ("regex (a+)+$", "/(a+)+$/.test('a'.repeat(40) + 'b');"),
    ("regex (a|a)*b", "/(a|a)*b/.test('a'.repeat(40));"),
    ("regex (a|aa)*b, long text", "/(a|aa)*b/.test('a'.repeat(1e6));"),
    ("regex (a*)*b", "/(a*)*b/.test('a'.repeat(40));"),
    ("regex (.*a){20}", "/(.*a){20}/.test('a'.repeat(100));"),
    ("regex nested groups, exec", "/((a+)+)+c/.exec('a'.repeat(30));"),
    ("regex (\\w+\\s?)*$", "/^(\\w+\\s?)*$/.test('a'.repeat(40) + '!');"),
    ("regex with the u flag", "/(a+)+b/u.test('a'.repeat(40));"),
    ("regex with the i flag", "/(a+)+b/i.test('a'.repeat(40));"),
    ("regex sticky", "/(a+)+b/y.test('a'.repeat(40));"),
    ("regex backreference", "/^(a+)\\1*b/.test('a'.repeat(5000));"),
    ("regex lookahead", "/(?=(a+))+b/.test('a'.repeat(40));"),
    ("match of a backtracking regex", "'a'.repeat(40).match(/(a+)+b/);"),
    ("matchAll of a backtracking regex", "[...'a'.repeat(40).matchAll(/(a+)+b/g)];"),
    ("replace with a backtracking regex", "'a'.repeat(40).replace(/(a+)+b/, 'x');"),
    ("replaceAll with a backtracking regex", "'a'.repeat(40).replaceAll(/(a+)+b/g, 'x');"),
    ("split on a backtracking regex", "'a'.repeat(40).split(/(a+)+b/);"),
    ("search of a backtracking regex", "'a'.repeat(40).search(/(a+)+b/);"),
    ("new RegExp from text", "new RegExp('(a+)+b').test('a'.repeat(40));"),
    ("regex over 5e7 characters", "/a*a*a*a*b/.test('a'.repeat(5e7));"),
    ("regex global replace over a long text", "'a'.repeat(3e7).replace(/a/g, 'bb');"),
    ("regex match of every character", "'ab'.repeat(2e7).match(/./g);"),
    ("regex split of every character", "'ab'.repeat(2e7).split(/(?:)/);"),
    ("regex (a|b)*c exec over 1e7", "/(a|b)*c/.exec('ab'.repeat(5e6));"),
    ("regex in a loop", "for (;;) /(a+)+b/.test('a'.repeat(20));"),
    ("regex with a huge quantifier", "/(?:a{1000}){1000}b/.test('a'.repeat(1e6));"),
    ("regex compiled 1e5 times",
     "for (let i = 0; ; i++) new RegExp('(x' + i + ')+y').test('x' + i);"),
    ("regex of a long alternation",
     "new RegExp(Array.from({length: 2e5}, (_, i) => 'w' + i).join('|')).test('zz');"),
    # Texts made or parsed at once.
    ("JSON.parse of a Latin-1 text, straight-line",
     straight("const t = '\"' + 'a'.repeat(6e7) + '\"';", "JSON.parse(t)", 20)),
    ("JSON.parse of a two-byte text, straight-line",
     straight("const t = '\"' + '\\u0101'.repeat(3e7) + '\"';", "JSON.parse(t)", 20)),
    ("toUpperCase, Latin-1, straight-line",
     straight("const t = 'a'.repeat(6e7);", "t.toUpperCase()", 6)),
    ("toUpperCase, two-byte, straight-line",
     straight("const t = '\\u0101'.repeat(3e7);", "t.toUpperCase()", 6)),
    ("toLowerCase, straight-line", straight("const t = 'A'.repeat(6e7);", "t.toLowerCase()", 6)),
    ("normalize NFD", "'\\u00e9'.repeat(5e7).normalize('NFD');"),
    ("normalize of combining marks", "'x\\u0301'.repeat(1e7).normalize().length;"),
    ("deep JSON.parse", "JSON.parse('['.repeat(1e6) + ']'.repeat(1e6));"),
    ("strings through JSON.parse",
     "const s = JSON.stringify(Array.from({length: 1000}, (_, i) => 'k' + i));\n"
     "JSON.parse('[' + Array(8000).fill(s).join(',') + ']');"),
    ("objects through JSON.parse",
     "JSON.parse('[' + '{\"a\":[1,2,3],\"b\":\"xy\"},'.repeat(2e6) + '0]').length;"),
    ("JSON.parse with a reviver",
     "const t = '[' + '\"ab\",'.repeat(4e6) + '0]';\n"
     "JSON.parse(t, (k, v) => (typeof v === 'string' ? JSON.parse('[\"' + v + '\"]') : v));"),
    ("JSON.stringify of 1 GB", "JSON.stringify(Array(1e8).fill('abcdefghij'));"),
    ("JSON.stringify of a deep object",
     "let o = {};\nfor (let i = 0; i < 1e6; i++) o = {o};\nJSON.stringify(o);"),
    ("repeat of 0.5 GB", "'ab'.repeat(2 ** 28).indexOf('c');"),
    ("join of 1e8", "new Array(1e8).join('x');"),
    ("padStart of 5e8", "''.padStart(5e8, 'xy').indexOf('z');"),
    ("padEnd of 5e8", "''.padEnd(5e8, 'xy').indexOf('z');"),
    ("Array.from 1e8", "Array.from({length: 1e8}, (_, i) => i);"),
    ("Array(1e8).fill", "Array(1e8).fill(0);"),
    ("spread of a 2e7 text", "[...'x'.repeat(2e7)].length;"),
    ("split of a long text", "('ab,').repeat(4e7).split(',').length;"),
    ("sort of 3e6", "Array.from({length: 3e6}, (_, i) => -i).sort().length;"),
    ("sort with a comparator", "Array.from({length: 3e6}, (_, i) => -i).sort((a, b) => a - b);"),
    ("flat of large arrays",
     "const a = Array.from({length: 2e6}, (_, i) => 'k' + i);\n"
     "a.sort().concat(a, a, a).flat().length;"),
    ("Object.entries, many times",
     "const o = {};\nfor (let i = 0; i < 2e5; i++) o['p' + i] = {i};\n"
     "const e = [];\nfor (let i = 0; i < 30; i++) e.push(Object.entries(o));"),
    ("Map of 2e6", "const a = Array.from({length: 2e6}, (_, i) => [String(i), {i}]);\n"
     "new Map(a).size + Object.fromEntries(a).length;"),
    ("Map of 1e6 objects", "new Map(Array(1e6).fill(0).map((_, i) => [i, {}])).size;"),
    ("WeakMap of 1e7", "const w = new WeakMap(), k = [];\n"
     "for (let i = 0; i < 1e7; i++) { k.push({}); w.set(k[i], i); }"),
    ("eval of a long array", "eval('[' + '1,'.repeat(5e6) + ']').length;"),
    ("Function of a long body", "Function('return [' + '1,'.repeat(5e6) + ']')();"),
    ("BigInt power", "(2n ** 30000000n).toString().length;"),
    ("BigInt multiplication", "let b = 3n ** 1000000n;\nfor (;;) b = b * b;"),
    ("BigInt toString", "(7n ** 3000000n).toString();"),
    ("typed array of 1 GB", "new Uint8Array(1e9).fill(1);"),
    ("typed arrays, many", "const a = [];\nfor (;;) a.push(new Float64Array(1e6));"),
    ("ArrayBuffer copyWithin", "new Uint8Array(2 ** 31 - 1).copyWithin(1, 0);"),
    ("flattening a rope",
     "let s = 'x';\nfor (let i = 0; i < 30; i++) s = s + s;\ns.indexOf('y');"),
    ("string concatenation loop", "let s = '';\nfor (;;) s += 'abcdefgh' + s.length;"),
    ("Symbol.for keys", "for (let i = 0; ; i++) Symbol.for('k'.repeat(200) + i);"),
    ("long property names",
     "const o = {};\nfor (let i = 0; ; i++) o['p'.repeat(200) + i] = i;"),
    ("toLocaleString of a large array", "Array(1e7).fill(1.5).toLocaleString();"),
    ("Intl.NumberFormat in a loop", "for (;;) new Intl.NumberFormat('de').format(1234.5);"),
    ("localeCompare sort",
     "Array.from({length: 1e6}, (_, i) => 'k' + (i * 7919 % 1e6)).sort((a, b) => "
     "a.localeCompare(b));"),
    ("Date parsing in a loop", "for (;;) Date.parse('2020-01-01T00:00:00Z');"),
    ("encodeURIComponent of a long text", "encodeURIComponent('\\u0101'.repeat(3e7));"),
    ("escape of a long text", "escape('\\u0101'.repeat(3e7));"),
    # Loops, recursion and promises.
    ("a loop", "for (;;) {}"),
    ("a loop with catch", "try {\n  for (;;) {}\n} catch (e) {\n  return 'caught';\n}"),
    ("a getter that loops", "const o = { get x() { while (true) {} } };\ntry { return o.x; } "
     "catch (e) {}"),
    ("a toString that loops", "return { toString() {\n  while (true) {}\n} };"),
    ("a thrown object that loops", "throw { toString() {\n  while (true) {}\n} };"),
    ("a log loop", "for (;;) log('x');"),
    ("a progress loop", "for (;;) progress('x');"),
    ("a read loop", "for (;;) read('a');"),
    ("endless recursion", "function f() { return f() + 1; }\nf();"),
    ("recursion through a built-in", "function f() { return [1].map(f); }\nf();"),
    ("promises that never settle", "function f() { return Promise.resolve().then(f); }\nf();"),
    ("a loop in a promise reaction",
     "Promise.resolve().then(() => {\n  while (true) {}\n});\nreturn 'queued';"),
    ("a heap-filling loop", "const a = [];\nfor (;;) { try { a.push({n: a.length}); } "
     "catch (e) {} }"),
    ("a generator loop", "function* g() { for (;;) yield 1; }\nfor (const x of g()) {}"),
    ("Proxy traps that loop", "new Proxy({}, { get() { for (;;) {} } }).x;"),
]


def send(sock, message):
    data = json.dumps(message).encode()
    sock.sendall(struct.pack("<I", len(data)) + data)


def read(sock, until):
    head = b""
    while len(head) < 4:
        sock.settimeout(max(0.01, until - time.monotonic()))
        chunk = sock.recv(4 - len(head))
        if not chunk:
            return None
        head += chunk
    size = struct.unpack("<I", head)[0]
    body = b""
    while len(body) < size:
        sock.settimeout(max(0.01, until - time.monotonic()))
        chunk = sock.recv(size - len(body))
        if not chunk:
            return None
        body += chunk
    return json.loads(body)


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


class Engine:
    def __init__(self, program):
        self.main, child = socket.socketpair()
        self.stops, child_stops = socket.socketpair()
        os.set_inheritable(child.fileno(), True)
        os.set_inheritable(child_stops.fileno(), True)
        a, b = child.fileno(), child_stops.fileno()

        def fds():
            # Above 4 first: one end at 3 or 4 would be overwritten by the other's move.
            high_a, high_b = os.dup(a) + 10, os.dup(b) + 10
            os.dup2(a, high_a)
            os.dup2(b, high_b)
            os.dup2(high_a, 3)
            os.dup2(high_b, 4)

        self.said = tempfile.TemporaryFile()
        env = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}
        env["TV_SCRIPT_ENGINE_PARENT"] = str(os.getpid())
        # As the gateway starts it in the sanitizer build: an allocation past the limit fails as
        # it would without the checker (no effect on other builds).
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                               ":quarantine_size_mb=16:allocator_may_return_null=1")
        self.proc = subprocess.Popen([program], preexec_fn=fds, pass_fds=(3, 4), env=env,
                                     stdin=subprocess.DEVNULL, stderr=self.said)
        child.close()
        child_stops.close()
        ready = read(self.main, time.monotonic() + 60)
        if not ready or ready.get("op") != "ready":
            raise RuntimeError("the engine did not start")
        self.phase = 0

    def run(self, code, compute_ms, heap_mb, stop_ms=0):
        """The run's outcome and message; 'ENDED' as the outcome when the process ended."""
        self.phase += 1
        send(self.main, {"op": "run", "code": code, "command": None, "trigger": {},
                         "state": "", "freshNs": 0, "limitNs": 60 * 10**9,
                         "computeNs": compute_ms * 10**6, "heap": heap_mb << 20,
                         "recovery": False, "phase": self.phase,
                         "now": time.time_ns(), "real": True})
        start = time.monotonic()
        cpu0 = cpu_seconds(self.proc.pid)
        compute = compute_ms / 1000
        cpu_bound = max(compute * 1.9, compute + 0.5)
        until = start + max(10 * compute, 10)
        posted = 0.0  # the engine's time in logs and progress texts: not the script's
        stop_at = start + stop_ms / 1000 if stop_ms else None
        stop_until = None
        while True:
            try:
                m = read(self.main, min(until, time.monotonic() + 0.01))
            except socket.timeout:
                m = "later"
            except OSError:
                m = None
            if m is None:
                self.proc.wait()
                return "ENDED", f"died ({self.proc.returncode})", time.monotonic() - start
            if m == "later" and stop_at and time.monotonic() >= stop_at:
                send(self.stops, {"op": "stop", "phase": self.phase, "timedOut": True})
                stop_at = None
                stop_until = time.monotonic() + 0.5
            if m == "later" and stop_until and time.monotonic() > stop_until:
                self.end()
                return "ENDED", "the stop was not taken within 0.5 s", time.monotonic() - start
            if m == "later":
                if cpu_seconds(self.proc.pid) - cpu0 - posted > cpu_bound:
                    self.end()
                    return "ENDED", "processor time past its bound", time.monotonic() - start
                if time.monotonic() > until:
                    self.end()
                    return "ENDED", "no answer", time.monotonic() - start
                continue
            op = m.get("op")
            if op == "posts":
                posted += m.get("hostNs", 0) / 1e9
            if op == "done":
                return m.get("outcome"), m.get("message"), time.monotonic() - start
            if op in ("peek", "write", "publish", "sleep", "wrote"):
                reply = {"op": "reply", "now": time.time_ns(), "real": True}
                if op == "peek":
                    reply["value"] = {"k": "d", "v": 1.0}
                    reply["reason"] = ""
                elif op == "sleep":
                    reply["ok"] = True
                elif op == "wrote":
                    reply["wrote"] = False
                send(self.main, reply)

    def last_said(self):
        """The last line the engine wrote on its standard error."""
        self.said.seek(0)
        lines = [l for l in self.said.read().decode(errors="replace").splitlines() if l.strip()]
        return " | ".join(l[:160] for l in lines[:4]) if lines else ""

    def end(self):
        self.proc.kill()
        self.proc.wait()

    def close(self):
        self.main.close()
        self.stops.close()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.end()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("--compute", type=int, default=1000, help="ms of processor time")
    parser.add_argument("--heap", type=int, default=64, help="MB of memory")
    parser.add_argument("--only", default="", help="cases whose name holds this text")
    parser.add_argument("--stop", type=int, default=0,
                        help="ms after which the run is stopped as by its time-out (0: never)")
    args = parser.parse_args()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    ended = 0
    ran = 0
    for name, code in CASES:
        if args.only and args.only not in name:
            continue
        engine = Engine(args.engine)
        warm = engine.run("return 1;", 1000, args.heap)
        if warm[0] != "OK":
            print(f"{name}: the warming run failed: {warm}", file=sys.stderr)
        outcome, message, took = engine.run(code, args.compute, args.heap, args.stop)
        alive = outcome != "ENDED" and engine.run("return 2;", 1000, args.heap)[1] == "2"
        if outcome == "ENDED" or not alive:
            ended += 1
        ran += 1
        print(f"{'ENDED' if not alive else 'lives'}\t{took:5.2f} s\t{name}\t{outcome}: "
              f"{(message or '')[:110]}", flush=True)
        if outcome == "ENDED" and engine.last_said():
            print(f"\t\tits last words: {engine.last_said()}", flush=True)
        if outcome != "ENDED":
            engine.close()
    print(f"{ended} of {ran} cases ended the engine process")


if __name__ == "__main__":
    main()
