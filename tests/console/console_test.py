"""The browser console in a real browser: headless Chromium, driven by
Selenium, against the server binary and a database of the test's own on the
test MariaDB. One walk through the console as an operator would do it (most
of it from the keyboard), and one table of hostile field values that must
show as text. A screenshot of each page goes to screenshots/ in the working
directory (or TARVIX_CONSOLE_SCREENSHOTS).

Settings: TARVIX_BINARY (the server), TARVIX_TEST_DB_HOST/_PORT/_USER/
_PASSWORD (the test MariaDB; without TARVIX_TEST_DB_HOST the test is skipped),
TARVIX_CHROMIUM and TARVIX_CHROMEDRIVER (default: chromium and chromedriver
on PATH).
"""

import csv
import io

import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

SKIP = 77  # the test's SKIP_RETURN_CODE in CTest

REPO = pathlib.Path(__file__).resolve().parents[2]
USER, PASSWORD = "operator", "console-test-pw"
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'")
WAIT = 10  # seconds: a generous bound for the browser to show an answer
# The status names of the server's setting as written, and as the console
# shows them: blanks around a name dropped, markup kept as text.
STATUS_SETTING = "Active, In repair ,Retired,Lost <i>&amp;</i>"
STATUSES = ["Active", "In repair", "Retired", "Lost <i>&amp;</i>"]


def env(name, default=None):
    value = os.environ.get(name)
    return value if value else default


# ---- The database and the server


