"""The pages of `peisim ... --html` in a real browser (headless Chromium).

    page_test.py dom PEISIM WORKDIR          the rendered DOM against the JSON it shows
    page_test.py screenshots PEISIM WORKDIR  one screenshot per view, none blank

`dom` writes the page and the report of the reference run (with the sweep of two
Setup bytes), the page of a run without a logo, the sweep's page and a diff's page; lets each
page's script render, and compares what it drew with the report and the sweep file:
the blocks listed per policy table and the changed fields of each with the setup bytes
that drive them, the pads of the series, the ranges of the MTRR map, the trace
messages and post codes, the log's pages and filters, keyboard navigation, the print
layout, the logo, the sweep's lineage matrix, and the page of a diff of two runs (the
differences listed, the blocks that differ field by field, the pads that differ marked on
both pad maps); and that no page logged a script error, console error or blocked load. `screenshots` keeps a PNG of every view
in WORKDIR/screens/ and checks that each shows something. Exit 77 (skipped) without
Chromium.
"""
import base64
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
import png  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_VIEWS = ["overview", "blocks", "gpio", "memory", "trace", "logo", "log"]
SWEEP_VIEWS = ["overview", "matrix", "fields"]
DIFF_VIEWS = ["overview", "blocks", "gpio"]
failures = []


def check(ok, message):
    if not ok:
        failures.append(message)


def make_page(peisim, workdir, name, args):
    """Writes NAME.html and NAME.json of `peisim run ARGS`; returns (page url, report)."""
    page = os.path.join(workdir, name + ".html")
    report = os.path.join(workdir, name + ".json")
    subprocess.run([peisim, "run", *args, "--html", page, "--report", report],
                   check=True, stdout=subprocess.DEVNULL)
    with open(report) as f:
        return "file://" + page, json.load(f)


def open_page(browser, url):
    browser.navigate(url)
    check(browser.evaluate("document.body.dataset.ready") == "1", f"{url}: never finished rendering")
    errors = browser.evaluate("document.getElementById('page-errors').textContent")
    check(errors == "", f"{url}: the page lists errors: {errors}")
    for problem in browser.problems():
        failures.append(f"{url}: {problem}")


def count(browser, selector):
    return browser.evaluate(f"document.querySelectorAll({json.dumps(selector)}).length")


def changed_pads(gpio):
    reset = gpio["reset"]
    keys = ("config", "ownership", "host_sw_own")
    return [p["pad"] for p in gpio["pads"] if any(p[k] != reset[k] for k in keys)]


