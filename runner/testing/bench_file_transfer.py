"""The 100 MB file transfer between the two desktops of the "file-transfer" lab
(scenario_file_transfer_lab.py: A's LAN - NAT A - router with the rendezvous and STUN stand-ins -
NAT B - B's LAN), without its rate limit on B's LAN, beside iperf3 over the same path in the same
run: B's iperf3 client through NAT B's masquerade to NAT A's outside address, where port 5201 is
forwarded to A's iperf3 server (iperf3 has no punch of its own, so a forwarded port is the
nearest a user gets without the realm).

Prints MB/s of iperf3 (before and after the desktops run) and, for each of FT_BENCH_ROUNDS
transfers (default 3) and their median, MB/s from the press of "Send" on B until the file lies
whole under its own name in A's save folder, and from its first byte on A's disk; the ratios to
the faster iperf3 round; each program's longest main-loop answer to accessibility calls made back
to back during the transfer (the loop's longest stall as a person would feel it); and the
processor time each program (with its children) spent in it, with its busiest thread's share
(a thread near the round's whole time is the bound). A figure only: nothing is asserted
beyond the files arriving whole.

  with_display.sh /usr/bin/python3 runner/testing/bench_file_transfer.py BUILD_DIR
  (scripts/bench-file-transfer runs it so; needs root)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

# scenario.py reads its name and build folder from the arguments.
sys.argv = [sys.argv[0], "file-transfer-bench",
            sys.argv[1] if len(sys.argv) > 1 else os.path.join(
                os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                "build")]

import pyatspi  # noqa: E402

import scenario as sc  # noqa: E402
import scenario_file_transfer_lab as lab_mod  # noqa: E402
import scenario_import as imp  # noqa: E402
import scenario_server as server_lab  # noqa: E402
import scenario_shell as sh  # noqa: E402

SIZE = lab_mod.SIZE
IPERF_PORT = 5201
SAMPLE = 0.005
ROUNDS = int(os.environ.get("FT_BENCH_ROUNDS", "3"))
TEMP_SUFFIX = ".kvft.tmp"  # app/filetransfer/filetransfer.h


def mb_per_s(size, seconds):
    return size / 1e6 / seconds if seconds > 0 else 0.0


def open_path(lab):
    """NAT A forwards IPERF_PORT of its outside address to A: a prerouting rule of a table of its
    own, and the lab's forward chain letting the forwarded connection through."""
    octet = lab.public.split(".")[1]
    outside, inside = "10.%s.1.2" % octet, "192.168.%s.2" % octet
    lab_mod.run("ip", "netns", "exec", lab.na, "nft", "-f", "-", data="""
table ip kft_bench {
  chain pre { type nat hook prerouting priority dstnat;
    iifname "fap%s" tcp dport %d dnat to %s; }
}
""" % (lab.tag, IPERF_PORT, inside))
    lab_mod.run("ip", "netns", "exec", lab.na, "nft", "insert", "rule", "ip", "kft_nat",
                "forward", "ct", "status", "dnat", "accept")
    return outside, inside


