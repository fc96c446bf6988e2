// The page of `peisim run|diff|sweep --html`: reads the JSON embedded in the page
// (element #peisim-data, see sim/report_html.h) and draws its views into <main>, one
// <section class="view"> per view, all drawn at once so that printing shows them all;
// the location hash (#gpio, #memory, ...) picks the one on screen.
//
// Plain DOM calls, no library. Errors are listed in #page-errors (and counted in
// body[data-errors]) so that a test can read them; body[data-ready] is set once the
// first render is done, with its time since navigation start in body[data-render-ms].
'use strict';

(function () {
  const errorBox = document.getElementById('page-errors');
  function reportError(message) {
    errorBox.hidden = false;
    const p = document.createElement('p');
    p.textContent = 'Script error: ' + message;
    errorBox.appendChild(p);
    document.body.dataset.errors = String(errorBox.children.length);
  }
  window.addEventListener('error', (e) =>
    reportError(`${e.message} (line ${e.lineno}:${e.colno})`));
  window.addEventListener('unhandledrejection', (e) => reportError(String(e.reason)));

  // --- Small helpers ----------------------------------------------------------------

  // h('td', {class: 'x', title: 't', onclick: f}, 'text', node, ...): an element.
  function h(tag, props, ...children) {
    return fill(document.createElement(tag), props, children);
  }
  const SVG = 'http://www.w3.org/2000/svg';
  function s(tag, props, ...children) {
    return fill(document.createElementNS(SVG, tag), props, children);
  }
  function fill(node, props, children) {
    for (const [key, value] of Object.entries(props || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else if (key === 'text') node.textContent = value;
      else node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children.flat(Infinity)) {
      if (child === undefined || child === null || child === false) continue;
      node.append(child instanceof Node ? child : String(child));
    }
    return node;
  }

  const big = (hex) => BigInt(hex);  // report numbers are "0x…" strings
  const hexOf = (n) => '0x' + BigInt(n).toString(16).toUpperCase();
  function bytesOf(hex) {
    const out = new Uint8Array(hex.length >> 1);
    for (let i = 0; i < out.length; ++i) out[i] = parseInt(hex.substr(2 * i, 2), 16);
    return out;
  }
  function readLE(bytes, offset, size) {  // a little-endian value as a BigInt
    let v = 0n;
    for (let i = size - 1; i >= 0; --i) v = (v << 8n) | BigInt(bytes[offset + i] ?? 0);
    return v;
  }
  function sizeText(n) {
    n = BigInt(n);
    for (const [unit, shift] of [['TiB', 40n], ['GiB', 30n], ['MiB', 20n], ['KiB', 10n]]) {
      if (n >= 1n << shift && n % (1n << shift) === 0n) return `${n >> shift} ${unit}`;
    }
    return `${n} bytes`;
  }
  const guidPrefix = (guid) => guid.slice(1, 9);

  // EFI status names of the UEFI definition: errors have the top bit set.
  const kErrors = ['', 'LOAD_ERROR', 'INVALID_PARAMETER', 'UNSUPPORTED', 'BAD_BUFFER_SIZE',
    'BUFFER_TOO_SMALL', 'NOT_READY', 'DEVICE_ERROR', 'WRITE_PROTECTED', 'OUT_OF_RESOURCES',
    'VOLUME_CORRUPTED', 'VOLUME_FULL', 'NO_MEDIA', 'MEDIA_CHANGED', 'NOT_FOUND',
    'ACCESS_DENIED', 'NO_RESPONSE', 'NO_MAPPING', 'TIMEOUT', 'NOT_STARTED',
    'ALREADY_STARTED', 'ABORTED', 'ICMP_ERROR', 'TFTP_ERROR', 'PROTOCOL_ERROR',
    'INCOMPATIBLE_VERSION', 'SECURITY_VIOLATION', 'CRC_ERROR', 'END_OF_MEDIA', '', '',
    'END_OF_FILE', 'INVALID_LANGUAGE', 'COMPROMISED_DATA'];
  const kWarnings = ['SUCCESS', 'WARN_UNKNOWN_GLYPH', 'WARN_DELETE_FAILURE',
    'WARN_WRITE_FAILURE', 'WARN_BUFFER_TOO_SMALL', 'WARN_STALE_DATA'];
  function statusInfo(hex) {
    const v = big(hex);
    const error = (v & 0x80000000n) !== 0n;
    const code = Number(v & 0x7FFFFFFFn);
    const name = (error ? kErrors : kWarnings)[code];
    return {
      kind: v === 0n ? 'ok' : error ? 'error' : 'warn',
      text: name ? `EFI_${name} (${hex})` : hex,
    };
  }
  const kMarks = {ok: '\u2713', warn: '\u26A0', error: '\u2717'};  // check, warning, cross
  const kKindWords = {ok: 'success', warn: 'warning', error: 'error'};
  function statusNode(hex) {
    const st = statusInfo(hex);
    return h('span', {class: `status ${st.kind}`, title: kKindWords[st.kind]},
      h('span', {class: 'mark', 'aria-hidden': 'true'}, kMarks[st.kind]), ' ', st.text,
      h('span', {class: 'sr'}, ` (${kKindWords[st.kind]})`));
  }

  function table(headers, rows, props) {
    return h('table', props, h('thead', {}, h('tr', {}, headers.map((t) => h('th', {scope: 'col'}, t)))),
      h('tbody', {}, rows));
  }
  function definitions(pairs) {
    return h('dl', {class: 'facts'}, pairs.map(([k, v]) => [h('dt', {}, k), h('dd', {}, v)]));
  }

  // --- Views ---------------------------------------------------------------------------

  const data = JSON.parse(document.getElementById('peisim-data').textContent);
  const views = [];  // {id, title, node}
  function view(id, title, draw) {
    const node = h('section', {class: 'view', id: `view-${id}`, 'aria-labelledby': `h-${id}`},
      h('h2', {id: `h-${id}`, tabindex: '-1'}, title));
    try {
      draw(node);
    } catch (e) {
      reportError(`${title}: ${e && e.stack || e}`);
    }
    views.push({id, title, node});
  }

  // Config-block fields: a field's width and its values as the summary shows them.
  function widthText(size) {
    return [1, 2, 4, 8].includes(size) ? `${8 * size}-bit` : `${size} bytes`;
  }
  function valueText(hexBytes, size) {
    if (![1, 2, 4, 8].includes(size) || hexBytes.length !== 2 * size) return hexBytes || '(none)';
    const v = readLE(bytesOf(hexBytes), 0, size);
    return '0x' + v.toString(16).toUpperCase().padStart(2 * size, '0');
  }
  function blockName(block) {
    return block.name || guidPrefix(block.guid);
  }

  // The changed fields of `block`, each with the setup bytes that move it (from a sweep).
  function fieldRows(tableName, block, lineage) {
    return (block.changes || []).map((c) => {
      const off = big(c.offset);
      const drivers = lineage ? lineage.driversOf(tableName, block.guid, off, c.size) : null;
      return h('tr', {class: 'field', id: fieldId(tableName, block.guid, off)},
        h('td', {class: 'num'}, c.offset),
        h('td', {}, widthText(c.size)),
        h('td', {class: 'num before'}, valueText(c.before, c.size)),
        h('td', {class: 'arrow', 'aria-label': 'becomes'}, '\u2192'),
        h('td', {class: 'num after'}, valueText(c.after, c.size)),
        drivers && h('td', {class: 'drivers'}, drivers.length === 0 ? '(no byte tried moves it)'
          : drivers.map((d, i) => [i ? ', ' : '',
            h('a', {href: `#${byteId(d.variable, d.offset)}`}, d.label)])));
    });
  }
  const fieldId = (tableName, guid, off) => `field-${tableName}-${guidPrefix(guid)}-${hexOf(off)}`;
  const blockId = (tableName, guid) => `block-${tableName}-${guidPrefix(guid)}`;
  const byteId = (variable, offset) => `setup-${variable}-${offset}`;

  // Every byte of the block, 16 a row, the bytes of `marks` (its changes by default)
  // marked.
  function byteMap(block, marks) {
    const bytes = bytesOf(block.data || '');
    const changed = new Uint8Array(bytes.length);
    for (const c of marks || block.changes || []) {
      const off = Number(big(c.offset));
      for (let i = off; i < off + c.size && i < bytes.length; ++i) changed[i] = 1;
    }
    const rows = [];
    for (let row = 0; row < bytes.length; row += 16) {
      const cells = [h('span', {class: 'at'}, row.toString(16).toUpperCase().padStart(4, '0'))];
      for (let i = row; i < Math.min(row + 16, bytes.length); ++i) {
        const text = bytes[i].toString(16).toUpperCase().padStart(2, '0');
        cells.push(h('span', {class: changed[i] ? 'b chg' : i < 0x1C ? 'b hdr' : 'b'}, text));
      }
      rows.push(h('div', {class: 'row'}, cells));
    }
    const count = changed.reduce((a, b) => a + b, 0);
    return h('div', {class: 'bytemap', role: 'img',
      'aria-label': `Byte map of ${bytes.length} bytes, ${count} changed (marked)`}, rows);
  }

  function blocksView(node, report, lineage) {
    const policies = report.policies || {};
    const onlyChanged = h('input', {type: 'checkbox', id: 'only-changed'});
    node.append(h('p', {class: 'tools'}, h('label', {for: 'only-changed'}, onlyChanged,
      ' Show changed blocks only')),
    h('p', {class: 'legend'}, 'Changed bytes are ', h('span', {class: 'b chg'}, 'underlined'),
      '; header bytes are ', h('span', {class: 'b hdr'}, 'grey'), '.'));
    for (const [tableName, blocks] of Object.entries(policies)) {
      const part = h('section', {class: 'policy-table', 'data-table': tableName},
        h('h3', {}, tableName));
      if (!blocks) {
        part.append(h('p', {}, 'Not installed.'));
        node.append(part);
        continue;
      }
      const changedCount = blocks.filter((b) => (b.changes || []).length).length;
      part.append(h('p', {}, `${blocks.length} blocks, ${changedCount} changed.`));
      for (const block of blocks) {
        const changes = block.changes || [];
        const headers = ['Offset', 'Width', 'Before', '', 'After'];
        if (lineage) headers.push('Driven by');
        part.append(h('details', {class: changes.length ? 'block changed' : 'block',
          id: blockId(tableName, block.guid), 'data-guid': block.guid, open: changes.length > 0},
        h('summary', {},
          h('span', {class: 'mark', 'aria-hidden': 'true'}, changes.length ? '\u25CF' : '\u25CB'),
          ' ', h('strong', {}, blockName(block)), ' ', h('code', {}, block.guid),
          ` \u00B7 ${block.size} bytes at ${block.address} \u00B7 `,
          changes.length ? `${changes.length} changed field${changes.length > 1 ? 's' : ''}`
            : 'unchanged'),
        h('div', {class: 'block-body'},
          changes.length ? table(headers, fieldRows(tableName, block, lineage), {class: 'fields'})
            : null,
          byteMap(block))));
      }
      node.append(part);
    }
    if (!Object.values(policies).some((b) => b && b.some((x) => x.changes))) {
      node.append(h('p', {class: 'note'}, 'This report lists no changed fields per block.'));
    }
    if (lineage) node.append(lineage.byteList());
    onlyChanged.addEventListener('change', () => node.classList.toggle('only-changed', onlyChanged.checked));
  }

  // A sweep file read for its lineage (its `fields` and `bytes` maps): which setup bytes
  // move which block fields. `report` (a run's) gives the fields' rows to link to.
  function Lineage(sweep, report) {
    const fieldsOfBlock = new Map();  // "table guid" -> the sweep's fields of the block
    for (const f of sweep.fields || []) {
      const key = `${f.table} ${f.block}`;
      if (!fieldsOfBlock.has(key)) fieldsOfBlock.set(key, []);
      fieldsOfBlock.get(key).push(f);
    }
    const overlaps = (a, aSize, b, bSize) => a < b + BigInt(bSize) && b < a + BigInt(aSize);
    const blocks = new Map();  // "table guid" -> the report's block
    for (const [table, list] of Object.entries((report && report.policies) || {})) {
      for (const b of list || []) blocks.set(`${table} ${b.guid}`, b);
    }
    // Where a sweep field shows on the page: the report's changed field it overlaps,
    // else its block.
    function anchorOf(f) {
      const block = blocks.get(`${f.table} ${f.block}`);
      const off = big(f.offset);
      const c = block && (block.changes || []).find((x) => overlaps(big(x.offset), x.size, off, f.size));
      return c ? fieldId(f.table, f.block, big(c.offset)) : blockId(f.table, f.block);
    }
    const nameOf = (f) => {
      const block = blocks.get(`${f.table} ${f.block}`);
      return block ? blockName(block) : guidPrefix(f.block);
    };
    return {
      // The setup bytes moving any part of [off, off + size) of the block, each with
      // the values that moved it.
      driversOf(table, guid, off, size) {
        const bytes = new Map();
        for (const f of fieldsOfBlock.get(`${table} ${guid}`) || []) {
          if (!overlaps(big(f.offset), f.size, off, size)) continue;
          for (const d of f.drivers) {
            const key = `${d.variable}+${d.offset}`;
            if (!bytes.has(key)) bytes.set(key, {variable: d.variable, offset: d.offset, values: new Set()});
            bytes.get(key).values.add(d.value);
          }
        }
        return [...bytes.entries()].map(([key, b]) => ({...b, label: `${key} (${[...b.values].join(', ')})`}));
      },
      byteList() {
        const rows = (sweep.bytes || []).map((b) => h('tr', {id: byteId(b.variable, b.offset)},
          h('th', {scope: 'row'}, `${b.variable}+${b.offset}`),
          h('td', {}, b.fields.map((f, i) => [i ? ', ' : '', h('a', {href: `#${anchorOf(f)}`},
            `${nameOf(f)}:${f.offset}`), ` ${widthText(f.size)} (${f.values.join(', ')})`]))));
        return h('section', {class: 'setup-bytes'},
          h('h3', {}, `Setup bytes that move fields, from the sweep of ${sweep.base}`),
          rows.length ? table(['Setup byte', 'Fields it moves (values that move them)'], rows)
            : h('p', {}, 'No byte tried moves a field.'));
      },
    };
  }

  // --- GPIO --------------------------------------------------------------------------------

  // What a pad's cell shows: a mode class, a letter for the mode and a description.
  function padLook(p) {
    if (p.mode !== 0) return {cls: `m-native m-n${p.mode}`, glyph: `N${p.mode}`, text: `native function ${p.mode}`};
    if (p.direction === 'input') return {cls: 'm-in', glyph: 'I', text: 'GPIO input'};
    if (p.direction === 'output' || p.direction === 'in-out') {
      const both = p.direction === 'in-out' ? ' (input too)' : '';
      return p.output ? {cls: 'm-high', glyph: 'H', text: `GPIO output high${both}`}
        : {cls: 'm-low', glyph: 'L', text: `GPIO output low${both}`};
    }
    return {cls: 'm-off', glyph: '\u2013', text: 'GPIO, buffers off'};
  }
  // Changed by the module: configuration or ownership away from reset (locks aside).
  function padChanged(p, reset) {
    return p.host_sw_own !== reset.host_sw_own || p.ownership !== reset.ownership ||
      p.config.some((v, i) => v !== reset.config[i]);
  }
  function padDetails(id, group, number, p, listed, changed) {
    const look = padLook(p);
    return [h('h3', {}, `Pad ${id}`), definitions([
      ['Group', `${group.name} (index ${group.group}), pad ${number}`],
      ['Mode', `${p.mode}: ${look.text}`],
      ['Direction', p.direction], ['Output', String(p.output)], ['Inverted', String(p.inverted)],
      ['Pad reset', String(p.reset)], ['Trigger', String(p.trigger)],
      ['RX raw override', String(p.rx_raw_override)], ['Termination', String(p.termination)],
      ['Routes', p.routes.length ? p.routes.join(', ') : 'none'],
      ['Ownership', p.ownership], ['Host software', p.host_sw_own],
      ['Config lock', String(p.config_lock)], ['Transmit lock', String(p.tx_lock)],
      ['Raw dwords', h('code', {}, p.config.join(' '))],
      ['State', !listed ? 'at reset' : changed ? 'changed by the run' : 'locks changed only'],
    ])];
  }
  function padLegend(comparing) {
    const sample = (cls, glyph, text) => h('li', {}, h('span', {class: `pad ${cls}`, 'aria-hidden': 'true'},
      h('span', {class: 'g'}, glyph)), ' ', text);
    return h('ul', {class: 'legend pads-legend'},
      sample('m-in', 'I', 'GPIO input'), sample('m-high', 'H', 'GPIO output high'),
      sample('m-low', 'L', 'GPIO output low'), sample('m-off', '\u2013', 'GPIO, buffers off'),
      sample('m-native m-n1', 'N1', 'native function n'),
      h('li', {}, h('span', {class: 'mk'}, 'C'), ' configuration locked'),
      h('li', {}, h('span', {class: 'mk'}, 'T'), ' transmit locked'),
      h('li', {}, h('span', {class: 'mk'}, 'S'), ' owned by the GPIO driver (host software)'),
      h('li', {}, h('span', {class: 'pad chg', 'aria-hidden': 'true'}, h('span', {class: 'g'}, '*')),
        ' outlined and starred: changed by the run'),
      comparing && h('li', {}, h('span', {class: 'pad diff', 'aria-hidden': 'true'}, h('span', {class: 'g'}, '\u2260')),
        ' dashed and \u2260: differs from the other side'));
  }
  // Moves focus among the cells of a pad grid with the arrow keys, Home and End.
  function gridKeys(event) {
    const cells = Array.from(event.currentTarget.querySelectorAll('.pad'));
    const at = cells.indexOf(document.activeElement);
    if (at < 0) return;
    const perRow = Math.max(1, Math.round(event.currentTarget.clientWidth / (cells[0].offsetWidth + 4)));
    const to = {ArrowRight: at + 1, ArrowLeft: at - 1, ArrowDown: at + perRow, ArrowUp: at - perRow,
      Home: 0, End: cells.length - 1}[event.key];
    if (to === undefined) return;
    event.preventDefault();
    const next = cells[Math.max(0, Math.min(cells.length - 1, to))];
    cells[at].tabIndex = -1;
    next.tabIndex = 0;
    next.focus();
  }

  // A pad's state without its place, comparable between reports.
  const kPadState = ['mode', 'direction', 'output', 'inverted', 'reset', 'trigger', 'rx_raw_override',
    'termination', 'routes', 'ownership', 'host_sw_own', 'config_lock', 'tx_lock', 'config'];
  const padState = (p) => JSON.stringify(p, kPadState);

  // The pad map of `gpio`; `other` (a second report's gpio) marks pads that differ.
  function padMap(gpio, detail, other) {
    const out = h('div', {class: 'padmap'});
    if (!gpio) {
      out.append(h('p', {}, 'This platform has no PCH: no GPIO pads.'));
      return out;
    }
    const listed = new Map(gpio.pads.map((p) => [p.pad, p]));
    const otherPads = other ? new Map(other.pads.map((p) => [p.pad, p])) : null;
    const chip = gpio.series === 'B' ? 9 : 8;
    const groups = gpio.groups || [];
    for (const group of groups) {
      const grid = h('div', {class: 'pads', role: 'group', 'aria-label': `Pads of group ${group.name}`, onkeydown: gridKeys});
      let changedCount = 0;
      for (let n = 0; n < group.pads; ++n) {
        const id = hexOf((chip << 24) | (group.group << 16) | n);
        const pad = listed.get(id);
        const p = pad || gpio.reset;
        const changed = !!pad && padChanged(pad, gpio.reset);
        const differs = otherPads && padState(otherPads.get(id) || other.reset) !== padState(p);
        if (changed) ++changedCount;
        const look = padLook(p);
        const classes = ['pad', look.cls, changed && 'chg', differs && 'diff'].filter(Boolean).join(' ');
        const marks = (p.config_lock ? 'C' : '') + (p.tx_lock ? 'T' : '') + (p.host_sw_own === 'gpio-driver' ? 'S' : '');
        const label = `Pad ${n} of group ${group.name}: ${look.text}` +
          (p.config_lock ? ', configuration locked' : '') + (p.tx_lock ? ', transmit locked' : '') +
          (p.host_sw_own === 'gpio-driver' ? ', GPIO driver owned' : '') + (changed ? ', changed' : '') +
          (differs ? ', differs' : '');
        const show = () => detail.replaceChildren(...padDetails(id, group, n, p, !!pad, changed));
        grid.append(h('button', {type: 'button', class: classes, 'data-pad': id, title: label,
          'aria-label': label, tabindex: n === 0 ? '0' : '-1', onclick: show, onfocus: show, onmouseenter: show},
        h('span', {class: 'n'}, n), h('span', {class: 'g'}, look.glyph + (differs ? '\u2260' : changed ? '*' : '')),
        h('span', {class: 'mk'}, marks)));
      }
      out.append(h('section', {class: 'group', 'data-group': group.name},
        h('h3', {}, `Group ${group.name} \u00B7 community ${group.community} \u00B7 ${group.pads} pads` +
          (changedCount ? ` \u00B7 ${changedCount} changed` : '')), grid));
    }
    return out;
  }

  function gpioView(node, gpio) {
    if (gpio) {
      node.append(h('p', {}, `Series ${gpio.series}: ${(gpio.groups || []).length} groups, ` +
        `${(gpio.groups || []).reduce((a, g) => a + g.pads, 0)} pads; ${gpio.pads.length} differ from reset.`));
    }
    const detail = h('aside', {class: 'pad-detail', 'aria-live': 'polite'},
      h('p', {}, 'Point at a pad, or move to it with the arrow keys, to see its state.'));
    node.append(padLegend(), h('div', {class: 'gpio-layout'}, padMap(gpio, detail), detail));
  }

  // --- Memory map ------------------------------------------------------------------------

  const kTypeNames = {0: 'UC', 1: 'WC', 4: 'WT', 5: 'WP', 6: 'WB'};
  const typeClass = (t) => 't-' + (['UC', 'WC', 'WT', 'WP', 'WB'].includes(t) ? t : 'other');

  // Regions to mark on the map: the SMRAM descriptors of the SMRAM reserve HOB, the
  // reserved memory the module holds, memory-allocation and resource HOBs of reserved memory.
  const kSmramHob = '{6DADF1D1-D4CC-4910-BB6E-82B1FD80FF3D}';
  function markedRegions(report) {
    const out = [];
    for (const hob of report.hobs || []) {
      const d = bytesOf(hob.data || '');
      if (hob.guid === kSmramHob && d.length >= 8) {
        const count = Math.min(Number(readLE(d, 0, 4)), Math.floor((d.length - 8) / 32));
        for (let i = 0; i < count; ++i) {
          const at = 8 + 32 * i;
          out.push({kind: 'smram', label: 'SMRAM', base: readLE(d, at, 8), size: readLE(d, at + 16, 8)});
        }
      } else if (hob.type === '0x2' && d.length >= 36 && readLE(d, 32, 4) === 0n) {
        out.push({kind: 'reserved', label: 'reserved (allocation HOB)', base: readLE(d, 16, 8), size: readLE(d, 24, 8)});
      } else if (hob.type === '0x3' && d.length >= 40 && readLE(d, 16, 4) === 5n) {
        out.push({kind: 'reserved', label: 'reserved (resource HOB)', base: readLE(d, 24, 8), size: readLE(d, 32, 8)});
      }
    }
    for (const a of report.allocations || []) {
      if (a.kind === 'pages' && a.memory_type === '0x0') {
        out.push({kind: 'reserved', label: 'reserved pages', base: big(a.address), size: BigInt(a.size)});
      }
    }
    return out.filter((r) => r.size > 0n);
  }

  // One address bar over [lo, hi): each range at least `minShare` of the width, so
  // that small ranges stay readable; marks drawn in a lane below.
  function addressBar(map, lo, hi, marks, title) {
    const W = 1000, barY = 22, barH = 44;
    const parts = [];
    map.forEach((r, index) => {
      const base = big(r.base) > lo ? big(r.base) : lo;
      const end = big(r.end) < hi ? big(r.end) : hi;
      if (base < end) parts.push({r, index, base, end});
    });
    const total = Number(hi - lo);
    const minShare = 0.06;
    const shares = parts.map((p) => Math.max(minShare, Number(p.end - p.base) / total));
    const sum = shares.reduce((a, b) => a + b, 0);
    let x = 0;
    parts.forEach((p, i) => { p.x = x; p.w = shares[i] / sum * W; x += p.w; });
    const xOf = (addr) => {
      for (const p of parts) {
        if (addr >= p.base && addr <= p.end) return p.x + Number(addr - p.base) / Number(p.end - p.base) * p.w;
      }
      return addr < lo ? 0 : W;
    };
    const lanes = marks.filter((m) => m.base < hi && m.base + m.size > lo);
    const height = barY + barH + 34 + lanes.length * 22;
    const svg = s('svg', {viewBox: `0 0 ${W} ${height}`, class: 'bar', role: 'img', 'aria-label': title},
      s('title', {}, title));
    parts.forEach((p, i) => {
      const label = `${hexOf(p.base)}\u2013${hexOf(p.end - 1n)} ${p.r.type} (${sizeText(p.end - p.base)})`;
      svg.append(s('rect', {class: `range ${typeClass(p.r.type)}`, 'data-range': p.index, x: p.x, y: barY,
        width: p.w, height: barH}, s('title', {}, label)));
      if (p.w > 26) {
        svg.append(s('text', {class: 'type', x: p.x + p.w / 2, y: barY + barH / 2 + 5, 'text-anchor': 'middle'}, p.r.type));
      }
      svg.append(s('text', {class: 'addr', x: p.x + 2, y: i % 2 ? barY + barH + 14 : barY - 6}, hexOf(p.base)));
    });
    svg.append(s('text', {class: 'addr', x: W - 2, y: barY + barH + 28, 'text-anchor': 'end'}, hexOf(hi)));
    lanes.forEach((m, i) => {
      const y = barY + barH + 34 + i * 22;
      const x0 = xOf(m.base > lo ? m.base : lo);
      const x1 = xOf(m.base + m.size < hi ? m.base + m.size : hi);
      const label = `${m.label}: ${hexOf(m.base)}\u2013${hexOf(m.base + m.size - 1n)} (${sizeText(m.size)})`;
      svg.append(s('rect', {class: `marker ${m.kind}`, x: x0, y, width: Math.max(3, x1 - x0), height: 14},
        s('title', {}, label)));
      svg.append(s('line', {class: 'lead', x1: x0, x2: x0, y1: barY + barH, y2: y}));
      svg.append(s('text', {class: 'mlabel', x: x0 + Math.max(3, x1 - x0) + 4 > W - 300 ? x0 - 4 : x0 + Math.max(3, x1 - x0) + 4,
        y: y + 11, 'text-anchor': x0 + Math.max(3, x1 - x0) + 4 > W - 300 ? 'end' : 'start'}, label));
    });
    return svg;
  }

  // The fixed ranges below 1 MiB: 8 of 64 KiB (MSR 0x250), 16 of 16 KiB (0x258, 0x259),
  // 64 of 4 KiB (0x268-0x26F); byte k of each value types its k-th range.
  function fixedRanges(fixed) {
    const layout = {0x250: [0x0, 0x10000], 0x258: [0x80000, 0x4000], 0x259: [0xA0000, 0x4000]};
    for (let i = 0; i < 8; ++i) layout[0x268 + i] = [0xC0000 + i * 0x8000, 0x1000];
    const out = [];
    for (const f of fixed || []) {
      const at = layout[Number(big(f.msr))];
      if (!at) continue;
      const v = big(f.value);
      for (let k = 0; k < 8; ++k) {
        const t = Number((v >> BigInt(8 * k)) & 0xFFn);
        out.push({base: at[0] + k * at[1], size: at[1], type: kTypeNames[t] || hexOf(t), msr: f.msr});
      }
    }
    return out;
  }
  function fixedStrip(ranges) {
    const W = 1000, y = 18, hgt = 36, scale = W / 0x100000;
    const svg = s('svg', {viewBox: `0 0 ${W} ${y + hgt + 20}`, class: 'bar fixed', role: 'img',
      'aria-label': 'The fixed MTRR ranges below 1 MiB'}, s('title', {}, 'Fixed MTRR ranges below 1 MiB'));
    let runStart = 0;
    ranges.forEach((r, i) => {
      svg.append(s('rect', {class: `fixed-range ${typeClass(r.type)}`, x: r.base * scale, y, width: r.size * scale,
        height: hgt}, s('title', {}, `${hexOf(r.base)}\u2013${hexOf(r.base + r.size - 1)} ${r.type} (MSR ${r.msr})`)));
      const next = ranges[i + 1];
      if (!next || next.type !== r.type || next.base !== r.base + r.size) {
        const x0 = ranges[runStart].base * scale, x1 = (r.base + r.size) * scale;
        if (x1 - x0 > 24) {
          svg.append(s('text', {class: 'type', x: (x0 + x1) / 2, y: y + hgt / 2 + 5, 'text-anchor': 'middle'}, r.type));
        }
        svg.append(s('text', {class: 'addr', x: x0 + 2, y: y - 5}, hexOf(ranges[runStart].base)));
        runStart = i + 1;
      }
    });
    svg.append(s('text', {class: 'addr', x: W - 2, y: y + hgt + 15, 'text-anchor': 'end'}, '0x100000'));
    return svg;
  }
  function typeLegend() {
    return h('ul', {class: 'legend'}, ['UC', 'WC', 'WT', 'WP', 'WB', 'undefined'].map((t) =>
      h('li', {}, h('span', {class: `swatch ${typeClass(t)}`, 'aria-hidden': 'true'}), ' ', t)),
    h('li', {}, h('span', {class: 'swatch smram', 'aria-hidden': 'true'}), ' SMRAM'),
    h('li', {}, h('span', {class: 'swatch reserved', 'aria-hidden': 'true'}), ' reserved memory'));
  }

  function memoryView(node, report) {
    const mtrr = report.mtrr;
    if (!mtrr || !Array.isArray(mtrr.map) || !mtrr.map.length) {
      node.append(h('p', {}, 'The caching plan handed over no MTRR record in this run.'));
      return;
    }
    const map = mtrr.map;
    const top = big(map[map.length - 1].end);
    const four = 1n << 32n;
    const marks = markedRegions(report);
    node.append(typeLegend(), h('p', {}, `Default type ${mtrr.default_type}; ${mtrr.variable.length} variable ` +
      `MTRR pairs; the address space ends at ${hexOf(top)} (${sizeText(top)}). Small ranges are drawn wider than their share.`));
    node.append(h('h3', {}, 'Below 4 GiB'), addressBar(map, 0n, top < four ? top : four, marks, 'Memory types below 4 GiB'));
    if (top > four) node.append(h('h3', {}, 'Above 4 GiB'), addressBar(map, four, top, marks, 'Memory types above 4 GiB'));
    node.append(h('h3', {}, 'Fixed ranges below 1 MiB'), fixedStrip(fixedRanges(mtrr.fixed)));
    node.append(h('h3', {}, 'Ranges'), table(['Base', 'End', 'Size', 'Type'], map.map((r) =>
      h('tr', {}, h('td', {class: 'num'}, r.base), h('td', {class: 'num'}, hexOf(big(r.end) - 1n)),
        h('td', {class: 'num'}, sizeText(big(r.end) - big(r.base))),
        h('td', {}, h('span', {class: `swatch ${typeClass(r.type)}`, 'aria-hidden': 'true'}), ' ', r.type)))));
    if (marks.length) {
      node.append(h('h3', {}, 'Marked regions'), table(['Region', 'Base', 'Size'], marks.map((m) =>
        h('tr', {}, h('td', {}, m.label), h('td', {class: 'num'}, hexOf(m.base)), h('td', {class: 'num'}, sizeText(m.size))))));
    }
  }

  // --- Trace and post codes ----------------------------------------------------------------

  // Port 0x80 writes and trace messages in log order, with the event and handler running.
  function traceRows(report) {
    const rows = [];
    const stack = [];
    let event = '';
    for (const e of report.log || []) {
      if (e.type === 'event') event = e.event;
      else if (e.type === 'handler_start') stack.push(e.handler);
      else if (e.type === 'handler_end') stack.pop();
      else if (e.type === 'port80' || e.type === 'trace_message') rows.push({e, event, handler: stack[stack.length - 1] || '(platform)'});
    }
    return rows;
  }
  function traceView(node, report) {
    const rows = traceRows(report);
    node.append(h('p', {}, `${(report.port80 || []).length} post code(s) and ${(report.trace || []).length} ` +
      'trace message(s), in the order they were sent.'));
    if (!rows.length) {
      node.append(h('p', {}, 'Nothing was sent.'));
      return;
    }
    node.append(table(['#', 'Event', 'Handler', 'Kind', 'Content'], rows.map(({e, event, handler}, i) => {
      const post = e.type === 'port80';
      return h('tr', {class: post ? 'post' : 'trace'}, h('td', {class: 'num'}, i + 1), h('td', {}, event),
        h('td', {}, handler), h('td', {}, post ? 'post code' : 'trace'),
        h('td', {}, post ? h('code', {}, `${e.value} (${e.width}-bit)`)
          : [h('code', {class: 'text'}, e.text), ` header ${e.header}`, e.guid ? ` from ${e.guid}` : '',
            e.errors ? h('span', {class: 'status error'}, ` \u2717 ${e.errors}`) : '']));
    }), {class: 'trace-table'}));
  }

  // --- Logo -----------------------------------------------------------------------------------

  function logoView(node, logo) {
    if (!logo) {
      node.append(h('p', {}, 'No logo was converted in this run (the graphics block names no pixel buffer).'));
      return;
    }
    const zoom = Math.max(1, Math.floor(480 / Math.max(logo.width, logo.height)));
    node.append(h('figure', {class: 'logo'},
      h('img', {src: logo.png, width: logo.width * zoom, height: logo.height * zoom,
        alt: `The boot logo as converted by the module, ${logo.width} by ${logo.height} pixels`}),
      h('figcaption', {}, `${logo.width} \u00D7 ${logo.height} pixels from the pixel buffer at ${logo.address}` +
        (zoom > 1 ? `, drawn ${zoom} times as large` : ''))));
  }

  // --- Log --------------------------------------------------------------------------------------

  const kPage = 100;
  function logView(node, log) {
    log = log || [];
    const types = new Map();
    for (const e of log) types.set(e.type, (types.get(e.type) || 0) + 1);
    const typeSelect = h('select', {id: 'log-type'}, h('option', {value: ''}, `every type (${log.length})`),
      [...types].sort().map(([t, n]) => h('option', {value: t}, `${t} (${n})`)));
    const search = h('input', {type: 'search', id: 'log-search', placeholder: 'text in any field'});
    const status = h('span', {class: 'count', 'aria-live': 'polite'});
    const body = h('tbody');
    let texts = null;  // lower-case text of each entry, made on the first search
    let shown = log.map((_, i) => i);
    let page = 0;
    const button = (label, go) => h('button', {type: 'button', class: 'pager', onclick: () => { go(); draw(); }}, label);
    const pages = () => Math.max(1, Math.ceil(shown.length / kPage));
    const pager = h('div', {class: 'pager-bar'}, button('\u00AB First', () => { page = 0; }),
      button('\u2039 Previous', () => { page = Math.max(0, page - 1); }),
      button('Next \u203A', () => { page = Math.min(pages() - 1, page + 1); }),
      button('Last \u00BB', () => { page = pages() - 1; }), status);
    function draw() {
      const from = page * kPage;
      const rows = [];
      for (const i of shown.slice(from, from + kPage)) {
        const e = log[i];
        const fields = Object.entries(e).filter(([k]) => k !== 'type')
          .map(([k, v]) => `${k}=${typeof v === 'object' ? JSON.stringify(v) : v}`).join('  ');
        rows.push(h('tr', {}, h('td', {class: 'num'}, i), h('td', {}, e.type), h('td', {class: 'fields-text'}, fields)));
      }
      body.replaceChildren(...rows);
      status.textContent = shown.length ? ` entries ${from + 1}\u2013${Math.min(from + kPage, shown.length)} of ` +
        `${shown.length} (page ${page + 1} of ${pages()})` : ' no entry matches';
    }
    function filter() {
      const type = typeSelect.value;
      const needle = search.value.trim().toLowerCase();
      if (needle && !texts) texts = log.map((e) => JSON.stringify(e).toLowerCase());
      shown = [];
      for (let i = 0; i < log.length; ++i) {
        if (type && log[i].type !== type) continue;
        if (needle && !texts[i].includes(needle)) continue;
        shown.push(i);
      }
      page = 0;
      draw();
    }
    let timer = 0;
    typeSelect.addEventListener('change', filter);
    search.addEventListener('input', () => { clearTimeout(timer); timer = setTimeout(filter, 150); });
    node.append(h('p', {class: 'tools'}, h('label', {for: 'log-type'}, 'Type '), typeSelect, ' ',
      h('label', {for: 'log-search'}, 'Search '), search), pager,
    h('table', {class: 'log'}, h('thead', {}, h('tr', {}, h('th', {scope: 'col'}, '#'),
      h('th', {scope: 'col'}, 'Type'), h('th', {scope: 'col'}, 'Fields'))), body));
    draw();
  }

  // --- Overview -------------------------------------------------------------------------------

  function overviewView(node, report) {
    const peisim = report.peisim;
    const boot = (report.log || []).find((e) => e.type === 'boot');
    const blocks = Object.values(report.policies || {}).filter(Boolean).flat();
    const changed = blocks.filter((b) => (b.changes || []).length).length;
    const pcds = [...(report.pcd || []), ...(report.pcd_ex || [])];
    const built = (report.log || []).filter((e) => e.type === 'hob_create' && e.status === '0x0').length;
    node.append(definitions([
      ['Scenario', report.scenario],
      ['peisim', peisim ? `${peisim.version || ''}${peisim.commit ? ` (${peisim.commit})` : ''}` : 'not recorded'],
      ['Series', report.gpio ? report.gpio.series : 'no PCH'],
      ['Boot mode', boot ? boot.boot_mode : 'not recorded'],
      ['Update mode', updateModeText(report)],
    ]));
    const counts = [
      ['config blocks changed', `${changed} of ${blocks.length}`],
      ['HOBs', `${(report.hobs || []).length} in the list, ${built} built by the module`],
      ['PCDs', `${pcds.filter((p) => p.set).length} set of ${pcds.length}`],
      ['faults fired', faultsFired(report)],
    ];
    node.append(h('ul', {class: 'counts'}, counts.map(([k, v]) => h('li', {}, h('strong', {}, v), ' ', k))));
    const rows = [];
    for (const r of report.results || []) {
      const handlers = r.handlers.length ? r.handlers : [null];
      handlers.forEach((hd, i) => rows.push(h('tr', {}, i ? null : h('th', {scope: 'row', rowspan: handlers.length}, r.event),
        h('td', {}, hd ? hd.handler : '(no handler ran)'), h('td', {}, hd ? statusNode(hd.status) : ''))));
    }
    node.append(h('h3', {}, 'Events'), table(['Event', 'Handler', 'Status'], rows, {class: 'events'}));
    const faults = report.faults || {};
    if ((faults.fired || []).length || (faults.never_fired || []).length) {
      node.append(h('h3', {}, 'Faults'), table(['Fault', 'Call', 'Event', 'Handler', 'Status'], [
        ...(faults.fired || []).map((f) => h('tr', {class: 'fault'},
          h('td', {}, f.variable ? `${f.kind} ${f.variable}` : f.kind), h('td', {class: 'num'}, f.call),
          h('td', {}, f.event), h('td', {}, f.handler || '(none)'), h('td', {}, statusNode(f.status)))),
        ...(faults.never_fired || []).map((f) => h('tr', {class: 'fault never'},
          h('td', {}, f.variable ? `${f.kind} ${f.variable}` : f.kind),
          h('td', {colspan: 4}, `never fired (${Object.entries(f).filter(([k]) => k !== 'kind' && k !== 'variable')
            .map(([k, v]) => `${k} ${v}`).join(', ')})`))),
      ]));
    }
  }
  function updateModeText(report) {
    const mode = data.update_mode;
    if (mode === undefined || mode === null) return 'not given (the scenario stores no Setup+0x0A)';
    return `${mode} (Setup+0x0A as the scenario stores it)${mode === 0 ? ': no block update ran' : ''}`;
  }
  function faultsFired(report) {
    const f = report.faults;
    if (!f) return '0';
    if (Array.isArray(f)) return String(f.length);
    if (Array.isArray(f.fired)) return String(f.fired.length);
    return '?';
  }

  // --- Pages ------------------------------------------------------------------------------------

  function runPage() {
    const report = data.report;
    document.getElementById('title').textContent = `peisim run: ${report.scenario}`;
    document.title = `peisim: ${report.scenario}`;
    const lineage = data.sweep ? Lineage(data.sweep, report) : null;
    view('overview', 'Overview', (n) => overviewView(n, report));
    view('blocks', 'Config blocks', (n) => blocksView(n, report, lineage));
    view('gpio', 'GPIO pads', (n) => gpioView(n, report.gpio));
    view('memory', 'Memory map', (n) => memoryView(n, report));
    view('trace', 'Trace and post codes', (n) => traceView(n, report));
    view('logo', 'Logo', (n) => logoView(n, data.logo));
    view('log', 'Log', (n) => logView(n, report.log));
  }

  // --- The diff page: two reports side by side -----------------------------------------------

  function diffOverview(node, a, b, differences) {
    const sections = new Map();
    for (const d of differences) sections.set(d.section, (sections.get(d.section) || 0) + 1);
    node.append(definitions([
      ['A', `${a.name} (scenario ${a.report.scenario})`], ['B', `${b.name} (scenario ${b.report.scenario})`],
      ['Result', differences.length ? `${differences.length} difference${differences.length > 1 ? 's' : ''}`
        : 'equal: no difference'],
    ]), h('ul', {class: 'counts'}, [...sections].map(([k, n]) => h('li', {}, h('strong', {}, n), ` in ${k}`))));
    if (differences.length) {
      node.append(table(['Section', 'What', 'A', '', 'B'], differences.map((d) => h('tr', {class: 'difference'},
        h('td', {}, d.section), h('td', {}, d.item), h('td', {class: 'num'}, d.a),
        h('td', {class: 'arrow', 'aria-label': 'differs from'}, '\u2260'), h('td', {class: 'num after'}, d.b))),
      {class: 'fields'}));
    }
  }

  function diffBlocks(node, a, b, differences) {
    const byBlock = new Map();
    for (const d of differences) {
      if (d.section !== 'policies') continue;
      const key = `${d.detail.table} ${d.detail.block}`;
      if (!byBlock.has(key)) byBlock.set(key, []);
      byBlock.get(key).push(d);
    }
    const find = (report, table, guid) => ((report.policies || {})[table] || []).find((x) => x.guid === guid);
    if (!byBlock.size) node.append(h('p', {}, 'No config block differs.'));
    for (const [key, list] of byBlock) {
      const {table: tableName, block: guid, name} = list[0].detail;
      const marks = list.map((d) => ({offset: d.detail.offset, size: d.detail.size}));
      const side = (label, block) => h('div', {class: 'side'}, h('h4', {}, label),
        block ? byteMap(block, marks) : h('p', {}, '(absent)'));
      node.append(h('details', {class: 'block changed', open: true, 'data-table': tableName, 'data-guid': guid},
        h('summary', {}, h('strong', {}, name || guidPrefix(guid)), ' ', h('code', {}, guid),
          ` \u00B7 ${tableName} \u00B7 ${list.length} field${list.length > 1 ? 's' : ''} differ`),
        table(['Offset', 'Width', 'A', '', 'B'], list.map((d) => h('tr', {class: 'field'},
          h('td', {class: 'num'}, d.detail.offset), h('td', {}, widthText(d.detail.size)),
          h('td', {class: 'num before'}, d.a), h('td', {class: 'arrow', 'aria-label': 'differs from'}, '\u2260'),
          h('td', {class: 'num after'}, d.b))), {class: 'fields'}),
        h('div', {class: 'sides'}, side(`A: ${a.name}`, find(a.report, tableName, guid)),
          side(`B: ${b.name}`, find(b.report, tableName, guid)))));
    }
  }

  function diffGpio(node, a, b) {
    const detail = h('aside', {class: 'pad-detail', 'aria-live': 'polite'},
      h('p', {}, 'Point at a pad to see its state on that side. Pads that differ are marked \u2260 and dashed.'));
    const side = (label, gpio, other) => h('div', {class: 'side', 'data-side': label},
      h('h3', {}, `${label}${gpio ? `: series ${gpio.series}` : ''}`), padMap(gpio, detail, other || {pads: [], reset: {}}));
    node.append(padLegend(true), h('div', {class: 'gpio-layout'}, h('div', {class: 'sides'},
      side('A', a.report.gpio, b.report.gpio), side('B', b.report.gpio, a.report.gpio)), detail));
  }

  function diffPage() {
    const {a, b, differences} = data;
    document.getElementById('title').textContent = `peisim diff: ${a.name} \u2194 ${b.name}`;
    document.title = `peisim diff: ${a.name} ${b.name}`;
    view('overview', 'Differences', (n) => diffOverview(n, a, b, differences));
    view('blocks', 'Config blocks', (n) => diffBlocks(n, a, b, differences));
    view('gpio', 'GPIO pads', (n) => diffGpio(n, a, b));
  }

  // --- The sweep page: the lineage matrix --------------------------------------------------

  // The fields one setup byte moves in one block, as the detail panel lists them.
  function fieldList(title, fields, names) {
    return [h('h3', {}, title), h('ul', {class: 'field-list'}, fields.map((f) => h('li', {},
      h('strong', {}, `${names[f.block] || guidPrefix(f.block)}:${f.offset}`),
      ` ${widthText(f.size)} (${f.table}), moved by the values ${f.values.join(', ')}`)))];
  }
  const level = (n) => (n >= 8 ? 4 : n >= 4 ? 3 : n >= 2 ? 2 : 1);

  function matrixView(node, sweep, names) {
    const detail = h('aside', {class: 'pad-detail', 'aria-live': 'polite'},
      h('p', {}, 'Choose a cell to see the fields the setup byte moves in that block.'));
    const blockOrder = (sweep.blocks || []).map((b) => `${b.table} ${b.block}`);
    const tables = [];
    for (const v of sweep.variables || []) {
      const bytes = (sweep.bytes || []).filter((b) => b.variable === v.variable);
      if (!bytes.length) continue;
      const used = new Set(bytes.flatMap((b) => b.fields.map((f) => `${f.table} ${f.block}`)));
      const columns = blockOrder.filter((k) => used.has(k));
      const rows = bytes.map((b) => {
        const label = `${b.variable}+${b.offset}`;
        const cells = columns.map((k) => {
          const fields = b.fields.filter((f) => `${f.table} ${f.block}` === k);
          if (!fields.length) return h('td', {class: 'cell'});
          const block = k.slice(k.indexOf(' ') + 1);
          const name = names[block] || guidPrefix(block);
          const text = `${label} moves ${fields.length} field${fields.length > 1 ? 's' : ''} of ${name}`;
          return h('td', {class: `cell l${level(fields.length)}`}, h('button', {type: 'button', title: text,
            'aria-label': text, onclick: () => detail.replaceChildren(...fieldList(text, fields, names))},
          fields.length));
        });
        return h('tr', {'data-byte': label}, h('th', {scope: 'row'}, label), cells);
      });
      tables.push(h('details', {class: 'matrix-part', open: true},
        h('summary', {}, `${v.variable}: ${bytes.length} of ${v.size} bytes move fields in ${columns.length} blocks`),
        h('div', {class: 'matrix-scroll'}, h('table', {class: 'matrix'},
          h('thead', {}, h('tr', {}, h('th', {scope: 'col'}, 'Setup byte'), columns.map((k) => {
            const block = k.slice(k.indexOf(' ') + 1);
            return h('th', {scope: 'col', class: 'col', title: `${block} (${k.split(' ')[0]})`},
              h('span', {}, names[block] || guidPrefix(block)));
          }))), h('tbody', {}, rows)))));
    }
    node.append(h('p', {}, 'Each cell counts the fields of a block (columns) that a setup byte (rows) moves; ' +
      'darker and larger numbers move more. Choose a cell for its fields.'),
    h('ul', {class: 'legend'}, [1, 2, 4, 8].map((n, i) => h('li', {},
      h('span', {class: `swatch cell l${i + 1}`, 'aria-hidden': 'true'}), ` ${n}${i === 3 ? ' or more' : i ? '+' : ''}`))),
    h('div', {class: 'gpio-layout'}, h('div', {}, tables.length ? tables : h('p', {}, 'No byte tried moves a field.')), detail));
  }

  function sweepFieldsView(node, sweep, names) {
    const rows = (sweep.fields || []).map((f) => h('tr', {class: 'lineage-field'},
      h('td', {}, `${names[f.block] || guidPrefix(f.block)}:${f.offset}`), h('td', {}, f.table),
      h('td', {}, widthText(f.size)), h('td', {class: 'num'}, f.before),
      h('td', {}, f.drivers.map((d, i) => [i ? '; ' : '', `${d.variable}+${d.offset} = ${d.value} \u2192 ${d.after}`]))));
    node.append(h('p', {}, `${rows.length} fields move when one setup byte changes.`),
      table(['Field', 'Table', 'Width', 'Base run', 'Setup byte = value \u2192 field'], rows));
  }

  function sweepOverview(node, sweep) {
    node.append(definitions([
      ['Scenario', sweep.base], ['Values tried', (sweep.values || []).join(', ')],
      ['Runs', `${(sweep.runs || []).length} (${sweep.runs_made} made; the others equal the base run)`],
      ['Variables', (sweep.variables || []).map((v) => `${v.variable} (${v.size} bytes; swept ` +
        (v.ranges || []).map((r) => (r.first === r.last ? r.first : `${r.first}\u2013${r.last}`)).join(', ') + ')')
        .join('; ')],
    ]), h('ul', {class: 'counts'},
      h('li', {}, h('strong', {}, (sweep.bytes || []).length), ' setup bytes move fields'),
      h('li', {}, h('strong', {}, (sweep.fields || []).length), ' fields move')));
  }

  function sweepPage() {
    const sweep = data.sweep;
    document.getElementById('title').textContent = `peisim sweep: ${sweep.base}`;
    document.title = `peisim sweep: ${sweep.base}`;
    view('overview', 'Overview', (n) => sweepOverview(n, sweep));
    view('matrix', 'Lineage matrix', (n) => matrixView(n, sweep, data.names || {}));
    view('fields', 'Fields', (n) => sweepFieldsView(n, sweep, data.names || {}));
  }

  // --- Navigation -------------------------------------------------------------------------------

  function show() {
    const id = decodeURIComponent(location.hash.slice(1));
    const target = id && document.getElementById(id);
    const current = views.find((v) => v.id === id || (target && v.node.contains(target))) || views[0];
    if (!current) return null;
    for (const v of views) v.node.hidden = v !== current;
    for (const a of document.querySelectorAll('#nav a')) {
      if (a.dataset.view === current.id) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    }
    return current;
  }

  const pages = {run: runPage, diff: diffPage, sweep: sweepPage};
  (pages[data.page] || (() => reportError(`unknown page kind ${data.page}`)))();
  const main = document.getElementById('main');
  const nav = document.getElementById('nav');
  views.forEach((v, i) => {
    main.append(v.node);
    nav.append(h('a', {href: `#${v.id}`, 'data-view': v.id, title: `${v.title} (key ${i + 1})`}, v.title));
  });
  window.addEventListener('hashchange', () => {
    const current = show();
    if (!current) return;
    const target = location.hash.length > 1 && document.getElementById(location.hash.slice(1));
    (target && current.node.contains(target) ? target : current.node.querySelector('h2')).focus();
  });
  // Number keys pick a view, unless typing into a field.
  document.addEventListener('keydown', (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey || /^(INPUT|SELECT|TEXTAREA)$/.test(e.target.tagName)) return;
    const v = views[Number(e.key) - 1];
    if (v) location.hash = `#${v.id}`;
  });
  // Printing shows every view with every block unfolded.
  let folded = [];
  window.addEventListener('beforeprint', () => {
    folded = Array.from(document.querySelectorAll('details:not([open])'));
    for (const d of folded) d.open = true;
  });
  window.addEventListener('afterprint', () => { for (const d of folded) d.open = false; });
  show();
  document.body.dataset.renderMs = performance.now().toFixed(1);
  document.body.dataset.ready = '1';
})();