def check_run_page(browser, report):
    # Config blocks: every block of each table in order, each with its changed fields.
    for table, blocks in report["policies"].items():
        drawn = browser.evaluate(
            f"Array.from(document.querySelectorAll('[data-table={table}] details.block'))"
            ".map((d) => [d.dataset.guid, d.querySelectorAll('tr.field').length, d.open])")
        want = [[b["guid"], len(b.get("changes", [])), bool(b.get("changes"))]
                for b in blocks or []]
        check(drawn == want, f"{table}: blocks drawn {drawn[:3]}... differ from the report {want[:3]}...")
        check(all("changes" in b for b in blocks or []), f"{table}: the report has no block changes")

    # GPIO: one cell per pad of the series, the listed ones among them, the changed outlined.
    gpio = report["gpio"]
    total = sum(g["pads"] for g in gpio["groups"])
    check(count(browser, "#view-gpio .pad[data-pad]") == total,
          f"pads drawn: {count(browser, '#view-gpio .pad[data-pad]')}, the series has {total}")
    drawn_ids = set(browser.evaluate(
        "Array.from(document.querySelectorAll('#view-gpio .pad[data-pad]')).map((p) => p.dataset.pad)"))
    check(all(p["pad"] in drawn_ids for p in gpio["pads"]), "a listed pad has no cell")
    outlined = browser.evaluate(
        "Array.from(document.querySelectorAll('#view-gpio .pad.chg[data-pad]')).map((p) => p.dataset.pad)")
    check(outlined == changed_pads(gpio), f"outlined pads {outlined} differ from {changed_pads(gpio)}")

    # Memory map: every range of the MTRR map drawn, the fixed ranges, SMRAM marked.
    ranges = browser.evaluate(
        "Array.from(new Set(Array.from(document.querySelectorAll('#view-memory rect.range'))"
        ".map((r) => Number(r.dataset.range))))")
    check(sorted(ranges) == list(range(len(report["mtrr"]["map"]))),
          f"ranges drawn {ranges}, the map has {len(report['mtrr']['map'])}")
    check(count(browser, "#view-memory rect.fixed-range") == 88, "not 88 fixed ranges drawn")
    check(count(browser, "#view-memory rect.marker.smram") >= 1, "SMRAM not marked")
    check(count(browser, "#view-memory rect.marker.reserved") >= 1, "reserved memory not marked")

    # Trace: every message and post code, in order.
    texts = browser.evaluate(
        "Array.from(document.querySelectorAll('#view-trace tr.trace code.text')).map((c) => c.textContent)")
    check(texts == [m["text"] for m in report["trace"]], f"trace messages {texts}")
    check(count(browser, "#view-trace tr.post") == len(report["port80"]), "post codes missing")
    handlers = browser.evaluate(
        "Array.from(document.querySelectorAll('#view-trace tbody tr')).map((r) => r.cells[2].textContent)")
    check(all(h and h != "(platform)" for h in handlers), f"a trace row without its handler: {handlers}")

    # Log: one page of 100 rows; the type filter and the text search.
    log = report["log"]
    check(count(browser, "#view-log tbody tr") == min(100, len(log)), "the log's first page")
    browser.evaluate("(() => { const s = document.getElementById('log-type'); s.value = 'port80';"
                     " s.dispatchEvent(new Event('change')); })()")
    check(count(browser, "#view-log tbody tr") == sum(e["type"] == "port80" for e in log),
          "the type filter")
    browser.evaluate("(() => { const s = document.getElementById('log-type'); s.value = '';"
                     " s.dispatchEvent(new Event('change'));"
                     " const q = document.getElementById('log-search'); q.value = 'postcode=';"
                     " q.dispatchEvent(new Event('input')); })()")
    browser.evaluate("new Promise((done) => setTimeout(done, 300))")
    check(count(browser, "#view-log tbody tr") == sum("POSTCODE=" in json.dumps(e) for e in log),
          "the text search")

    # Keyboard: a number key picks a view; arrow keys move among pads.
    browser.evaluate("document.activeElement.blur()")
    for key in ("3", "ArrowRight"):
        if key == "ArrowRight":
            browser.evaluate("document.querySelector('#view-gpio .pad').focus()")
        for kind in ("keyDown", "keyUp"):
            browser.call("Input.dispatchKeyEvent", {"type": kind, "key": key, "code": "Digit3" if key == "3"
                         else key, "text": key if key == "3" else "", "windowsVirtualKeyCode":
                         0x33 if key == "3" else 0x27}, session=True)
    check(browser.evaluate("location.hash") == "#gpio", "key 3 did not pick the GPIO view")
    second = browser.evaluate("document.querySelectorAll('#view-gpio .pad')[1].dataset.pad")
    check(browser.evaluate("document.activeElement.dataset.pad") == second, "ArrowRight did not move")
    check(browser.evaluate("getComputedStyle(document.getElementById('view-blocks')).display") == "none",
          "a view other than the current one shows")

    # Print: every view shows, the navigation does not.
    browser.call("Emulation.setEmulatedMedia", {"media": "print"}, session=True)
    shown = browser.evaluate(
        "Array.from(document.querySelectorAll('section.view')).map((v) => getComputedStyle(v).display)")
    check(all(d != "none" for d in shown) and len(shown) == len(RUN_VIEWS), f"print shows views {shown}")
    check(browser.evaluate("getComputedStyle(document.getElementById('nav')).display") == "none",
          "print shows the navigation")
    browser.call("Emulation.setEmulatedMedia", {"media": ""}, session=True)


def make_sweep(peisim, workdir):
    """The sweep of two bytes of Setup, its file and its page."""
    path, page = os.path.join(workdir, "sweep.json"), os.path.join(workdir, "sweep.html")
    subprocess.run([peisim, "sweep", "--variable", "Setup:0x0A", "--variable", "Setup:0x78C",
                    "--output", path, "--html", page], check=True, stdout=subprocess.DEVNULL)
    with open(path) as f:
        return path, "file://" + page, json.load(f)


