#!/usr/bin/env bash
# Opens the logo that `peisim run --logo` writes in a real browser (headless chromium)
# and compares every pixel the browser decoded with the pixel buffer the module's
# converter left in memory, as the JSON report of the same run holds it (the graphics
# block's buffer address and size, the allocation's bytes: blue, green, red, reserved;
# the report shows up to 64 KiB of an allocation, which a logo within the pool limit is).
#   scripts/logo-browser-check.sh PEISIM [SCENARIO]
# Exits 0 when every pixel agrees, 1 when not, 77 (skipped) without chromium.
set -euo pipefail
peisim=$(realpath "$1")
scenario=${2:-}
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "logo-browser-check: no chromium: skipped" >&2
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
args=(run)
[ -n "$scenario" ] && args+=("$scenario")
"$peisim" "${args[@]}" --logo "$tmp/logo.png" >/dev/null
"$peisim" "${args[@]}" --json >"$tmp/report.json"
{
  echo '<!doctype html><html><body><pre id="result">pending</pre>'
  echo "<img id=\"logo\" src=\"data:image/png;base64,$(base64 -w0 "$tmp/logo.png")\">"
  echo '<script>const report = '
  cat "$tmp/report.json"
  cat <<'SCRIPT'
;
function word(hex, offset) {
  let v = 0;
  for (let i = 3; i >= 0; --i) v = v * 256 + parseInt(hex.substr(2 * (offset + i), 2), 16);
  return v;
}
function check() {
  const img = document.getElementById('logo');
  const block = report.policies.SiliconPolicy.find(
      b => b.guid === '{04249AC0-0088-439F-A74E-A7042A062F5D}');
  if (!block) return 'no graphics block';
  const address = word(block.data, 0x34), width = word(block.data, 0x44),
        height = word(block.data, 0x40);
  const buffer = report.allocations.find(a => parseInt(a.address, 16) === address);
  if (!buffer) return 'no allocation at the pixel buffer ' + address.toString(16);
  if (buffer.data.length < 8 * width * height) {
    return 'the report shows only the first ' + buffer.data.length / 2 + ' bytes of the buffer';
  }
  if (img.naturalWidth !== width || img.naturalHeight !== height) {
    return 'size ' + img.naturalWidth + 'x' + img.naturalHeight + ', expected ' + width + 'x' +
           height;
  }
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d');
  context.drawImage(img, 0, 0);
  const shown = context.getImageData(0, 0, width, height).data;
  let wrong = 0;
  for (let i = 0; i < width * height; ++i) {
    const b = parseInt(buffer.data.substr(8 * i, 2), 16);
    const g = parseInt(buffer.data.substr(8 * i + 2, 2), 16);
    const r = parseInt(buffer.data.substr(8 * i + 4, 2), 16);
    if (shown[4 * i] !== r || shown[4 * i + 1] !== g || shown[4 * i + 2] !== b ||
        shown[4 * i + 3] !== 255) {
      ++wrong;
    }
  }
  return wrong === 0 ? 'ok ' + width + 'x' + height : wrong + ' pixels differ';
}
window.onload = () => { document.getElementById('result').textContent = check(); };
</script></body></html>
SCRIPT
} >"$tmp/page.html"
dom=$("$browser" --headless --no-sandbox --disable-gpu --virtual-time-budget=5000 \
  --dump-dom "file://$tmp/page.html" 2>/dev/null)
result=$(sed -n 's:.*<pre id="result">\([^<]*\)</pre>.*:\1:p' <<<"$dom")
echo "logo-browser-check: ${result:-no result}"
[[ "$result" == ok* ]]
