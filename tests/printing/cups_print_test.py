#!/usr/bin/env python3
"""Printing through a real CUPS scheduler.

A cupsd of its own (configuration, spool, state and socket in a temporary folder, nothing on
the network) gets a queue for an 80 mm receipt printer whose device is a file. The service
runs against the local OFD with CUPS_SERVER pointing at that socket: GetPrinterList must
list the queue, and a sale with is_printable on a register whose printer is the queue must
produce a job whose output is a page of the queue's size carrying the receipt (its QR code
is read back from the printed page).

    cups_print_test.py SOURCE_DIR ORDALIS OFD_SIM

Needs root (cupsd), cupsd, lpadmin, pdfinfo, pdftoppm and zbarimg, and a private network
namespace with nothing but loopback (scripts/test.sh); skips otherwise.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from test_net import in_private_network, port_open, wait_for  # noqa: E402

SOURCE_DIR = ORDALIS = OFD_SIM = ""
HTTP_PORT, SIM_PORT = 18095, 17795
TOOLS = ("cupsd", "lpadmin", "pdfinfo", "pdftoppm", "zbarimg")


class CupsPrinting(unittest.TestCase):
    def setUp(self):
        if not in_private_network():
            self.skipTest("needs a private network namespace (run under scripts/test.sh)")
        if os.geteuid() != 0:
            self.skipTest("cupsd needs root")
        missing = [tool for tool in TOOLS if not shutil.which(tool)]
        if missing:
            self.skipTest("not installed: " + " ".join(missing))
        self.tmp = tempfile.mkdtemp(prefix="ordalis-cups.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.socket = os.path.join(self.tmp, "cups.sock")
        self.output = os.path.join(self.tmp, "out", "receipts.pdf")
        self.start_cupsd()
        self.start_services()

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def read(self, *parts):
        with open(self.path(*parts), errors="replace") as f:
            return f.read()

    def start(self, args, log, **kwargs):
        with open(log, "w") as out:
            process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, **kwargs)

        def stop():
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.addCleanup(stop)
        return process

    def start_cupsd(self):
        for folder in ("etc", "spool", "tmp", "cache", "state", "log", "out", "filter"):
            os.mkdir(self.path(folder))
        os.chmod(self.tmp, 0o755)  # the jobs run as lp
        for folder in ("tmp", "out"):
            os.chmod(self.path(folder), 0o1777)
        # Without a filter program cupsd would finish the job without writing the device.
        pdfcopy = self.path("filter", "pdfcopy")
        with open(pdfcopy, "w") as f:
            f.write('#!/bin/sh\n# job user title copies options [file]\n'
                    'if [ -n "$6" ]; then exec cat "$6"; else exec cat; fi\n')
        os.chmod(pdfcopy, 0o755)
        with open(os.path.join(SOURCE_DIR, "tests", "printing", "fixtures", "receipt80.ppd")) as f:
            ppd = f.read().replace("@PDFCOPY@", pdfcopy)
        with open(self.path("receipt80.ppd"), "w") as f:
            f.write(ppd)
        with open(self.path("etc", "cups-files.conf"), "w") as f:
            f.write("".join("%s %s\n" % item for item in (
                ("ServerRoot", self.path("etc")), ("RequestRoot", self.path("spool")),
                ("TempDir", self.path("tmp")), ("CacheDir", self.path("cache")),
                ("StateDir", self.path("state")), ("Printcap", self.path("printcap")),
                ("AccessLog", self.path("log", "access_log")),
                ("ErrorLog", self.path("log", "error_log")),
                ("PageLog", self.path("log", "page_log")),
                ("FileDevice", "Yes"), ("User", "lp"), ("Group", "lp"),
                ("SystemGroup", "root"))))
        with open(self.path("etc", "cupsd.conf"), "w") as f:
            f.write("Listen %s\nLogLevel info\nBrowsing No\nDefaultAuthType None\n"
                    "WebInterface No\n<Location />\n  Order allow,deny\n  Allow all\n"
                    "</Location>\n<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                    "    Allow all\n  </Limit>\n</Policy>\n" % self.socket)
        self.start(["cupsd", "-f", "-c", self.path("etc", "cupsd.conf"),
                    "-s", self.path("etc", "cups-files.conf")], self.path("cupsd.txt"))
        self.assertTrue(wait_for(lambda: os.path.exists(self.socket), 20),
                        self.read("cupsd.txt"))
        env = dict(os.environ, CUPS_SERVER=self.socket)
        add = subprocess.run(
            ["lpadmin", "-p", "receipts", "-E", "-v", "file://" + self.output, "-P",
             self.path("receipt80.ppd")],
            env=env, capture_output=True, text=True)
        self.assertEqual(add.returncode, 0, add.stderr)

    def start_services(self):
        self.start([OFD_SIM, "--host", "127.0.0.1", "--port", str(SIM_PORT)], self.path("sim.txt"))
        work = self.path("service")
        os.mkdir(work)
        shutil.copy(ORDALIS, os.path.join(work, "ordalis"))
        with open(os.path.join(work, "Ordalis.conf"), "w") as f:
            json.dump({"http_port": HTTP_PORT, "db_driver": "SQLite", "log_level_to_file": 2,
                       "ofd_test": {"host": "127.0.0.1", "port": SIM_PORT,
                                    "consumer_address": "http://127.0.0.1"}}, f)
        self.start(["./ordalis"], self.path("service.txt"), cwd=work,
                   env=dict(os.environ, CUPS_SERVER=self.socket))
        self.assertTrue(wait_for(lambda: port_open(HTTP_PORT) and port_open(SIM_PORT), 30),
                        self.read("service.txt"))

    def call(self, operation, body):
        request = urllib.request.Request("http://127.0.0.1:%d/%s" % (HTTP_PORT, operation),
                                         data=json.dumps(body).encode(), method="POST")
        with urllib.request.urlopen(request, timeout=60) as answer:
            envelope = json.loads(answer.read())
        self.assertEqual(envelope["response_code"], 0, envelope)
        return envelope["response_data"]

    def service_log(self):
        text = ""
        logs = self.path("service", "Nembra", "LOGS")
        for day in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
            for name in sorted(os.listdir(os.path.join(logs, day))):
                with open(os.path.join(logs, day, name), errors="replace") as f:
                    text += f.read()
        return text

    def printed_qr(self):
        """The QR text on the page last written to the queue's device, or None."""
        if not os.path.exists(self.output) or os.path.getsize(self.output) == 0:
            return None
        page = self.path("page")
        if subprocess.run(["pdftoppm", "-r", "600", "-png", "-singlefile", self.output, page],
                          capture_output=True).returncode != 0:
            return None  # still being written
        qr = subprocess.run(["zbarimg", "-q", "--raw", page + ".png"], capture_output=True,
                            text=True)
        return qr.stdout.strip() or None

    def test_a_sale_prints_its_receipt_on_the_queue(self):
        printers = self.call("GetPrinterList", {"pin": "8462"})
        self.assertIn({"name": "receipts", "type": 2},
                      [{"name": p["name"], "type": p["type"]} for p in printers])

        self.call("SaveKKM", {"pin": "8462", "ofd_id": 7, "local_name": "Till 1",
                              "ofd_uid": "4C49A0CB1DD4413387F6E6199CBB1B2A",
                              "printer": {"id": 0, "name": "receipts", "type": 2}})
        receipt = self.call("TradeOperation", {
            "pin": "8462", "kkm_ofd_id": 7, "operation": 2, "is_printable": True,
            "items": [{"type": 1, "commodity": {
                "name": "Bread", "section_code": "1", "measure_unit_code": "796",
                "quantity": 2, "price": 1750, "sum": 3500}}],
            "payments": [{"type": 0, "sum": 5000}], "amounts": {"total": 3500}})
        # Printing runs after the answer: wait for the receipt's page to reach the device.
        printed = wait_for(lambda: self.printed_qr() == receipt["qr_code"], 60)
        self.assertTrue(printed, "no receipt printed; last page: %r\n%s\n%s" % (
            self.printed_qr(), self.read("log", "error_log")[-3000:],
            self.service_log()[-3000:]))

        info = subprocess.run(["pdfinfo", self.output], capture_output=True, text=True).stdout
        size = re.search(r"Page size:\s+([\d.]+) x ([\d.]+) pts", info)
        self.assertIsNotNone(size, info)
        # The queue's default page, 80 x 200 mm.
        self.assertAlmostEqual(float(size.group(1)), 226.77, delta=0.5)
        self.assertAlmostEqual(float(size.group(2)), 566.93, delta=0.5)
        self.assertRegex(info, r"Pages:\s+1\n")
        jobs = subprocess.run(["lpstat", "-W", "completed", "-o", "receipts"],
                              env=dict(os.environ, CUPS_SERVER=self.socket),
                              capture_output=True, text=True).stdout
        self.assertRegex(jobs, r"receipts-\d+")


if __name__ == "__main__":
    SOURCE_DIR, ORDALIS, OFD_SIM = (os.path.abspath(p) for p in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