def make_diff(peisim, workdir):
    """The diff of the reference run and one that differs in a setup byte and a board pad."""
    source = os.path.normpath(os.path.join(HERE, "..", "..", "examples", "reference.yaml"))
    with open(source) as f:
        text = f.read()
    for old, new in (("      0x48: 1                 # SATA controller settings", "      0x48: 0"),
                     ("{pad: 0x08000005, config: [0x050082E1, 0x00000001]}",
                      "{pad: 0x08000005, config: [0x050082E0, 0x00000001]}")):
        assert old in text, old
        text = text.replace(old, new)
    other = os.path.join(workdir, "other.yaml")
    with open(other, "w") as f:
        f.write(text)
    page = os.path.join(workdir, "diff.html")
    result = subprocess.run([peisim, "diff", source, other, "--json", "--html", page],
                            stdout=subprocess.PIPE, check=False)
    assert result.returncode == 1, "the runs should differ"
    return "file://" + page, json.loads(result.stdout)


def check_diff_page(browser, diff):
    differences = diff["differences"]
    check(count(browser, "#view-overview tr.difference") == len(differences), "differences listed")
    blocks = []
    for d in differences:
        if d["section"] == "policies" and d["block"] not in [b[0] for b in blocks]:
            blocks.append([d["block"], 0])
        if d["section"] == "policies":
            next(b for b in blocks if b[0] == d["block"])[1] += 1
    drawn = browser.evaluate(
        "Array.from(document.querySelectorAll('#view-blocks details.block'))"
        ".map((d) => [d.dataset.guid, d.querySelectorAll('tr.field').length])")
    check(drawn == blocks and blocks, f"blocks that differ: drawn {drawn}, the diff gives {blocks}")
    pads = sorted({d["pad"] for d in differences if d["section"] == "gpio" and "pad" in d})
    for side in ("A", "B"):
        marked = sorted(browser.evaluate(
            f"Array.from(document.querySelectorAll('[data-side={side}] .pad.diff[data-pad]'))"
            ".map((p) => p.dataset.pad)"))
        check(marked == pads and pads, f"side {side}: pads marked {marked}, the diff gives {pads}")


def check_sweep_links(browser, report, sweep):
    """Each changed field lists the swept bytes that move any of its bytes."""
    for table, blocks in report["policies"].items():
        for b in blocks or []:
            for c in b["changes"]:
                at, size = int(c["offset"], 16), c["size"]
                want = sorted({f"{d['variable']}+{d['offset']}" for f in sweep["fields"]
                               if f["table"] == table and f["block"] == b["guid"]
                               and int(f["offset"], 16) < at + size and at < int(f["offset"], 16) + f["size"]
                               for d in f["drivers"]})
                row = f"field-{table}-{b['guid'][1:9]}-{c['offset']}"
                got = browser.evaluate(
                    f"Array.from(document.getElementById({json.dumps(row)}).querySelectorAll('.drivers a'))"
                    ".map((a) => a.textContent.split(' ')[0]).sort()")
                check(got == want, f"{row}: driven by {got}, the sweep says {want}")
    rows = count(browser, "#view-blocks .setup-bytes tbody tr")
    check(rows == len(sweep["bytes"]), f"{rows} setup bytes listed, the sweep has {len(sweep['bytes'])}")


def check_sweep_page(browser, sweep):
    rows = browser.evaluate(
        "Array.from(document.querySelectorAll('#view-matrix tr[data-byte]')).map((r) => [r.dataset.byte,"
        " Array.from(r.querySelectorAll('td.cell button')).reduce((n, b) => n + Number(b.textContent), 0)])")
    want = [[f"{b['variable']}+{b['offset']}", len(b["fields"])] for b in sweep["bytes"]]
    check(rows == want, f"matrix rows {rows}, the sweep gives {want}")
    browser.evaluate("document.querySelector('#view-matrix td.cell button').click()")
    first = next(int(n) for n in [browser.evaluate(
        "document.querySelector('#view-matrix td.cell button').textContent")])
    check(count(browser, "#view-matrix aside li") == first, "a cell's fields are not listed")
    check(count(browser, "#view-fields tr.lineage-field") == len(sweep["fields"]), "fields view")


