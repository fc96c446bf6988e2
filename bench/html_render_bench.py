"""The first render of a heavy `--html` page in headless Chromium (goal: at most 2 s).

    python3 bench/html_render_bench.py PEISIM [--runs N] [--keep FILE]

Takes the page of the reference run and gives it a report in which every pad of the
series differs from reset and the log holds 100,000 entries (the reference run's log
repeated), then loads it N times (5 by default) and prints the time from navigation
start to the end of the page's first render (the page records it in
body[data-render-ms]) and to the load event. A benchmark, not a test: it prints the
figures and fails only when the page does not render.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "browser"))
import cdp  # noqa: E402

DATA_START = '<script type="application/json" id="peisim-data">'
LOG_ENTRIES = 100_000


def heavy_data(data):
    report = data["report"]
    gpio = report["gpio"]
    chip = 9 if gpio["series"] == "B" else 8
    pads = []
    for group in gpio["groups"]:
        for n in range(group["pads"]):
            # Every other pad a GPIO of each direction in turn, the others native functions.
            mode = 0 if n % 2 == 0 else (n // 2) % 7 + 1
            direction = ["input", "output", "in-out", "none"][(n // 2) % 4] if mode == 0 else "none"
            config0 = (mode << 10) | ({"in-out": 0, "input": 1, "output": 2, "none": 3}[direction] << 8) | (n & 1)
            termination = n % 15 + 1  # never the reset value: every pad is changed
            pad = dict(gpio["reset"], mode=mode, direction=direction, output=n & 1,
                       termination=termination,
                       config=["0x%X" % config0, "0x%X" % (termination << 10), "0x0", "0x0"],
                       config_lock=n % 3 != 0, tx_lock=n % 5 != 0,
                       host_sw_own="gpio-driver" if n % 7 == 0 else "acpi")
            pads.append({"pad": "0x%X" % (chip << 24 | group["group"] << 16 | n),
                         "group": group["group"], "number": n, **pad})
    gpio["pads"] = pads
    log = report["log"]
    report["log"] = [log[i % len(log)] for i in range(LOG_ENTRIES)]
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("peisim")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--keep", help="also write the heavy page to this file")
    args = parser.parse_args()
    if cdp.find_chromium() is None:
        print("chromium is not installed")
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        page = os.path.join(tmp, "page.html")
        subprocess.run([args.peisim, "run", "--html", page], check=True, stdout=subprocess.DEVNULL)
        html = open(page, encoding="utf-8").read()
        start = html.index(DATA_START) + len(DATA_START)
        end = html.index("</script>", start)
        data = heavy_data(json.loads(html[start:end]))
        embedded = json.dumps(data, separators=(",", ":")).replace("<", "\\u003C")
        heavy = os.path.join(tmp, "heavy.html")
        with open(heavy, "w", encoding="utf-8") as f:
            f.write(html[:start] + embedded + html[end:])
        if args.keep:
            with open(args.keep, "w", encoding="utf-8") as f:
                f.write(html[:start] + embedded + html[end:])
        size = os.path.getsize(heavy)
        pads = len(data["report"]["gpio"]["pads"])
        renders, loads = [], []
        with cdp.Browser() as browser:
            for _ in range(args.runs):
                browser.navigate("about:blank")
                began = time.monotonic()
                browser.navigate("file://" + heavy)
                loads.append((time.monotonic() - began) * 1000)
                if browser.evaluate("document.body.dataset.ready") != "1":
                    print("the page did not render:", browser.problems())
                    return 1
                renders.append(float(browser.evaluate("document.body.dataset.renderMs")))
                drawn = browser.evaluate("document.querySelectorAll('#view-gpio .pad.chg[data-pad]').length")
        print(f"page: {size / 1e6:.1f} MB, {pads} pads changed ({drawn} outlined), {LOG_ENTRIES} log entries")
        print(f"first render (navigation start to rendered): median {statistics.median(renders):.0f} ms, "
              f"min {min(renders):.0f} ms, max {max(renders):.0f} ms over {args.runs} loads (goal <= 2000 ms)")
        print(f"navigate to load event, as the driver sees it: median {statistics.median(loads):.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
