"""The 100 MB file transfer between the two desktops of the "file-transfer" lab
(scenario_file_transfer_lab.py: A's LAN - NAT A - router with the rendezvous and STUN stand-ins -
NAT B - B's LAN), without its rate limit on B's LAN, beside iperf3 over the same path in the same
run: B's iperf3 client through NAT B's masquerade to NAT A's outside address, where port 5201 is
forwarded to A's iperf3 server (iperf3 has no punch of its own, so a forwarded port is the
nearest a user gets without the realm).

Prints MB/s of iperf3 (before and after the desktops run), of the transfer from the press of
"Send" on B to "Completed" on A and of its data phase (A's first "Transferring…" to
"Completed"), the ratios to the faster iperf3 round, and each program's longest main-loop answer
to an accessibility call made every 0.1 s during the transfer (the loop's longest stall as a
person would feel it), and the processor time each program (with its children) spent from
"Send" to "Completed". A figure only: nothing is asserted beyond the file arriving whole.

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
import scenario_sync as sync  # noqa: E402

SIZE = lab_mod.SIZE
IPERF_PORT = 5201
SAMPLE = 0.1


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
        address, bus = sync.private_bus(root)
        b = lab_mod.Device("b", root, lab, lab.hb, {}, {"DBUS_SESSION_BUS_ADDRESS": address,
                                                        "AT_SPI_BUS_ADDRESS": sync.a11y_address()})
        outbox = os.path.join(root, "b-outbox")
        os.makedirs(outbox)
        big = os.path.join(outbox, "big.bin")
        with open(big, "wb") as f:
            for _ in range(SIZE // (1 << 20)):
                f.write(os.urandom(1 << 20))
            f.write(os.urandom(SIZE % (1 << 20)))
        want = lab_mod.sha256(big)
        saved_env = os.environ.get("XDG_DATA_HOME")
        os.environ["XDG_DATA_HOME"] = b.env["XDG_DATA_HOME"]
        imp.recently_used(big)
        if saved_env is None:
            del os.environ["XDG_DATA_HOME"]
        else:
            os.environ["XDG_DATA_HOME"] = saved_env

        a.open_page()
        a.click("ft-receive-toggle")
        share = sh.wait_for("A's share address", lambda: [
            t for t in a.labels() if t.startswith("hysteria2+realm://")], timeout=90)[0]
        sh.wait_for("A waiting", lambda: "Waiting for sender…" in a.labels(), timeout=90)

        # The send pane filled in; the clock starts at the press of "Send".
        b.open_page()
        b.click("ft-pane-send")
        sh.wait_for("B's send pane", lambda: b.shows("ft-realm-address"))
        b.set_text(b.frame, "ft-realm-address", share)
        b.click("ft-add-file")
        imp.choose_file(imp.dialog("File"), os.path.basename(big))
        sh.wait_for("B's chosen file", lambda: big in b.labels())
        stall_a = stall_b = 0.0
        data_start = None
        cpu_a, cpu_b = server_lab.tree_cpu(a.pid), server_lab.tree_cpu(b.pid)
        start = time.monotonic()
        b.click("ft-send")
        deadline = start + 300
        done = None
        n = 0
        while time.monotonic() < deadline:
            t = time.monotonic()
            stall_a = max(stall_a, answer_time(a))
            stall_b = max(stall_b, answer_time(b))
            n += 1
            if n % 3 == 0:  # the label walk is many calls: every 0.3 s
                shown = a.labels()
                now = time.monotonic()
                if data_start is None and "Transferring…" in shown:
                    data_start = now
                if "Completed" in shown:
                    done = now
                    break
                if "Failed" in shown:
                    break
            time.sleep(max(0.0, SAMPLE - (time.monotonic() - t)))
        cpu_a, cpu_b = server_lab.tree_cpu(a.pid) - cpu_a, server_lab.tree_cpu(b.pid) - cpu_b
        target = os.path.join(save, "big.bin")
        whole = done is not None and os.path.isfile(target) and lab_mod.sha256(target) == want
        sc.check(whole, "the 100 MB file arrived whole in A's save folder")
        if not whole:
            print("      A shows %s\n      B shows %s" % (a.labels(), b.labels()), flush=True)
        a.stop()
        b.stop()
        iperf_after = iperf(lab, outside, inside)
        print("      iperf3 B -> A again after the desktops: %.1f MB/s" % iperf_after, flush=True)
        if not whole:
            return
        best = max(iperf_before, iperf_after)
        total = mb_per_s(SIZE, done - start)
        data = mb_per_s(SIZE, done - data_start) if data_start is not None else 0.0
        print("figure file transfer B -> A: %.1f MB/s from \"Send\" (%.1f s), %.1f MB/s in its "
              "data phase; iperf3 %.1f / %.1f MB/s (before / after); ratio %.2f from \"Send\", "
              "%.2f data phase (target 0.5)"
              % (total, done - start, data, iperf_before, iperf_after, total / best,
                 data / best if best else 0.0), flush=True)
        print("figure longest main-loop answer during the transfer: A %.0f ms, B %.0f ms "
              "(%d samples every %.1f s)" % (stall_a * 1000, stall_b * 1000, n, SAMPLE),
              flush=True)
        print("figure processor time from \"Send\" to \"Completed\": A (receiver) %.1f s, "
              "B (sender) %.1f s, each with its child processes, in %.1f s" % (cpu_a, cpu_b, done - start), flush=True)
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