def dom(peisim, workdir):
    sweep_path, sweep_url, sweep = make_sweep(peisim, workdir)
    diff_url, diff = make_diff(peisim, workdir)
    url, report = make_page(peisim, workdir, "reference", ["--sweep", sweep_path])
    series_b = os.path.join(HERE, "..", "..", "examples", "series-b-gpio.yaml")
    no_logo_url, _ = make_page(peisim, workdir, "series-b", [series_b])
    faults_url, _ = make_page(peisim, workdir, "faults",
                              [os.path.join(HERE, "..", "..", "examples", "faults.yaml")])
    with cdp.Browser() as browser:
        open_page(browser, url)
        check_run_page(browser, report)
        check_sweep_links(browser, report, sweep)
        # The logo: an image of the size the graphics block gives (height at 0x40,
        # width at 0x44), decoded by the browser.
        graphics = next(b for b in report["policies"]["SiliconPolicy"]
                        if b["guid"] == "{04249AC0-0088-439F-A74E-A7042A062F5D}")
        data = bytes.fromhex(graphics["data"])
        want = [int.from_bytes(data[0x44:0x48], "little"), int.from_bytes(data[0x40:0x44], "little")]
        size = browser.evaluate(
            "(() => { const i = document.querySelector('#view-logo img');"
            " return i && i.complete ? [i.naturalWidth, i.naturalHeight] : null; })()")
        check(size == want and want[0] > 0, f"the logo image decoded as {size}, not {want}")
        faults_report = json.load(open(os.path.join(workdir, "faults.json")))
        open_page(browser, faults_url)
        check(count(browser, "#view-overview tr.fault") ==
              len(faults_report["faults"]["fired"]) + len(faults_report["faults"]["never_fired"]),
              "the faults fired and never fired are not all listed")
        open_page(browser, no_logo_url)
        check(count(browser, "#view-logo img") == 0 and "No logo" in
              browser.evaluate("document.getElementById('view-logo').textContent"),
              "a run without a converted logo does not say so")
        open_page(browser, sweep_url)
        check_sweep_page(browser, sweep)
        open_page(browser, diff_url)
        check_diff_page(browser, diff)


def not_blank(image, name):
    width, height, rows = png.read_png(image)
    colours = {}
    for row in rows:
        for pixel in row:
            colours[pixel[:3]] = colours.get(pixel[:3], 0) + 1
    background = max(colours.values())
    drawn = width * height - background
    if os.environ.get("PEISIM_SCREEN_STATS"):
        print(f"{name}: {len(colours)} colours, {drawn} of {width * height} pixels drawn")
    check(len(colours) >= 8 and drawn >= 0.0025 * width * height,
          f"{name}: looks blank ({len(colours)} colours, {drawn} of {width * height} pixels drawn)")


def screenshots(peisim, workdir):
    screens = os.path.join(workdir, "screens")
    shutil.rmtree(screens, ignore_errors=True)  # no picture of an earlier run stays
    os.makedirs(screens)
    url, _ = make_page(peisim, workdir, "reference", [])
    _, sweep_url, _ = make_sweep(peisim, workdir)
    diff_url, _ = make_diff(peisim, workdir)
    shots = ([(url, v, v) for v in RUN_VIEWS] +
             [(sweep_url, v, "sweep-" + v) for v in SWEEP_VIEWS] +
             [(diff_url, v, "diff-" + v) for v in DIFF_VIEWS])
    with cdp.Browser() as browser:
        loaded = None
        for page, view, name in shots:
            if page != loaded:  # a new document; a new hash of the same one loads nothing
                browser.navigate(f"{page}#{view}")
                loaded = page
            else:
                browser.go_to_hash(f"#{view}")
            check(browser.problems() == [], f"{name}: {browser.problems()}")
            with open(os.path.join(screens, name + ".png"), "wb") as f:
                f.write(browser.screenshot())
            # The view's own part of the screen (below the page's header), judged at a
            # quarter of the size: the PNG reader is plain Python.
            top, bottom = browser.evaluate(
                f"(() => {{ const v = document.getElementById('view-{view}');"
                " return [v ? Math.max(0, v.getBoundingClientRect().top) : -1, innerHeight]; })()")
            if top < 0:
                failures.append(f"{name}: the page drew no such view")
                continue
            small = browser.call("Page.captureScreenshot", {"format": "png", "clip": {
                "x": 0, "y": top, "width": 1280, "height": max(1, bottom - top), "scale": 0.25}},
                session=True)["data"]
            not_blank(base64.b64decode(small), name)


def main():
    mode, peisim, workdir = sys.argv[1:4]
    if cdp.find_chromium() is None:
        print("chromium is not installed: skipped")
        return cdp.SKIP
    os.makedirs(workdir, exist_ok=True)
    {"dom": dom, "screenshots": screenshots}[mode](os.path.abspath(peisim), os.path.abspath(workdir))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
