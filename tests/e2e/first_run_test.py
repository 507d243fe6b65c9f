#!/usr/bin/env python3
"""A newcomer's first run, as the README tells it.

scripts/run.sh starts the service and the local OFD; the shell blocks of the README's
"First sale" section then run as they stand, so the README cannot drift from the code. The
same run serves /metrics (checked with promtool where installed) and /openapi.json (checked
for the rules of OpenAPI 3.1 here, and with openapi-spec-validator where installed), against which every example request of the
README must be valid. Ctrl+C must end the service and the local OFD together.

    first_run_test.py SOURCE_DIR BUILD_DIR

Runs only inside a private network namespace with nothing but loopback (scripts/test.sh);
elsewhere it skips.
"""
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from test_net import in_private_network, port_open, wait_for  # noqa: E402

SOURCE_DIR = BUILD_DIR = ""
PORT, SIM_PORT = 8080, 7777


def readme_sections():
    """Heading text -> the list of ```sh blocks under it (up to the next heading of level 2)."""
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        text = f.read()
    sections = {}
    for part in re.split(r"^## ", text, flags=re.M)[1:]:
        title, _, body = part.partition("\n")
        sections[title.strip()] = re.findall(r"^```sh\n(.*?)^```", body, flags=re.M | re.S)
    return sections


def readme_requests():
    """Every curl of the README: (path, JSON body or None)."""
    requests = []
    for blocks in readme_sections().values():
        for block in blocks:
            words = shlex.split(block.replace("\\\n", " "), comments=True)
            for i, word in enumerate(words):
                if word != "curl":
                    continue
                url, body = None, None
                for j in range(i + 1, len(words)):
                    if words[j] == "curl":
                        break
                    if words[j].startswith("http://"):
                        url = words[j]
                    if words[j] == "-d":
                        body = json.loads(words[j + 1])
                if url:
                    requests.append((url.split("8080", 1)[1].split("?")[0], body))
    return requests


def json_values(text):
    decoder, values, pos = json.JSONDecoder(), [], 0
    while True:
        while pos < len(text) and text[pos].isspace():
            pos += 1
        if pos >= len(text):
            return values
        value, pos = decoder.raw_decode(text, pos)
        values.append(value)


HTTP_METHODS = {"get", "put", "post", "delete", "options", "head", "patch", "trace"}


def openapi_faults(doc):
    """What makes `doc` no OpenAPI 3.1 document: the rules a validator checks first (version,
    info, operations with answers, references that resolve, schemas that are JSON Schema
    2020-12). Debian has no openapi-spec-validator; where it is installed it runs as well."""
    faults = []
    if not re.fullmatch(r"3\.1\.\d+", str(doc.get("openapi", ""))):
        faults.append("openapi is not 3.1.x")
    info = doc.get("info", {})
    if not (isinstance(info.get("title"), str) and isinstance(info.get("version"), str)):
        faults.append("info needs title and version")

    def resolve(ref):
        node = doc
        for key in ref.lstrip("#/").split("/"):
            if not isinstance(node, dict) or key not in node:
                return None
            node = node[key]
        return node

    def walk(node, where):
        if isinstance(node, dict):
            ref = node.get("$ref")
            if isinstance(ref, str) and (not ref.startswith("#/") or resolve(ref) is None):
                faults.append(f"{where}: $ref {ref} does not resolve")
            for key, value in node.items():
                walk(value, f"{where}/{key}")
        elif isinstance(node, list):
            for i, value in enumerate(node):
                walk(value, f"{where}/{i}")

    walk(doc, "#")
    for path, item in doc.get("paths", {}).items():
        if not path.startswith("/"):
            faults.append(f"path {path} does not start with /")
        for method, operation in item.items():
            if method not in HTTP_METHODS:
                continue
            responses = operation.get("responses")
            if not responses or not all(re.fullmatch(r"[1-5]\d\d|[1-5]XX|default", code)
                                        for code in responses):
                faults.append(f"{method} {path}: responses missing or keyed wrongly")
    try:
        import jsonschema
    except ImportError:
        return faults
    for name, schema in doc.get("components", {}).get("schemas", {}).items():
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.SchemaError as e:
            faults.append(f"schema {name}: {e.message}")
    return faults


def unknown_keys(doc, schema, value, where="body"):
    """Keys of `value` that its schema does not name (keys are read without regard to case)."""
    while isinstance(schema, dict) and "$ref" in schema:
        node = doc
        for key in schema["$ref"].lstrip("#/").split("/"):
            node = node[key]
        schema = node
    found = []
    if isinstance(value, dict) and isinstance(schema, dict) and "properties" in schema:
        names = {k.lower(): k for k in schema["properties"]}
        for key, item in value.items():
            if key.lower() not in names:
                found.append(where + "." + key)
            else:
                found += unknown_keys(doc, schema["properties"][names[key.lower()]], item,
                                      where + "." + key)
    if isinstance(value, list) and isinstance(schema, dict) and "items" in schema:
        for item in value:
            found += unknown_keys(doc, schema["items"], item, where + "[]")
    return found