def iperf(lab, outside, inside):
    """SIZE bytes from B to A through both NATs; MB/s as the receiver counted them."""
    server = subprocess.Popen(["ip", "netns", "exec", lab.ha, "iperf3", "-s", "-1", "-B", inside,
                               "-p", str(IPERF_PORT)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(50):  # the server's socket, bounded
            done = subprocess.run(["ip", "netns", "exec", lab.ha, "ss", "-Htln",
                                   "sport = :%d" % IPERF_PORT],
                                  capture_output=True, text=True, timeout=10)
            if done.stdout.strip():
                break
            time.sleep(0.1)
        done = subprocess.run(["ip", "netns", "exec", lab.hb, "iperf3", "-c", outside, "-p",
                               str(IPERF_PORT), "-n", str(SIZE), "-J"],
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError("iperf3: %s %s" % (done.stdout[-500:], done.stderr.strip()))
        report = json.loads(done.stdout)
        return report["end"]["sum_received"]["bits_per_second"] / 8 / 1e6
    finally:
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def answer_time(device):
    """One round trip to the program's main loop: the frame's extents are never cached."""
    t = time.monotonic()
    try:
        device.frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except Exception:  # a busy or closing program: the time it took counts all the same
        pass
    return time.monotonic() - t


def threads(pid):
    """{(pid, tid): (name, processor seconds)} of `pid`'s threads and its children's."""
    tick = os.sysconf("SC_CLK_TCK")
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    found = {}
    for p in pids:
        try:
            tids = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for t in tids:
            try:
                with open("/proc/%d/task/%s/stat" % (p, t)) as f:
                    text = f.read()
            except OSError:
                continue
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text.rsplit(")", 1)[1].split()
            found[(p, t)] = (name, (int(fields[11]) + int(fields[12])) / tick)
    return found


def busiest(before, after):
    """The thread that spent the most processor time between two `threads` snapshots."""
    best = ("-", 0.0)
    for key, (name, spent) in after.items():
        used = spent - before.get(key, (name, 0.0))[1]
        if used > best[1]:
            best = (name, used)
    return best


def on_disk(save):
    """The bytes in the save folder, and whether a transfer's temporary file is among them."""
    total, temp = 0, False
    try:
        names = os.listdir(save)
    except OSError:
        return 0, False
    for name in names:
        try:
            total += os.stat(os.path.join(save, name)).st_size
        except OSError:  # renamed while listed
            return on_disk(save)
        temp = temp or name.endswith(TEMP_SUFFIX)
    return total, temp


def one_round(a, b, share, big, save):
    """B's page opened afresh and filled in, then from the press of "Send" until the file is
    whole under its own name in A's save folder: the main loops' answers back to back, the
    folder between them."""
    if b.shows("file-transfer-page"):
        b.click("ft-minimize")
        sh.wait_for("B's page to go", lambda: not b.shows("file-transfer-page"))
    b.open_page()
    b.click("ft-pane-send")
    sh.wait_for("B's send pane", lambda: b.shows("ft-realm-address"))
    b.set_text(b.frame, "ft-realm-address", share)
    b.click("ft-add-file")
    imp.choose_file(imp.dialog("File"), os.path.basename(big))
    sh.wait_for("B's chosen file", lambda: big in b.labels())
    base, _ = on_disk(save)
    r = {"stall_a": 0.0, "stall_b": 0.0, "samples": 0, "first": None, "done": None}
    cpu_a, cpu_b = server_lab.tree_cpu(a.pid), server_lab.tree_cpu(b.pid)
    threads_a, threads_b = threads(a.pid), threads(b.pid)
    r["start"] = time.monotonic()
    b.click("ft-send")
    deadline = r["start"] + 300
    while time.monotonic() < deadline:
        r["stall_a"] = max(r["stall_a"], answer_time(a))
        r["stall_b"] = max(r["stall_b"], answer_time(b))
        r["samples"] += 1
        size, temp = on_disk(save)
        now = time.monotonic()
        if r["first"] is None and size > base:
            r["first"] = now
        if size >= base + SIZE and not temp:
            r["done"] = now
            break
        time.sleep(SAMPLE)
    if r["done"] is None:
        print("      A shows %s\n      B shows %s" % (a.labels(), b.labels()), flush=True)
        raise sh.Timeout("the file whole in A's save folder")
    r["cpu_a"] = server_lab.tree_cpu(a.pid) - cpu_a
    r["cpu_b"] = server_lab.tree_cpu(b.pid) - cpu_b
    r["busy_a"] = busiest(threads_a, threads(a.pid))
    r["busy_b"] = busiest(threads_b, threads(b.pid))
    return r


def bench():
    if os.geteuid() != 0:
        print("skipped: the namespaces need root")
        return
    for tool in ("ip", "nft", "tc", "openssl", "curl", "xdotool", "iperf3", "ss"):
        if shutil.which(tool) is None:
            print("skipped: %s is missing" % tool)
            return
    root = tempfile.mkdtemp(prefix="kivo_ft_bench_")
    os.chmod(root, 0o755)
    lab = a = b = bus = None
    try:
        lab = lab_mod.Lab(root)
        # The lab holds B's LAN to 20 Mbit/s for the eye; the benchmark runs at the path's speed.
        lab_mod.run("tc", "-n", lab.hb, "qdisc", "del", "dev", "fhb" + lab.tag, "root")
        lab.start_peers()
        outside, inside = open_path(lab)
        iperf_before = iperf(lab, outside, inside)
        print("      iperf3 B -> A through both NATs: %.1f MB/s" % iperf_before, flush=True)

        save = os.path.join(root, "a-saves")
        a = lab_mod.Device("a", root, lab, lab.ha, {"fileTransferSaveDir": save})
        b, bus = lab_mod.sender(root, lab)
        big, want = lab_mod.outbox_file(root)
        lab_mod.offer_in_chooser(b, big)

        share = lab_mod.start_receiving(a)

        rounds = []
        for k in range(ROUNDS):
            rounds.append(one_round(a, b, share, big, save))
            sh.wait_for("A's \"Completed\"", lambda: "Completed" in a.labels(), timeout=60)
        files = sorted(os.listdir(save))
        whole = len(files) == ROUNDS and all(
            lab_mod.sha256(os.path.join(save, f)) == want for f in files)
        sc.check(whole, "%d copies of the 100 MB file arrived whole in A's save folder (%s)"
                 % (ROUNDS, files))
        a.stop()
        b.stop()
        iperf_after = iperf(lab, outside, inside)
        print("      iperf3 B -> A again after the desktops: %.1f MB/s" % iperf_after, flush=True)
        best = max(iperf_before, iperf_after)
        for k, r in enumerate(rounds):
            total = mb_per_s(SIZE, r["done"] - r["start"])
            data = mb_per_s(SIZE, r["done"] - r["first"])
            print("figure round %d: %.1f MB/s from \"Send\" (%.2f s), %.1f MB/s from the first "
                  "byte on A's disk (%.2f s after \"Send\": dial, punch, handshake and the "
                  "first batch); ratio to iperf3 %.2f / %.2f; longest main-loop answer A "
                  "%.0f ms, B %.0f ms (%d samples); processor A %.2f s, B %.2f s; busiest thread "
                  "A %r %.2f s, B %r %.2f s"
                  % (k + 1, total, r["done"] - r["start"], data, r["first"] - r["start"],
                     total / best, data / best,
                     r["stall_a"] * 1000, r["stall_b"] * 1000, r["samples"], r["cpu_a"],
                     r["cpu_b"], r["busy_a"][0], r["busy_a"][1], r["busy_b"][0],
                     r["busy_b"][1]), flush=True)
        mid = sorted(rounds, key=lambda r: r["done"] - r["start"])[len(rounds) // 2]
        total = mb_per_s(SIZE, mid["done"] - mid["start"])
        data = mb_per_s(SIZE, mid["done"] - mid["first"])
        print("figure file transfer B -> A, median round: %.1f MB/s from \"Send\", %.1f MB/s from "
              "the first byte; iperf3 %.1f / %.1f MB/s (before / after); ratio %.2f from "
              "\"Send\", %.2f from the first byte (target 0.5); longest main-loop answer over all "
              "rounds A %.0f ms, B %.0f ms"
              % (total, data, iperf_before, iperf_after, total / best, data / best,
                 max(r["stall_a"] for r in rounds) * 1000,
                 max(r["stall_b"] for r in rounds) * 1000), flush=True)
    finally:
        for d in (a, b):
            if d is not None:
                d.stop()
        if bus is not None:
            bus.terminate()
            bus.wait(timeout=10)
        if lab is not None:
            lab.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    return sc.standalone("file-transfer-bench", bench, configure=lab_mod.configure)


if __name__ == "__main__":
    sys.exit(main())