class Database:
    """A database of this test's own on the test MariaDB, with the schema."""

    def __init__(self):
        self.name = f"tarvixiot_console_{os.getpid()}"
        self.host = env("TARVIX_TEST_DB_HOST")
        self.port = env("TARVIX_TEST_DB_PORT", "3306")
        self.user = env("TARVIX_TEST_DB_USER", "root")
        self.password = env("TARVIX_TEST_DB_PASSWORD", "")
        self.sql(f"DROP DATABASE IF EXISTS {self.name}; CREATE DATABASE {self.name}")
        with open(REPO / "db" / "schema.sql", "rb") as schema:
            self.sql(None, database=self.name, stdin=schema)

    def sql(self, statements, database=None, stdin=None):
        command = ["mariadb", f"--host={self.host}", f"--port={self.port}", f"--user={self.user}",
                   "--protocol=TCP", "--batch"]
        if self.password:
            command.append(f"--password={self.password}")
        if database:
            command.append(database)
        if statements:
            command += ["-e", statements]
        subprocess.run(command, stdin=stdin, check=True, timeout=30)

    def drop(self):
        self.sql(f"DROP DATABASE IF EXISTS {self.name}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The server binary on a free port, without MQTT, in a folder of its own."""

    def __init__(self, database):
        self.folder = tempfile.mkdtemp(prefix="console-server-")
        with open(os.path.join(self.folder, "config.toml"), "w") as config:
            config.write('[mqtt]\nbroker = ""\n')
        self.log = open(os.path.join(self.folder, "server.log"), "w+b")
        for _ in range(3):  # a port found free may be taken before the server binds it
            self.port = free_port()
            server_env = {
                "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "SERVER_PORT": str(self.port),
                "JWT_SECRET": "console-test-key",
                "ADMIN_USERNAME": USER,
                "ADMIN_PASSWORD": PASSWORD,
                "DB_HOST": database.host,
                "DB_PORT": database.port,
                "DB_USER": database.user,
                "DB_PASSWORD": database.password,
                "DB_NAME": database.name,
                "CONSOLE_STATUS_NAMES": STATUS_SETTING,
            }
            self.process = subprocess.Popen([env("TARVIX_BINARY")], cwd=self.folder, env=server_env,
                                            stdout=self.log, stderr=subprocess.STDOUT)
            if self.wait_listening():
                return
            self.stop()
        raise RuntimeError(f"the server did not start:\n{self.output()}")

    def wait_listening(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                if self.fetch("GET", "/health")[0] == 200:
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def url(self, target):
        return f"http://127.0.0.1:{self.port}{target}"

    def fetch(self, method, target, body=None, token=None):
        """(status, headers, body) of one request; redirects are not followed."""
        request = urllib.request.Request(self.url(target), method=method,
                                         data=None if body is None else json.dumps(body).encode())
        if token:
            request.add_header("Authorization", f"Bearer {token}")
        opener = urllib.request.build_opener(NoRedirect)
        try:
            with opener.open(request, timeout=10) as response:
                return response.status, response.headers, response.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read().decode()

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


# ---- The browser


def start_browser(user_data_dir, downloads):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    chromium = env("TARVIX_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver = env("TARVIX_CHROMEDRIVER") or shutil.which("chromedriver")
    if not chromium or not driver:
        raise RuntimeError("chromium or chromedriver not found (scripts/install.sh installs them)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={user_data_dir}", "--window-size=1200,800"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses its sandbox to root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    browser = webdriver.Chrome(service=Service(executable_path=driver), options=options)
    browser.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    return browser


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.database = Database()
        cls.addClassCleanup(cls.database.drop)
        cls.server = Server(cls.database)
        cls.addClassCleanup(cls.server.stop)
        profile = tempfile.mkdtemp(prefix="console-chromium-")
        cls.addClassCleanup(shutil.rmtree, profile, True)
        cls.downloads = tempfile.mkdtemp(prefix="console-downloads-")
        cls.addClassCleanup(shutil.rmtree, cls.downloads, True)
        cls.browser = start_browser(profile, cls.downloads)
        cls.addClassCleanup(cls.browser.quit)
        cls.shots = pathlib.Path(env("TARVIX_CONSOLE_SCREENSHOTS", "screenshots"))
        cls.shots.mkdir(parents=True, exist_ok=True)
        status, _, body = cls.server.fetch("POST", "/login", {"username": USER, "password": PASSWORD})
        assert status == 200, body
        cls.token = json.loads(body)["token"]

    def tearDown(self):
        # Script errors and refusals by the Content-Security-Policy are
        # failures; the answers of 400 and 401 that the walk provokes are not.
        errors = [entry["message"] for entry in self.browser.get_log("browser")
                  if entry["level"] == "SEVERE"
                  and "the server responded with a status of 4" not in entry["message"]]
        self.assertEqual(errors, [], "the browser reported errors")

    # -- helpers

    def find(self, css):
        from selenium.webdriver.common.by import By
        return self.browser.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css):
        from selenium.webdriver.common.by import By
        return self.browser.find_elements(By.CSS_SELECTOR, css)

    def until(self, condition, message):
        from selenium.common.exceptions import StaleElementReferenceException
        from selenium.webdriver.support.ui import WebDriverWait
        # A list redrawn between finding an element and reading it leaves the
        # element stale: the condition is asked again.
        return WebDriverWait(self.browser, WAIT, ignored_exceptions=(StaleElementReferenceException,)).until(
            lambda _: condition(), message)

    def click_when_there(self, css):
        """Clicks `css`, found again if a redraw took it away before the click."""
        def click():
            self.find(css).click()
            return True
        self.until(click, "cannot click " + css)

    def text(self, css):
        return self.find(css).get_property("textContent")

    def active(self):
        return self.browser.switch_to.active_element

    def type_keys(self, *keys):
        self.active().send_keys(*keys)

    def rows(self):
        """(id, name) of each row of the list as the browser holds it."""
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#device-rows tr')]"
            ".map(tr => [tr.dataset.id, tr.querySelector('th').textContent]);")

    def wait_loaded(self):
        self.until(lambda: self.find("#devices").get_attribute("aria-busy") is None, "the list never loaded")

    def shoot(self, name):
        self.browser.save_screenshot(str(self.shots / f"{name}.png"))

    def api(self, method, target, body=None):
        status, _, text = self.server.fetch(method, target, body, self.token)
        return status, (json.loads(text) if text else None)

    def create(self, name, description, location, status_id):
        status, body = self.api("POST", "/devices", {"name": name, "description": description,
                                                     "location": location, "status_id": status_id})
        self.assertEqual(status, 201, body)
        return body["id"]

    def filter_location(self, location, per_page="50"):
        """Clears the filters, then shows the devices of `location`: the page
        size applies at once, the location with Enter."""
        from selenium.webdriver.support.ui import Select
        self.find("#clear-filters").click()
        self.wait_loaded()
        Select(self.find("#filter-limit")).select_by_value(per_page)
        self.find("#filter-location").send_keys(location, "\n")
        self.wait_loaded()

    def posts(self):
        """The device creations the server has logged so far."""
        return self.server.output().count("method=POST path=/devices status=")

    def api_devices(self, query):
        """Every device of GET /devices?<query>, following the Link headers."""
        devices, target = [], f"/devices?{query}"
        while target:
            status, headers, text = self.server.fetch("GET", target, token=self.token)
            self.assertEqual(status, 200, text)
            devices += json.loads(text)
            link = headers.get("Link")
            target = link[link.index("<") + 1:link.index(">")] if link and 'rel="next"' in link else None
        return devices

    def sign_in(self, user=USER, password=PASSWORD):
        self.browser.get(self.server.url("/console/"))
        self.until(lambda: self.active().get_attribute("id") == "username", "the user name has no focus")
        self.type_keys(user, "\t", password, "\n")
        self.until(lambda: not self.find("#workspace").get_property("hidden"), "sign-in failed")
        self.wait_loaded()

    def visible(self, css):
        return self.browser.execute_script(
            "const n = document.querySelector(arguments[0]); return !!n && n.offsetParent !== null;", css)

    # -- the tests; the walk needs the empty registry, so it runs first

    def test_1_files_carry_their_headers_and_the_api_keeps_its_own(self):
        cases = [  # target, status, content type
            ("/console/", 200, "text/html; charset=utf-8"),
            ("/console/index.html", 200, "text/html; charset=utf-8"),
            ("/console/app.js", 200, "text/javascript; charset=utf-8"),
            ("/console/console.css", 200, "text/css; charset=utf-8"),
            ("/console/icon.svg", 200, "image/svg+xml"),
            ("/console/settings.json", 200, "application/json"),
        ]
        for target, status, content_type in cases:
            got, headers, _ = self.server.fetch("GET", target)
            self.assertEqual((got, headers["Content-Type"]), (status, content_type), target)
            self.assertEqual(headers["Content-Security-Policy"], CSP, target)
            self.assertEqual(headers["X-Content-Type-Options"], "nosniff", target)
        # The settings the console takes from the server, without a token.
        _, _, body = self.server.fetch("GET", "/console/settings.json")
        self.assertEqual(json.loads(body), {"status_names": STATUSES})
        for target in ("/console/missing.js", "/console/a/app.js", "/console/..%2Fapp.js"):
            got, headers, body = self.server.fetch("GET", target)
            self.assertEqual((got, headers["Content-Type"], body), (404, "text/plain", "404 page not found"),
                             target)
            self.assertNotIn("Content-Security-Policy", headers, target)
        got, headers, _ = self.server.fetch("GET", "/console")
        self.assertEqual((got, headers["Location"]), (301, "/console/"))
        got, headers, _ = self.server.fetch("GET", "/health")
        self.assertNotIn("Content-Security-Policy", headers)
        self.assertNotIn("X-Content-Type-Options", headers)
        log = self.server.output()
        self.assertIn("method=GET path=/console/app.js status=200", log)
        self.assertIn("method=GET path=/console/missing.js status=404", log)

    def test_2_walk_through_the_console(self):
        from selenium.webdriver.common.keys import Keys
        from selenium.webdriver.support.ui import Select

        # Sign-in: a wrong password is refused next to the form, with the
        # password selected for typing it again.
        self.browser.get(self.server.url("/console"))
        self.until(lambda: self.active().get_attribute("id") == "username", "the user name has no focus")
        self.shoot("sign-in")
        self.type_keys(USER, "\t", "wrong", "\n")
        self.until(lambda: self.text("#sign-in-error") == "invalid credentials", "no refusal shown")
        self.assertEqual(self.active().get_attribute("id"), "password")
        self.type_keys(PASSWORD, "\n")
        self.until(lambda: not self.find("#workspace").get_property("hidden"), "sign-in failed")
        self.wait_loaded()
        self.assertEqual(self.text("#account-name"), USER)
        self.assertEqual(self.active().get_attribute("id"), "devices-title")
        # The token is held in memory only.
        stored = self.browser.execute_script(
            "return [document.cookie, localStorage.length, sessionStorage.length]")
        self.assertEqual(stored, ["", 0, 0])

        # Readiness shows when the server has the route, and is absent otherwise.
        ready, _, body = self.server.fetch("GET", "/ready")
        if ready == 404:
            self.assertTrue(self.find("#readiness").get_property("hidden"))
        else:
            expected = f"database {json.loads(body)['database']}"
            self.until(lambda: expected in self.text("#readiness"), "no readiness shown")

        # The empty registry.
        self.assertIn("No devices yet", self.text("#list-state"))
        self.shoot("empty")

        # Create from the keyboard: the API's rule messages land next to their
        # fields, then a valid device is created and shown.
        self.type_keys("\t", Keys.ENTER)  # "New device" follows the heading
        self.until(lambda: self.active().get_attribute("id") == "device-name", "the form has no focus")
        # The form says what is missing in plain words, next to each field,
        # and sends nothing; the statuses are a choice of their names.
        posts = self.posts()
        self.find("#save-device").click()
        for field, message in (("name", "Name is required"), ("description", "Description is required"),
                               ("location", "Location is required"), ("status", "Choose a status")):
            self.until(lambda: self.text(f"#device-{field}-error") == message, f"no message next to {field}")
        self.shoot("form-errors")
        self.assertEqual(self.active().get_attribute("id"), "device-name")
        self.assertEqual([o.text for o in Select(self.find("#device-status")).options],
                         ["Choose a status"] + STATUSES)
        # Names count characters as the database does: 255 emoji (510 UTF-16
        # units) fit, 256 letters do not, and are refused before sending.
        self.type_keys("x" * 256, "\t", "Circulation pump, east loop", "\t", "Boiler room")
        Select(self.find("#device-status")).select_by_visible_text(STATUSES[1])
        self.find("#save-device").click()
        self.until(lambda: self.text("#device-name-error") == "Name is at most 255 characters",
                   "a 256-character name is not refused")
        self.assertEqual(self.find("#device-name").get_attribute("aria-invalid"), "true")
        self.assertEqual(self.text("#device-status-error"), "")
        name = self.find("#device-name")
        name.clear()
        self.browser.execute_script("arguments[0].value = '\\u{1F4A1}'.repeat(255);", name)
        name.send_keys(" ")  # the input event; 256 characters now
        self.until(lambda: self.text("#device-name-error") == "Name is at most 255 characters",
                   "no message while typing")
        name.send_keys("\b")
        self.until(lambda: self.text("#device-name-error") == "", "255 emoji refused")
        # A description counts UTF-8 bytes, as its TEXT column does.
        description = self.find("#device-description")
        self.browser.execute_script("arguments[0].value = '\\u00e9'.repeat(32768);"
                                    "arguments[0].dispatchEvent(new Event('input'));", description)
        self.until(lambda: self.text("#device-description-error") == "Description is at most 65,535 bytes",
                   "a description of 65,536 bytes is not refused")
        description.clear()
        description.send_keys("Circulation pump, east loop")
        self.assertEqual(self.text("#device-description-error"), "")
        name.clear()
        name.send_keys("Pump 7", "\n")
        self.until(lambda: self.text("#details-title") == "Pump 7", "the new device is not shown")
        # Only the valid device was sent.
        self.assertEqual(self.posts(), posts + 1)
        self.assertEqual(self.text("#notice"), "Device created.")
        pump = self.find("#details-list code").get_property("textContent")
        self.assertEqual(self.api("GET", f"/devices/{pump}")[1]["location"], "Boiler room")
        self.assertEqual(self.api("GET", f"/devices/{pump}")[1]["status_id"], 2)
        self.assertIn(f"Status{STATUSES[1]}", self.text("#details-list"))
        self.shoot("details")

        # Find it by filter among others of the same location or status.
        self.create("Pump 8", "spare", "Boiler room", 3)
        self.create("Fan 1", "roof", "Roof", 2)
        # Filters apply without an Apply button: a select at once, a text
        # as it is typed.
        self.find("#filter-location").send_keys("Boiler room")
        self.assertEqual([o.text for o in Select(self.find("#filter-status")).options], ["Any"] + STATUSES)
        Select(self.find("#filter-status")).select_by_visible_text(STATUSES[1])
        self.until(lambda: self.rows() == [[pump, "Pump 7"]], "the filter did not find the device alone")
        self.assertEqual(self.text('#device-rows td[data-label="Status"]'), STATUSES[1])
        self.find("#filter-location").clear()
        self.find("#filter-location").send_keys("Cellar")
        self.until(lambda: "No device matches" in self.text("#list-state"), "no empty filter state")

        # Page through 250 devices, 100 a page, forwards and back.
        created = {self.create(f"Sensor {i:03}", "paged", "Hall 9", 1 + i % 4) for i in range(250)}
        self.filter_location("Hall 9", per_page="100")
        pages = []
        while True:
            pages.append(self.rows())
            if self.find("#next-page").get_property("disabled"):
                break
            self.find("#next-page").click()
            self.wait_loaded()
        self.assertEqual([len(page) for page in pages], [100, 100, 50])
        seen = [device_id for page in pages for device_id, _ in page]
        self.assertEqual(sorted(seen), sorted(created))
        self.assertEqual(self.text("#page-label"), "201–250 of 250")
        self.assertEqual(self.text("#pager-end .page-label"), "201–250 of 250")
        self.find("#device-rows th button").send_keys(Keys.ENTER)
        self.until(lambda: self.text("#details-title").startswith("Sensor"), "the details did not open")
        self.shoot("list")
        self.find("#prev-page").click()
        self.wait_loaded()
        self.assertEqual(self.rows(), pages[1])
        self.find("#first-page").click()
        self.wait_loaded()
        self.assertEqual(self.rows(), pages[0])

        # The same list on a phone-sized window, without sideways scrolling.
        self.browser.set_window_size(390, 844)
        self.until(lambda: self.browser.execute_script(
            "return document.documentElement.scrollWidth <= document.documentElement.clientWidth"),
            "the phone layout scrolls sideways")
        self.shoot("list-phone")
        self.browser.set_window_size(1200, 800)

        # Edit: only the changed fields go out; a refused change is shown next
        # to the form's action.
        self.filter_location("Boiler room")
        button = next(b for b in self.find_all("#device-rows th button") if b.text == "Pump 7")
        button.send_keys(Keys.ENTER)
        self.until(lambda: self.text("#details-title") == "Pump 7", "the details did not open")
        self.find("#edit-device").send_keys(Keys.ENTER)
        self.until(lambda: self.active().get_attribute("id") == "device-name", "the edit form has no focus")
        self.assertEqual(self.find("#device-location").get_property("value"), "Boiler room")
        self.find("#save-device").click()
        self.until(lambda: self.text("#device-form-error") == "no fields to update", "unchanged edit accepted")
        location = self.find("#device-location")
        location.clear()
        location.send_keys("Plant room")
        self.shoot("edit")
        self.find("#save-device").click()
        self.until(lambda: self.text("#notice") == "Device updated.", "the update is not confirmed")
        self.until(lambda: "Plant room" in self.text("#details-list"), "the details are not updated")
        device = self.api("GET", f"/devices/{pump}")[1]
        self.assertEqual((device["name"], device["location"], device["status_id"]), ("Pump 7", "Plant room", 2))

        # Escape closes the panel and gives the focus back.
        self.type_keys(Keys.ESCAPE)
        self.assertTrue(self.find("#details").get_property("hidden"))

        # Delete, after a confirmation that can be declined.
        self.filter_location("Plant room")
        self.find("#device-rows th button").send_keys(Keys.ENTER)
        self.until(lambda: not self.find("#details-actions").get_property("hidden"), "the details did not open")
        self.find("#delete-device").send_keys(Keys.ENTER)
        self.assertEqual(self.active().get_attribute("id"), "delete-no")
        self.type_keys(Keys.ENTER)
        self.assertTrue(self.find("#delete-confirm").get_property("hidden"))
        self.assertEqual(self.api("GET", f"/devices/{pump}")[0], 200)
        self.find("#delete-device").send_keys(Keys.ENTER)
        self.find("#delete-yes").send_keys(Keys.ENTER)
        self.until(lambda: self.text("#notice") == "Device “Pump 7” deleted.", "the delete is not confirmed")
        self.wait_loaded()
        self.assertEqual(self.rows(), [])
        self.assertEqual(self.api("GET", f"/devices/{pump}")[0], 404)

        # Signing out forgets the token and the devices shown.
        self.find("#sign-out").click()
        self.assertFalse(self.find("#sign-in").get_property("hidden"))
        self.assertEqual(self.find_all("#device-rows tr"), [])

    def test_3_hostile_field_values_show_as_text(self):
        location = '<i>lab</i> & "annex" \'%2F\''
        hostile = [
            '<img src=x onerror="window.pwned=1">',
            "<script>window.pwned=1</script>",
            '"><svg onload="window.pwned=1">',
            "</td></tr><tr><td>cell",
            "';window.pwned=1;//",
            "&lt;b&gt;entity&amp;",
            "javascript:window.pwned=1",
            "{{constructor.constructor('window.pwned=1')()}}",
            "\u202eright-to-left \u200b zero-width",
            "line\nbreak\ttab",
            "ünïcødé 💡 ✓",
            "x" * 255,
        ]
        ids = {self.create(value, value[::-1], location, 1): value for value in hostile}
        self.sign_in()
        self.filter_location(location)
        rows = self.rows()
        self.assertEqual(sorted(rows), sorted([device_id, value] for device_id, value in ids.items()))
        # Descriptions and locations are text too.
        cells = self.browser.execute_script(
            "return [...document.querySelectorAll('#device-rows tr')].map(tr => [tr.dataset.id, "
            "tr.querySelector('[data-label=Location]').textContent, "
            "tr.querySelector('[data-label=Description]').textContent, "
            "tr.querySelector('[data-label=Description] span').title]);")
        for device_id, cell_location, description, title in cells:
            self.assertEqual((cell_location, description, title),
                             (location, ids[device_id][::-1], ids[device_id][::-1]))
        self.assertEqual(self.find_all("#device-rows img, #device-rows script, #device-rows svg, #device-rows i"),
                         [])
        self.shoot("hostile")
        # The details show them as text as well.
        first = self.find("#device-rows th button")
        first.send_keys("\n")
        self.until(lambda: not self.find("#details-actions").get_property("hidden"), "the details did not open")
        device_id = self.find("#details-list code").get_property("textContent")
        self.assertEqual(self.text("#details-title"), ids[device_id])
        self.assertEqual(self.find_all("#details img, #details script, #details svg, #details i"), [])
        self.assertIsNone(self.browser.execute_script("return window.pwned"))

    def test_4_roles_accounts_and_a_refused_token(self):
        from selenium.webdriver.support.ui import Select

        for name, role in (("viewer-1", "viewer"), ("admin-1", "admin")):
            status, body = self.api("POST", "/accounts", {"name": name, "password": f"{name} password",
                                                          "role": role})
            self.assertEqual(status, 201, body)
        pump = self.create("Viewed pump", "seen, not touched", "roles", 1)

        # A viewer sees no edit controls, and what it tries anyway gets the
        # API's refusal.
        self.sign_in("viewer-1", "viewer-1 password")
        self.assertEqual(self.text("#account-name"), "viewer-1")
        self.assertEqual(self.text("#account-role"), "(viewer)")
        for control in ("#new-device", "#show-accounts"):
            self.assertFalse(self.visible(control), control)
        self.filter_location("roles")
        # No picking nor changing many at once; the export is a read.
        for control in ("#pick-page", "#device-rows input[type=checkbox]", "#bulk", "#bulk-delete"):
            self.assertFalse(self.visible(control), control)
        self.assertTrue(self.visible("#export-csv"))
        self.find("#device-rows th button").click()
        self.until(lambda: not self.find("#details-actions").get_property("hidden"), "the details did not open")
        for control in ("#edit-device", "#delete-device"):
            self.assertFalse(self.visible(control), control)
        self.browser.execute_script("document.getElementById('new-device').hidden = false;")
        self.find("#new-device").click()
        self.find("#device-name").send_keys("Forbidden pump")
        self.find("#device-description").send_keys("x")
        self.find("#device-location").send_keys("roles")
        Select(self.find("#device-status")).select_by_value("1")
        self.find("#save-device").click()
        self.until(lambda: self.text("#device-form-error") == "forbidden", "the 403 is not shown")
        self.shoot("viewer-refused")
        self.find("#sign-out").click()

        # An admin lists, creates, edits, disables and deletes accounts.
        self.sign_in("admin-1", "admin-1 password")
        self.assertEqual(self.text("#account-role"), "(admin)")
        self.find("#show-accounts").click()
        self.until(lambda: "viewer-1" in self.text("#account-rows"), "the accounts are not listed")
        self.find("#new-account").click()
        self.find("#account-name-input").send_keys("ops-1")
        self.find("#account-password").send_keys("ops-1 password")
        Select(self.find("#account-role-select")).select_by_value("operator")
        self.find("#save-account").click()
        self.until(lambda: "ops-1" in self.text("#account-rows"), "the new account is not listed")
        self.assertEqual(self.api("GET", "/accounts/ops-1")[1]["role"], "operator")
        self.shoot("accounts")
        self.click_when_there('#account-rows tr[data-name="ops-1"] button')
        self.find("#account-disabled").click()
        self.find("#save-account").click()
        self.until(lambda: self.api("GET", "/accounts/ops-1")[1]["disabled"], "the account is not disabled")
        self.until(lambda: "disabled" in self.text('#account-rows tr[data-name="ops-1"]'), "not shown disabled")
        self.click_when_there('#account-rows tr[data-name="ops-1"] button.danger')
        self.until(lambda: self.api("GET", "/accounts/ops-1")[0] == 404, "the account is not deleted")
        self.find("#show-devices").click()

        # A token taken back while a form is half filled: back to the sign-in,
        # and after it the form as it was.
        self.find("#new-device").click()
        self.find("#device-name").send_keys("Kept pump")
        self.find("#device-description").send_keys("half done")
        self.find("#device-location").send_keys("kept")
        Select(self.find("#device-status")).select_by_value("4")
        status, _ = self.api("PUT", "/accounts/admin-1", {"password": "admin-1 new password"})
        self.assertEqual(status, 200)
        self.find("#save-device").click()
        self.until(lambda: not self.find("#sign-in").get_property("hidden"), "the refusal did not sign out")
        self.assertIn("invalid token", self.text("#sign-in-error"))
        self.assertEqual(self.find("#username").get_property("value"), "admin-1")
        self.type_keys("\t", "admin-1 new password", "\n")
        self.until(lambda: not self.find("#editor").get_property("hidden"), "the form did not come back")
        self.assertEqual(self.find("#device-name").get_property("value"), "Kept pump")
        self.assertEqual(self.find("#device-location").get_property("value"), "kept")
        self.assertEqual(self.find("#device-status").get_property("value"), "4")
        self.assertEqual(self.api("GET", f"/devices/{pump}")[0], 200)

    def test_5_many_devices_found_sorted_changed_and_exported(self):
        from selenium.webdriver.support.ui import Select

        # 1,200 devices in one statement, a few with texts that a spreadsheet
        # would run or that CSV must quote.
        odd = ["=1+2", "+SUM(A1)", "-3", "@cmd", "\tTab", "\rCR", 'say "hi", then\nleave']
        cases = " ".join(f"WHEN {i + 1} THEN {sql_text(text)}" for i, text in enumerate(odd))
        self.database.sql(
            "SET SESSION max_recursive_iterations = 5000; "
            "INSERT INTO devices (id, name, description, location, status_id) "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
            "SELECT UNHEX(REPLACE(UUID(), '-', '')), CONCAT('Bulk ', LPAD(i, 4, '0')), "
            f"CASE i {cases} ELSE CONCAT('seeded ', i) END, 'Depot', 1 + i % 4 FROM n",
            database=self.database.name)
        self.sign_in()
        self.filter_location("Depot", per_page="25")
        self.until(lambda: self.text("#page-label") == "1–25 of 1,200", "no count shown")

        # Search by the start of the name, in any letter case, as it is typed.
        self.find("#filter-name").send_keys("bulk 01")
        self.until(lambda: self.text("#page-label") == "1–25 of 100", "the search did not count 100")
        self.assertTrue(all(name.startswith("Bulk 01") for _, name in self.rows()))

        # Sorting from the headers, both ways, as the API sorts.
        for header, sort in (("name", "name"), ("name", "-name"), ("created", "created"),
                             ("created", "-created")):
            self.find(f"#sort-{header}").click()
            expected = [d["id"] for d in self.api_devices(f"location=Depot&name=Bulk%2001&sort={sort}")][:25]
            self.until(lambda: [i for i, _ in self.rows()] == expected, f"not sorted by {sort}")
            self.assertEqual(self.find(f"th[data-sort={header}]").get_attribute("aria-sort"),
                             "descending" if sort.startswith("-") else "ascending")
        self.find("#sort-name").click()
        self.until(lambda: self.rows()[0][1] == "Bulk 0100", "no name order")
        self.assertEqual(self.find("th[data-sort=created]").get_attribute("aria-sort"), "none")
        self.shoot("list-wide")

        # A status change on three picked devices.
        picked = self.rows()[:3]
        for device_id, _ in picked:
            self.find(f'#device-rows tr[data-id="{device_id}"] input[type=checkbox]').click()
        self.assertEqual(self.text("#selection"), "3 devices selected.")
        Select(self.find("#bulk-status")).select_by_visible_text(STATUSES[2])
        self.shoot("picked")
        self.browser.set_window_size(390, 844)
        self.until(lambda: self.browser.execute_script(
            "return document.documentElement.scrollWidth <= document.documentElement.clientWidth"),
            "the phone layout scrolls sideways")
        self.browser.execute_script("document.getElementById('bulk').scrollIntoView()")
        self.shoot("picked-phone")
        self.browser.set_window_size(1200, 800)
        self.find("#bulk-set-status").click()
        self.until(lambda: self.text("#task-progress").startswith(f"Status “{STATUSES[2]}” set for 3 devices."),
                   "the change of three is not reported")
        for device_id, _ in picked:
            self.assertEqual(self.api("GET", f"/devices/{device_id}")[1]["status_id"], 3)

        # All 100 matching: a confirmation naming them, then each one changed.
        self.wait_loaded()
        self.find("#pick-page").click()
        self.find("#select-matching").click()
        self.assertEqual(self.text("#selection"), "All 100 devices matching the filter are selected.")
        Select(self.find("#bulk-status")).select_by_visible_text(STATUSES[3])
        self.find("#bulk-set-status").click()
        self.until(lambda: self.find("#confirm").get_property("open"), "no confirmation")
        self.assertEqual(self.text("#confirm-text"), f"Set the status of 100 devices to “{STATUSES[3]}”?")
        self.shoot("confirm")
        self.find("#confirm-yes").click()
        self.until(lambda: self.text("#task-progress").startswith(f"Status “{STATUSES[3]}” set for 100 devices."),
                   "the change of all is not reported")
        self.assertEqual({d["status_id"] for d in self.api_devices("location=Depot&name=Bulk%2001")}, {4})
        self.assertEqual(len(self.api_devices("location=Depot&status_id=4")), 100 + (300 - 25))

        # Delete two: declined first, then confirmed.
        self.wait_loaded()
        doomed = self.rows()[:2]
        for device_id, _ in doomed:
            self.find(f'#device-rows tr[data-id="{device_id}"] input[type=checkbox]').click()
        self.find("#bulk-delete").click()
        self.until(lambda: self.find("#confirm").get_property("open"), "no confirmation")
        self.assertEqual(self.text("#confirm-text"), "Delete 2 devices? This cannot be undone.")
        self.find("#confirm-no").click()
        self.assertFalse(self.find("#confirm").get_property("open"))
        for device_id, _ in doomed:
            self.assertEqual(self.api("GET", f"/devices/{device_id}")[0], 200)
        self.find("#bulk-delete").click()
        self.until(lambda: self.find("#confirm").get_property("open"), "no confirmation")
        self.find("#confirm-yes").click()
        self.until(lambda: self.text("#task-progress").startswith("2 devices deleted."), "the delete is not reported")
        for device_id, _ in doomed:
            self.assertEqual(self.api("GET", f"/devices/{device_id}")[0], 404)

        # The filter's devices exported, over two pages of 1,000, as the API
        # lists them.
        self.find("#clear-filters").click()
        self.wait_loaded()
        self.find("#filter-location").send_keys("Depot", "\n")
        self.wait_loaded()
        expected = self.api_devices("location=Depot")
        self.assertEqual(len(expected), 1198)
        self.find("#export-json").click()
        exported = json.loads(self.downloaded("devices.json"))
        self.assertEqual(exported, expected)
        self.find("#export-csv").click()
        table = list(csv.reader(io.StringIO(self.downloaded("devices.csv"), newline="")))
        self.assertEqual(table[0], ["id", "name", "description", "location", "status_id", "status",
                                    "created_at", "updated_at"])

        def neutral(text):
            return "'" + text if text[:1] in ("=", "+", "-", "@", "\t", "\r") else text

        self.assertEqual(table[1:], [[d["id"], d["name"], neutral(d["description"]), d["location"],
                                      str(d["status_id"]), STATUSES[d["status_id"] - 1], d["created_at"],
                                      d["updated_at"]] for d in expected])

        # Stop: the requests in flight end, no new one starts, and the report
        # says how many were not tried. Each request takes two seconds, so
        # Stop comes long before the last.
        self.find("#filter-name").send_keys("Bulk 01", "\n")
        self.until(lambda: self.text("#page-label") == "1–50 of 98", "the search did not count 98")
        self.find("#pick-page").click()
        self.find("#select-matching").click()
        Select(self.find("#bulk-status")).select_by_visible_text(STATUSES[0])
        self.find("#bulk-set-status").click()
        self.until(lambda: self.find("#confirm").get_property("open"), "no confirmation")
        self.browser.execute_cdp_cmd("Network.enable", {})
        self.browser.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 2000, "downloadThroughput": -1, "uploadThroughput": -1})
        try:
            self.find("#confirm-yes").click()
            self.until(lambda: self.text("#task-progress").startswith("Setting the status:"), "no progress shown")
            self.find("#task-stop").click()
            self.until(lambda: "not tried" in self.text("#task-progress"), "the stop is not reported")
        finally:
            self.browser.execute_cdp_cmd("Network.emulateNetworkConditions", {
                "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        report = self.text("#task-progress")
        changed = [d for d in self.api_devices("location=Depot&name=Bulk%2001") if d["status_id"] == 1]
        self.assertTrue(0 < len(changed) < 98, report)
        self.assertEqual(report, f"Status “{STATUSES[0]}” set for {len(changed)} devices. "
                                 f"Stopped: {98 - len(changed)} devices not tried.")

    def downloaded(self, name):
        """The text of a finished download, removed once read."""
        path = pathlib.Path(self.downloads) / name
        self.until(lambda: path.exists() and not (pathlib.Path(self.downloads) / (name + ".crdownload")).exists(),
                   f"{name} was not downloaded")
        with open(path, encoding="utf-8", newline="") as file:  # a CR in a field stays a CR
            text = file.read()
        path.unlink()
        return text


def sql_text(text):
    """A MariaDB text literal of `text`."""
    return "'" + text.replace("\\", "\\\\").replace("'", "''").replace("\n", "\\n").replace("\r", "\\r") \
        .replace("\t", "\\t") + "'"


def main():
    if not env("TARVIX_TEST_DB_HOST"):
        print("skipped: TARVIX_TEST_DB_HOST is not set (run the suite with scripts/test.sh)")
        return SKIP
    if not env("TARVIX_BINARY"):
        print("TARVIX_BINARY is not set")
        return 1
    result = unittest.main(exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
