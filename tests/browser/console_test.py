#!/usr/bin/python3
"""The web console in a real browser.

Starts build/ordalis-ofd-sim and build/ordalis in a temporary folder, then drives headless
Chromium through chromium-driver the way the people at a shop would: the administrator
registers a register and creates a cashier, the cashier sells and deposits cash, the
administrator takes the X and Z reports and finds the sale in the journal. The steps build
on each other and run in order; the first failure stops the rest. A screenshot of every
screen is written to the --screens folder.

Runs only inside a private network namespace (scripts/test.sh); elsewhere it exits 77,
which ctest counts as skipped.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SERVICE_PORT = 18097
OFD_PORT = 17797
TEST_OFD_UID = "4C49A0CB1DD4413387F6E6199CBB1B2A"
ADMIN_PIN = "8462"
CASHIER_PIN = "2580"
# The message file of the browser's language (the browser runs with --lang=ru).
RU_MESSAGES = "5;Неверный код доступа\n"
WAIT = 20  # seconds for anything the page does

ARGS = None


def in_private_network():
    with open("/proc/self/net/dev") as f:
        names = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    return names == ["lo"]


def wait_for_port(port, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def request(method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=WAIT)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
    finally:
        conn.close()


class Console(unittest.TestCase):
    """One shop's day through the console, in order."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordalis-browser.")
        cls.processes = []
        cls.start_ofd()
        cls.start_service()
        cls.driver = cls.start_browser()
        cls.shot_number = 0
        cls.fiscal_id = None

    @classmethod
    def tearDownClass(cls):
        driver = getattr(cls, "driver", None)
        if driver:
            driver.quit()
        for p in reversed(cls.processes):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def start_ofd(cls):
        with open(os.path.join(cls.dir, "ofd.txt"), "w") as out:
            cls.processes.append(subprocess.Popen(
                [ARGS.ofd_sim, "--host", "127.0.0.1", "--port", str(OFD_PORT)],
                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))
        if not wait_for_port(OFD_PORT, 10):
            raise RuntimeError("the local OFD did not start")

    @classmethod
    def start_service(cls):
        settings = {
            "http_port": SERVICE_PORT, "log_level_to_file": 2, "log_level_to_screen": 1,
            "log_level_to_graylog": 0, "db_driver": "SQLite", "db_host": "127.0.0.1",
            "db_name_ordalis": "ORDLS",
            "ofd_test": {"host": "127.0.0.1", "port": OFD_PORT,
                         "consumer_address": "http://127.0.0.1"},
        }
        with open(os.path.join(cls.dir, "Ordalis.conf"), "w") as f:
            json.dump(settings, f)
        with open(os.path.join(cls.dir, "ru.csv"), "w", encoding="utf-8") as f:
            f.write(RU_MESSAGES)
        # The data folder lies beside the executable, so the service runs from a copy.
        binary = os.path.join(cls.dir, "ordalis")
        shutil.copy(ARGS.ordalis, binary)
        with open(os.path.join(cls.dir, "console.txt"), "w") as out:
            cls.processes.append(subprocess.Popen(
                [binary], cwd=cls.dir, stdout=out, stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL))  # at its end it waits for a line of input
        if not wait_for_port(SERVICE_PORT, 20):
            raise RuntimeError("the service did not start: "
                               + open(os.path.join(cls.dir, "console.txt")).read())

    @classmethod
    def start_browser(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--no-first-run", "--no-default-browser-check",
                    "--disable-dev-shm-usage", "--window-size=1280,1000", "--lang=ru",
                    "--user-data-dir=" + os.path.join(cls.dir, "profile")):
            options.add_argument(arg)
        options.add_experimental_option("prefs", {"intl.accept_languages": "ru"})
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = Service(executable_path="/usr/bin/chromedriver",
                          log_path=os.path.join(cls.dir, "chromedriver.txt"))
        driver = webdriver.Chrome(service=service, options=options)
        driver.set_page_load_timeout(WAIT)
        driver.set_script_timeout(WAIT)
        return driver

    # ---- page helpers

    def url(self, fragment=""):
        return f"http://127.0.0.1:{SERVICE_PORT}/console/{fragment}"

    def wait(self, condition, message, seconds=WAIT):
        """condition() once it is true; a screen drawn again meanwhile only means retrying."""
        from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
        from selenium.webdriver.support.ui import WebDriverWait
        return WebDriverWait(self.driver, seconds, poll_frequency=0.05,
                             ignored_exceptions=(NoSuchElementException,
                                                 StaleElementReferenceException)).until(
            lambda d: condition(), message)

    def text(self, css):
        return self.wait(lambda: self.find(css).text, f"no text in {css}")

    def find(self, css):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def all(self, css):
        from selenium.webdriver.common.by import By
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def shown(self, css):
        """The first displayed element matching css, once there is one."""
        def found():
            for el in self.all(css):
                if el.is_displayed():
                    return el
            return None
        return self.wait(found, f"nothing shown for {css}")

    def type_into(self, css, text):
        el = self.shown(css)
        el.clear()
        el.send_keys(text)
        return el

    def choose(self, css, value):
        from selenium.webdriver.support.ui import Select
        Select(self.shown(css)).select_by_value(value)

    def screen_text(self):
        return self.find("main").text

    def shot(self, name):
        os.makedirs(ARGS.screens, exist_ok=True)
        type(self).shot_number += 1
        # The whole page: the window grows to the page's height for the picture.
        size = self.driver.get_window_size()
        height = self.driver.execute_script("return document.documentElement.scrollHeight")
        self.driver.set_window_size(size["width"], max(size["height"], height + 140))
        try:
            self.driver.save_screenshot(
                os.path.join(ARGS.screens, f"{self.shot_number:02d}-{name}.png"))
        finally:
            self.driver.set_window_size(size["width"], size["height"])

    def picture_loaded(self, css):
        self.wait(lambda: self.driver.execute_script(
            "const i = document.querySelector(arguments[0]);"
            "return !!i && i.complete && i.naturalWidth > 0;", css), f"no picture in {css}")

    def nav_titles(self):
        return [a.text for a in self.all("#nav a")]

    def sign_in(self, pin):
        self.driver.get(self.url())
        from selenium.webdriver.common.keys import Keys
        self.type_into("#pin", pin).send_keys(Keys.ENTER)  # by keyboard

    def sign_out(self):
        self.shown("#sign-out").click()
        self.shown("#pin")

    def open_screen(self, title):
        for a in self.all("#nav a"):
            if a.text == title:
                a.click()
                self.wait(lambda: self.find("main h1").text == title, f"screen {title}")
                return
        self.fail(f"no link to {title} in {self.nav_titles()}")

    # ---- the day, in order

    def test_01_files_are_served_with_their_types_and_policy(self):
        root = ARGS.console
        served = 0
        for folder, _, files in os.walk(root):
            for name in files:
                rel = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                with self.subTest(file=rel):
                    status, headers, body = request("GET", "/console/" + rel)
                    self.assertEqual(status, 200)
                    with open(os.path.join(folder, name), "rb") as f:
                        self.assertEqual(body, f.read())
                    kind = {".js": "text/javascript", ".css": "text/css", ".html": "text/html",
                            ".svg": "image/svg+xml"}[os.path.splitext(name)[1]]
                    self.assertTrue(headers["content-type"].startswith(kind), headers)
                    policy = headers["content-security-policy"]
                    self.assertIn("script-src 'self'", policy)
                    self.assertIn("style-src 'self'", policy)
                    self.assertNotIn("unsafe", policy)
                    self.assertEqual(headers["x-content-type-options"], "nosniff")
                    status, _, body = request("GET", "/console/" + rel,
                                           headers={"If-None-Match": headers["etag"]})
                    self.assertEqual((status, body), (304, b""))
                    served += 1
        self.assertGreater(served, 0)

        status, headers, body = request("GET", "/console/")
        with open(os.path.join(root, "index.html"), "rb") as f:
            self.assertEqual((status, body), (200, f.read()))

        # (method, path, status, the API's result code or None for a plain answer)
        cases = [
            ("GET", "/console", 301, None),
            ("GET", "/console/no-such.js", 404, None),
            ("POST", "/console/", 404, 3),
            ("POST", "/console/index.html", 404, 3),
            ("PUT", "/console/", 400, 1),
            ("GET", "/consoles", 404, 3),
            ("GET", "/NoSuchMethod", 404, 3),
        ]
        for method, path, want_status, want_code in cases:
            with self.subTest(method=method, path=path):
                status, headers, body = request(method, path, body=b"{}" if method != "GET" else None)
                self.assertEqual(status, want_status, body)
                if want_code is None:
                    self.assertNotIn("application/json", headers.get("content-type", ""))
                else:
                    self.assertEqual(json.loads(body)["response_code"], want_code)
                if status == 301:
                    self.assertEqual(headers["location"], "/console/")

    def test_02_a_wrong_access_code_shows_the_codes_message(self):
        self.sign_in("0000")
        self.shown(".signin .result.error")
        error = self.text(".signin .result.error")
        self.assertIn("[5]", error)
        self.assertIn("Неверный код доступа", error)
        self.assertTrue(self.find("#bar").get_attribute("hidden") is not None)
        self.shot("sign-in-refused")

    def test_03_the_administrator_registers_a_register(self):
        self.sign_in(ADMIN_PIN)
        self.wait(lambda: self.find("main h1").text == "Registers", "registers screen")
        self.assertEqual(self.nav_titles(),
                         ["Registers", "Operators", "Sale", "Cash", "Reports", "Journal"])
        self.shown("#register-new").click()
        self.type_into("#kkm-ofd-id", "7")
        self.choose("#kkm-ofd-uid", TEST_OFD_UID)
        self.type_into("#kkm-name", "Till 1")
        self.shot("register-form")
        self.find("#register-form button[type=submit]").click()
        self.shown('tr[data-ofd-id="7"]')
        row = self.text('tr[data-ofd-id="7"]')
        self.assertIn("Till 1", row)
        self.assertIn("Working", row)
        self.assertIn("empty", row)  # nothing waits in the offline queue
        self.assertIn("saved", self.screen_text())
        self.wait(lambda: "Till 1" in self.find("#register-select").text, "register choice")
        self.shot("registers")

    def test_04_the_administrator_creates_a_cashier(self):
        self.open_screen("Operators")
        self.shown("#operator-new").click()
        self.type_into("#operator-name-input", "Aigerim")
        self.type_into("#operator-pin", CASHIER_PIN)
        self.choose("#operator-role", "3")
        self.shown("#operator-bindings input[type=checkbox]").click()
        self.find("#operator-form button[type=submit]").click()
        self.wait(lambda: any("Aigerim" in r.text for r in self.all("tr[data-operator-id]")),
                  "the cashier in the list")
        row = [r for r in self.all("tr[data-operator-id]") if "Aigerim" in r.text][0]
        self.assertIn("Cashier", row.text)
        self.assertIn("Till 1", row.text)
        self.shot("operators")

    def test_05_the_cashier_sells_and_sees_the_fiscal_sign_and_receipt(self):
        self.sign_out()
        self.sign_in(CASHIER_PIN)
        self.wait(lambda: self.find("main h1").text == "Sale", "sale screen")
        self.assertEqual(self.nav_titles(), ["Registers", "Sale", "Cash", "Journal"])
        # The operator screens stay closed to a cashier who types their address.
        self.driver.get(self.url("#/operators"))
        self.wait(lambda: self.find("main h1").text == "Sale", "back on the sale screen")
        self.assertNotIn("Aigerim", self.screen_text())

        self.type_into(".line-name", "Bread")
        self.type_into(".line-qty", "2")
        self.type_into(".line-price", "1750")
        self.type_into("#sale-cash", "5000")
        digits = lambda css: re.sub(r"\D", "", self.find(css).text)
        self.assertEqual(digits("#sale-total"), "350000")
        self.assertEqual(digits("#sale-change"), "150000")
        self.shown("#sale-submit").click()
        self.wait(lambda: self.all("#fiscal-id") and self.find("#fiscal-id").text not in ("", "—"),
                  "the fiscal sign")
        type(self).fiscal_id = self.find("#fiscal-id").text
        self.picture_loaded("#receipt-picture img")
        self.shot("sale")

        # A reload keeps the signed-in tab, the last receipt and a line being typed.
        self.shown("#sale-add-line").click()
        self.type_into('[data-line="1"] .line-name', "Milk")
        self.driver.refresh()
        self.wait(lambda: self.all("#fiscal-id") and self.find("#fiscal-id").text == self.fiscal_id,
                  "the receipt after a reload")
        self.assertEqual(self.shown('[data-line="1"] .line-name').get_attribute("value"), "Milk")

    def test_06_the_cashier_deposits_cash(self):
        self.open_screen("Cash")
        self.choose("#cash-operation", "0")
        self.type_into("#cash-sum", "1000")
        self.shown("#cash-submit").click()
        self.shown("#cash-result")
        self.assertIn("Deposit", self.text("#cash-result"))
        self.shot("cash")

    def test_07_the_administrator_takes_x_section_and_z_reports(self):
        self.sign_out()
        self.sign_in(ADMIN_PIN)
        self.wait(lambda: self.find("main h1").text == "Registers", "registers screen")
        self.open_screen("Reports")
        self.shown("#report-1").click()
        self.wait(lambda: self.all("#report-result") and "X report" in self.find("#report-result").text,
                  "the X report")
        self.picture_loaded("#report-picture img")
        self.shot("x-report")
        self.shown("#report-2").click()
        self.wait(lambda: "Section report" in self.text("#report-result"), "the section report")
        self.picture_loaded("#report-picture img")
        self.shot("section-report")
        self.shown("#report-0").click()
        self.shown("dialog[open] button.danger").click()  # closing the shift is confirmed
        self.wait(lambda: "Z report" in self.find("#report-result").text, "the Z report")
        self.picture_loaded("#report-picture img")
        self.shot("z-report")

    def test_08_the_sale_is_found_in_the_journal_with_its_picture(self):
        self.assertTrue(self.fiscal_id)
        self.open_screen("Journal")
        self.shown("#journal-list table")
        self.type_into("#journal-fiscal-id", self.fiscal_id)
        self.shown("#journal-search").click()
        self.wait(lambda: any(self.fiscal_id in r.text and "Sale" in r.text
                              for r in self.all("tr[data-entry]")), "the sale in the journal")
        sale = [r for r in self.all("tr[data-entry]") if self.fiscal_id in r.text][0]
        self.assertEqual(len([r for r in self.all("tr[data-entry]") if "Receipt" in r.text]), 1)
        sale.find_element("css selector", "button").click()
        self.picture_loaded("#journal-entry-detail .document-picture img")
        self.shown("#journal-entry-detail details")  # the whole message arrived
        self.shot("journal")

    def test_09_a_narrow_screen_shows_rows_as_cards(self):
        self.driver.set_window_size(480, 900)
        try:
            self.open_screen("Registers")
            row = self.shown('tr[data-ofd-id="7"]')
            self.assertFalse(self.find("table.list thead").is_displayed())
            self.assertEqual(row.value_of_css_property("display"), "block")
            self.shot("registers-narrow")
            self.open_screen("Sale")
            self.shot("sale-narrow")
        finally:
            self.driver.set_window_size(1280, 1000)

    def service_log(self):
        text = ""
        for folder, _, files in os.walk(os.path.join(self.dir, "Nembra", "LOGS")):
            for name in files:
                if name.endswith("_Ordalis.log"):
                    with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                        text += f.read()
        return text

    def button(self, text):
        return self.wait(lambda: next((b for b in self.all("button")
                                       if b.is_displayed() and b.text == text), None),
                         f"no button {text}")

    def sell(self, name, price):
        """One line of `name` at `price`, paid in exact cash."""
        while len(self.all("[data-line]")) > 1:
            self.find('[data-line="1"] button[aria-label^="Remove"]').click()
        self.type_into(".line-name", name)
        self.type_into(".line-qty", "1")
        self.type_into(".line-price", price)
        self.button("Exact cash").click()
        self.shown("#sale-submit").click()

    def sale_draft(self):
        return self.driver.execute_script(
            "return JSON.parse(sessionStorage.getItem('ordalis.draft.sale'));")

    def test_10_a_sale_whose_answer_was_lost_is_sent_again_with_the_same_key(self):
        self.open_screen("Sale")
        self.driver.set_network_conditions(offline=True, latency=0, download_throughput=-1,
                                           upload_throughput=-1)
        try:
            self.sell("Tea", "400")
            self.wait(lambda: "may have been made" in self.text("#sale-result"), "the warning")
        finally:
            self.driver.delete_network_conditions()
        key = self.sale_draft()["pendingKey"]
        self.assertRegex(key, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.shot("sale-answer-lost")
        self.shown("#sale-submit").click()
        self.wait(lambda: self.text("#fiscal-id") not in ("", "—", self.fiscal_id), "the retried sale")
        self.assertIsNone(self.sale_draft()["pendingKey"])  # the next sale takes a new key
        self.assertEqual(self.service_log().count("Idempotency-Key: " + key), 1)

    def test_11_a_changed_register_keeps_its_cashier(self):
        self.open_screen("Registers")
        self.shown('button[aria-label="Change register 7"]').click()
        self.assertEqual(self.shown("#kkm-ofd-id").get_attribute("readonly"), "true")
        self.type_into("#kkm-name", "Front till")
        self.find("#register-form button[type=submit]").click()
        self.wait(lambda: "Front till" in self.text('tr[data-ofd-id="7"]'), "the new name")
        status, _, body = request("POST", "/GetKKMList",
                                  json.dumps({"pin": CASHIER_PIN}).encode())
        self.assertEqual(status, 200)
        rows = json.loads(body)["response_data"]
        self.assertEqual([(r["ofd_id"], r["local_name"]) for r in rows], [(7, "Front till")])

    def test_12_an_unreachable_ofd_shows_in_the_offline_queue(self):
        ofd = self.processes[0]
        ofd.terminate()
        ofd.wait(10)
        self.open_screen("Sale")
        self.sell("Coffee", "900")
        self.wait(lambda: "Made offline" in self.text("#receipt"), "an offline receipt")
        self.open_screen("Registers")
        self.wait(lambda: "Offline" in self.text('tr[data-ofd-id="7"]'), "the register offline")
        row = self.text('tr[data-ofd-id="7"]')
        self.assertIn("waiting", row)
        # The limit is 72 hours after the first receipt that did not reach the OFD.
        self.assertRegex(row, r"(2 d 23 h|3 d 0 h) left before receipts are refused")
        self.shot("registers-offline")

    def test_13_the_offline_queue_reads_the_services_own_figures_first(self):
        # (row of GetKKMList, count, oldest, limit) — dates as the API writes them.
        cases = [
            ({"is_offline": False, "offline_start_date": "1899-12-30T00:00:00.000"}, 0, None, None),
            ({"is_offline": True, "offline_start_date": "2024-11-22T09:05:03.042"},
             None, "2024-11-22T09:05:03.042", "2024-11-25T09:05:03.042"),
            ({"is_offline": True, "offline_start_date": "2024-11-22T09:05:03.042",
              "offline_queue": {"count": 3, "oldest": "2024-11-21T10:00:00.000",
                                "limit": "2024-11-24T10:00:00.000", "last_refusal": None}},
             3, "2024-11-21T10:00:00.000", "2024-11-24T10:00:00.000"),
            ({"is_offline": False, "offline_queue": {"count": 0, "oldest": None, "limit": None,
                                                     "last_refusal": None}}, 0, None, None),
        ]
        got = self.driver.execute_async_script("""
            const [rows, done] = arguments;
            import('/console/js/format.js').then((f) => done(rows.map((r) => {
              const q = f.offlineQueue(r);
              return [q.count, q.oldest && f.apiDate(q.oldest), q.limit && f.apiDate(q.limit)];
            })), (e) => done(String(e)));""", [c[0] for c in cases])
        self.assertEqual(got, [[c[1], c[2], c[3]] for c in cases])

    def test_99_the_page_kept_to_its_policy_and_access_codes_stayed_out_of_addresses(self):
        problems = [e["message"] for e in self.driver.get_log("browser")
                    if "Content Security Policy" in e["message"] or "Uncaught" in e["message"]]
        self.assertEqual(problems, [])
        text = self.service_log()
        self.assertIn("/TradeOperation, RemoteIP", text)  # the sale reached the API log
        # The console calls the API only with POST bodies; the GETs are this test's own.
        gets = set(re.findall(r"\] \[GET\] http://[^/]*/(.*?), RemoteIP", text))
        self.assertLessEqual(gets, {"consoles", "NoSuchMethod"})


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--ordalis", required=True)
    parser.add_argument("--ofd-sim", required=True)
    parser.add_argument("--console", required=True)
    parser.add_argument("--screens", required=True)
    ARGS, rest = parser.parse_known_args()
    if not in_private_network():
        print("skipped: needs a private network namespace (run under scripts/test.sh)")
        return 77
    shutil.rmtree(ARGS.screens, ignore_errors=True)
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, failfast=True, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