class FirstRun(unittest.TestCase):
    def setUp(self):
        if not in_private_network():
            self.skipTest("needs a private network namespace (run under scripts/test.sh)")
        for port in (PORT, SIM_PORT):
            self.assertFalse(port_open(port), "port %d is taken" % port)
        self.tmp = tempfile.mkdtemp(prefix="ordalis-first-run.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        sections = readme_sections()
        self.assertIn("First sale", sections)
        self.sale_blocks = sections["First sale"]
        self.assertTrue(self.sale_blocks)

        env = dict(os.environ, ORDALIS_BUILD_DIR=BUILD_DIR)
        self.console = open(os.path.join(self.tmp, "run.txt"), "w+")
        self.run = subprocess.Popen(
            ["bash", "scripts/run.sh", os.path.join(self.tmp, "work")], cwd=SOURCE_DIR, env=env,
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.addCleanup(self.stop_run, signal.SIGKILL)
        ready = wait_for(lambda: port_open(PORT) and port_open(SIM_PORT), 120)
        self.assertTrue(ready, self.console_text())

    def console_text(self):
        self.console.flush()
        with open(self.console.name) as f:
            return f.read()

    def stop_run(self, sig):
        if self.run.poll() is None:
            os.killpg(self.run.pid, sig)
            self.run.wait(30)

    def get(self, path):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (PORT, path), timeout=30) as r:
            return r.read().decode()

    def test_first_sale_metrics_and_api_description_then_ctrl_c(self):
        work = os.path.join(self.tmp, "cwd")
        os.mkdir(work)
        answers = []
        for block in self.sale_blocks:
            out = subprocess.run(["bash", "-e", "-c", block], cwd=work, capture_output=True,
                                 text=True, timeout=120)
            self.assertEqual(out.returncode, 0, block + out.stderr)
            answers += json_values(out.stdout)
        self.assertTrue(answers)
        for answer in answers:
            self.assertEqual(answer["response_code"], 0, answer)
        receipts = [a["response_data"] for a in answers
                    if isinstance(a["response_data"], dict) and "fiscal_id" in a["response_data"]]
        self.assertEqual(len(receipts), 1, answers)
        receipt = receipts[0]
        self.assertRegex(receipt["fiscal_id"], r"^\d+$")
        self.assertFalse(receipt["is_offline"])
        self.assertTrue(receipt["qr_code"].startswith("http"))

        png = os.path.join(work, "receipt.png")
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        if shutil.which("zbarimg"):
            qr = subprocess.run(["zbarimg", "-q", "--raw", png], capture_output=True, text=True)
            self.assertEqual(qr.stdout.strip(), receipt["qr_code"])

        metrics = self.get("/metrics")
        for line in ('ordalis_http_requests_total{operation="TradeOperation",code="0"} 1',
                     'ordalis_http_requests_total{operation="SaveKKM",code="0"} 1',
                     'ordalis_registers{state="online"} 1',
                     'ordalis_ofd_exchanges_total{outcome="offline"} 0'):
            self.assertIn("\n" + line + "\n", metrics)
        accepted = re.search(r'\nordalis_ofd_exchanges_total\{outcome="accepted"\} (\d+)\n', metrics)
        self.assertGreaterEqual(int(accepted.group(1)), 2, metrics)  # registration, sale
        if shutil.which("promtool"):
            check = subprocess.run(["promtool", "check", "metrics"], input=metrics,
                                   capture_output=True, text=True)
            self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))

        doc_text = self.get("/openapi.json")
        doc = json.loads(doc_text)
        if shutil.which("openapi-spec-validator"):
            path = os.path.join(self.tmp, "openapi.json")
            with open(path, "w") as f:
                f.write(doc_text)
            check = subprocess.run(["openapi-spec-validator", path], capture_output=True,
                                   text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(openapi_faults(doc), [])
        self.check_readme_requests(doc)

        # Ctrl+C in the terminal: the whole foreground group gets SIGINT.
        os.killpg(self.run.pid, signal.SIGINT)
        self.run.wait(30)
        self.assertFalse(port_open(PORT))
        self.assertFalse(port_open(SIM_PORT))
        self.assertIn("Ordalis service stoped.", self.console_text())

    def check_readme_requests(self, doc):
        try:
            import jsonschema
        except ImportError:
            jsonschema = None
        requests = readme_requests()
        self.assertGreaterEqual(len(requests), 5)
        for path, body in requests:
            with self.subTest(path=path, body=body):
                self.assertIn(path, doc["paths"])
                if body is None:
                    self.assertIn("get", doc["paths"][path])
                    continue
                schema = doc["paths"][path]["post"]["requestBody"]["content"][
                    "application/json"]["schema"]
                self.assertEqual(unknown_keys(doc, schema, body), [])
                if jsonschema:
                    root = dict(schema, components=doc["components"])
                    jsonschema.Draft202012Validator(root).validate(body)


if __name__ == "__main__":
    SOURCE_DIR, BUILD_DIR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
