// The scope file's functions and the page's own SHA-256, loaded in node
// exactly as the exceptions page carries them: digests against
// node:crypto, a checksum computed once outside the page, and one row per
// way an import refuses a file.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import vm from 'node:vm';

import { repoRoot } from './harness.mjs';

const sources = ['assets/js/sha256.js', 'assets/pages/exceptions_scope_file.js']
  .map((path) => readFileSync(join(repoRoot, path), 'utf8'));

// The two files' top-level names, read from one script context.
function load() {
  const context = vm.createContext({ TextEncoder });
  for (const source of sources) vm.runInContext(source, context);
  const names = [
    'sha256Hex', 'sha256HexOfText', 'scopeFileEntries', 'scopeFileChecksum', 'scopeFileOf', 'scopeFileTextOf',
    'scopeFileName', 'readScopeFile', 'scopeFileChoiceProblem', 'scopeImportedText', 'exportScopeFile',
    'isExportTime', 'SCOPE_FILE_MAX_BYTES', 'SCOPE_FILE_MAX_ENTRIES',
  ];
  return Object.fromEntries(names.map((name) => [name, vm.runInContext(name, context)]));
}

const scope = load();
const nodeHex = (bytes) => createHash('sha256').update(bytes).digest('hex');

test('the page\'s SHA-256 equals node:crypto for every length from 0 to 300 bytes and for 5 MiB', () => {
  for (let length = 0; length <= 300; length += 1) {
    const bytes = new Uint8Array(randomBytes(length));
    assert.equal(scope.sha256Hex(bytes), nodeHex(bytes), `${length} bytes`);
  }
  const big = new Uint8Array(randomBytes(5 * 1024 * 1024));
  assert.equal(scope.sha256Hex(big), nodeHex(big));
  // Texts go in as UTF-8: two-, three- and four-byte characters.
  for (const text of ['', 'abc', 'é', 'Straße ✓', '😀', 'a😀b€c'.repeat(50), '\u2028\uFEFF']) {
    assert.equal(scope.sha256HexOfText(text), nodeHex(Buffer.from(text, 'utf8')), JSON.stringify(text));
  }
});

// A small fixture whose checksum was computed once with Python:
//   json.dumps(content, separators=(",", ":"), ensure_ascii=False), hashlib.sha256
const goldenEntries = [
  { key: '1', id: '1', summary: 'Accounts are reviewed', in_scope: true },
  { key: 'a/b c&<x>', id: '7', summary: 'Tom & "Jerry" <b>bold</b> \\ é 😀\t\n\u0001\u007f/', in_scope: false },
  { key: 'constructor', id: '', summary: '', in_scope: true },
];
const goldenTime = '2026-12-16T10:20:30.456Z';
const goldenChecksum = 'sha256:1e8f7c0207899a669e45d8e55ea22b4d10743124ba3b019a4bd575b844e5aeec';
const catalogKeys = ['1', 'a/b c&<x>', 'constructor'];

test('the checksum is the one computed outside the page', () => {
  const file = scope.scopeFileOf(goldenEntries, goldenTime);
  assert.equal(file.checksum, goldenChecksum);
  assert.equal(scope.scopeFileChecksum({ ...file, checksum: 'ignored' }), goldenChecksum);
});

test('the exported text is the file in its layout: two spaces, members in order, one line feed', () => {
  const items = [
    { key: ' 1 ', id: ' 1 ', summary: ' Accounts are reviewed ' },
    { key: '1', id: 'duplicate', summary: 'left out' },
    { key: '   ', id: 'blank key', summary: 'left out' },
    { key: 'constructor', summary: null },
  ];
  const entries = scope.scopeFileEntries(items, new Set(['1']));
  assert.deepEqual(JSON.parse(JSON.stringify(entries)), [
    { key: '1', id: '1', summary: ' Accounts are reviewed ', in_scope: true },
    { key: 'constructor', id: '', summary: '', in_scope: false },
  ]);
  const text = scope.scopeFileTextOf(scope.scopeFileOf(entries, goldenTime));
  assert.ok(text.endsWith('}\n') && !text.endsWith('\n\n'));
  assert.deepEqual(Object.keys(JSON.parse(text)), ['format', 'version', 'application', 'exported_at', 'scope', 'checksum']);
  assert.deepEqual(Object.keys(JSON.parse(text).scope[0]), ['key', 'id', 'summary', 'in_scope']);
  assert.match(text, /^\{\n  "format": "security-nfr-scope",\n  "version": 2,\n  "application": "veskapp",\n/);
  assert.match(text, /\n  "scope": \[\n    \{\n      "key": "1",\n/);

  const exported = scope.exportScopeFile(items, new Set(['1']), ['1', 'constructor'], new Date(Date.UTC(2026, 11, 16, 23, 59, 59, 7)));
  assert.equal(exported.ok, true);
  assert.equal(exported.name, 'security-nfr-scope-2026-12-16.json');
  assert.equal(JSON.parse(exported.text).exported_at, '2026-12-16T23:59:59.007Z');
});

test('an export that its own import would refuse is not offered', () => {
  const now = new Date(Date.UTC(2026, 11, 16));
  const cases = [
    ['a key with a tab', [{ key: 'a\tb', id: '1' }], 'entry 1 of the file is not a Security NFR as this application exports one.'],
    ['an identifier over 256 units', [{ key: 'k', id: 'x'.repeat(257) }], 'entry 1 of the file is not a Security NFR as this application exports one.'],
    ['a summary over 20,000 units', [{ key: 'k', summary: 's'.repeat(20001) }], 'entry 1 of the file is not a Security NFR as this application exports one.'],
    ['10,001 NFRs', Array.from({ length: 10001 }, (_, i) => ({ key: `k${i}` })), 'the list of Security NFRs in the file is not valid.'],
  ];
  for (const [why, items, reason] of cases) {
    const keys = [...new Set(items.map((item) => item.key.trim()))];
    const got = scope.exportScopeFile(items, new Set(keys), keys, now);
    assert.deepEqual({ ...got }, { ok: false, reason }, why);
  }
});

// The exported file as an object, changed by `change`, as text.
function fileText(change = (file) => file, entries = goldenEntries) {
  const file = JSON.parse(scope.scopeFileTextOf(scope.scopeFileOf(entries, goldenTime)));
  return JSON.stringify(change(file) ?? file, null, 2);
}

const notNFR = (n) => `entry ${n} of the file is not a Security NFR as this application exports one.`;
const entry2 = (change) => (file) => { change(file.scope[1]); };
const tail = ' The catalog has changed since the file was exported, or the file is from another catalog. Export the scope again.';

test('an import reads only an unchanged file that this application exported', () => {
  const set = (name, value) => (file) => { file[name] = value; };
  const resealed = (change) => fileText((file) => {
    change(file);
    file.checksum = scope.scopeFileChecksum(file);
  });
  const cases = [
    // [why, text, the reason, or the keys in scope and the unlisted count]
    ['the file as exported', fileText(), { scope: ['1', 'constructor'], unlisted: 0 }],
    ['compact', JSON.stringify(JSON.parse(fileText())), { scope: ['1', 'constructor'], unlisted: 0 }],
    ['reindented by four with CR LF', fileText().replace(/\n/g, '\r\n').replace(/^( +)/gm, '$1$1'), { scope: ['1', 'constructor'], unlisted: 0 }],
    ['members and entry members reordered', JSON.stringify(Object.fromEntries(Object.entries(JSON.parse(fileText())).reverse()
      .map(([name, value]) => [name, name === 'scope' ? value.map((e) => Object.fromEntries(Object.entries(e).reverse())) : value]))),
      { scope: ['1', 'constructor'], unlisted: 0 }],
    ['a member named twice, the last value right', fileText().replace('"application": "veskapp"', '"application": "other", "application": "veskapp"'),
      { scope: ['1', 'constructor'], unlisted: 0 }],
    ['a member named twice, the last value wrong', fileText().replace('"application": "veskapp"', '"application": "veskapp", "application": "other"'),
      'the file was not exported from this application.'],
    ['text over 5 MiB', ' '.repeat(scope.SCOPE_FILE_MAX_BYTES - 1) + '{}', 'the file is larger than a scope file can be.'],
    ['not JSON', '{"format": ', 'the file is not JSON.'],
    ['an array', '[]', 'the file is not a scope file.'],
    ['null', 'null', 'the file is not a scope file.'],
    ['another format', fileText(set('format', 'security-nfr-scope ')), 'the file is not a scope file.'],
    ['version as text', fileText(set('version', '2')), 'the file is not a scope file.'],
    ['version 2.5', fileText(set('version', 2.5)), 'the file is not a scope file.'],
    ['version 1', fileText(set('version', 1)), 'the file is a scope file of version 1 and this application reads version 2. Export the scope again.'],
    ['version 3', fileText(set('version', 3)), 'the file is a scope file of version 3 and this application reads version 2. Export the scope again.'],
    ['version 999', fileText(set('version', 999)), 'the file is a scope file of version 999 and this application reads version 2. Export the scope again.'],
    ['version 0', fileText(set('version', 0)), 'the file is not a scope file.'],
    ['version 1000', fileText(set('version', 1000)), 'the file is not a scope file.'],
    ['an added member', fileText(set('comment', 'mine')), 'the file does not have the fields of a scope file.'],
    ['an added member, resealed', resealed(set('comment', 'mine')), 'the file does not have the fields of a scope file.'],
    ['an added __proto__ member', fileText().replace('{\n', '{\n  "__proto__": {},\n'), 'the file does not have the fields of a scope file.'],
    ['a missing member', fileText((file) => { delete file.exported_at; }), 'the file does not have the fields of a scope file.'],
    ['another application', fileText(set('application', 'VESK')), 'the file was not exported from this application.'],
    ['30 February', resealed(set('exported_at', '2026-02-30T10:20:30.456Z')), 'the time the file was exported is not valid.'],
    ['month 13', resealed(set('exported_at', '2026-13-01T10:20:30.456Z')), 'the time the file was exported is not valid.'],
    ['24 o\'clock', resealed(set('exported_at', '2026-12-16T24:00:00.000Z')), 'the time the file was exported is not valid.'],
    ['no milliseconds', resealed(set('exported_at', '2026-12-16T10:20:30Z')), 'the time the file was exported is not valid.'],
    ['a time zone offset', resealed(set('exported_at', '2026-12-16T10:20:30.456+00:00')), 'the time the file was exported is not valid.'],
    ['a time as a number', fileText(set('exported_at', 1797416430456)), 'the time the file was exported is not valid.'],
    ['an upper-case checksum', fileText((file) => { file.checksum = file.checksum.toUpperCase().replace('SHA256', 'sha256'); }), 'the file has no valid checksum.'],
    ['a checksum without its prefix', fileText((file) => { file.checksum = file.checksum.slice(7); }), 'the file has no valid checksum.'],
    ['a scope that is an object', fileText(set('scope', {})), 'the list of Security NFRs in the file is not valid.'],
    ['10,001 entries', fileText((file) => { file.scope = Array.from({ length: 10001 }, (_, i) => ({ key: `k${i}`, id: '', summary: '', in_scope: true })); }),
      'the list of Security NFRs in the file is not valid.'],
    ['an entry that is an array', fileText(entry2((e) => e.key)).replace(/\{\s*"key": "a\/b c&<x>"[^}]*\}/, '["a/b c&<x>"]'), notNFR(2)],
    ['a key with a tab', fileText(entry2((e) => { e.key = 'a\tb'; })), notNFR(2)],
    ['a key with DEL', fileText(entry2((e) => { e.key = 'a\u007fb'; })), notNFR(2)],
    ['a key with blanks around it', fileText(entry2((e) => { e.key = ' x'; })), notNFR(2)],
    ['an empty key', fileText(entry2((e) => { e.key = ''; })), notNFR(2)],
    ['a key of 257 units', fileText(entry2((e) => { e.key = 'k'.repeat(257); })), notNFR(2)],
    ['an identifier with a line feed', fileText(entry2((e) => { e.id = '7\n'; })), notNFR(2)],
    ['an identifier that is a number', fileText(entry2((e) => { e.id = 7; })), notNFR(2)],
    ['a summary of 20,001 units', fileText(entry2((e) => { e.summary = 's'.repeat(20001); })), notNFR(2)],
    ['in_scope as text', fileText(entry2((e) => { e.in_scope = 'false'; })), notNFR(2)],
    ['an entry member more', fileText(entry2((e) => { e.weight = 3; })), notNFR(2)],
    ['an entry member less', fileText(entry2((e) => { delete e.summary; })), notNFR(2)],
    ['a key named twice', fileText((file) => { file.scope[2].key = '1'; }), 'entry 3 of the file names a Security NFR the file has already named.'],
    ['a changed summary', fileText(entry2((e) => { e.summary += '.'; })), 'the file has been changed since it was exported.'],
    ['a changed key', fileText(entry2((e) => { e.key = 'a/b c&<y>'; })), 'the file has been changed since it was exported.'],
    ['a changed identifier', fileText(entry2((e) => { e.id = '8'; })), 'the file has been changed since it was exported.'],
    ['a changed mark', fileText(entry2((e) => { e.in_scope = true; })), 'the file has been changed since it was exported.'],
    ['a changed time', fileText(set('exported_at', '2026-12-16T10:20:30.457Z')), 'the file has been changed since it was exported.'],
    ['a changed checksum', fileText((file) => { file.checksum = file.checksum.replace(/.$/, (c) => (c === '0' ? '1' : '0')); }),
      'the file has been changed since it was exported.'],
    ['a key the catalog lacks', fileText(() => {}, [...goldenEntries, { key: 'gone', id: '', summary: '', in_scope: false }]),
      '1 Security NFR in the file is not in the catalog.' + tail],
    ['two keys the catalog lacks', fileText(() => {}, [{ key: 'gone', id: '', summary: '', in_scope: true }, ...goldenEntries,
      { key: 'also gone', id: '', summary: '', in_scope: false }]), '2 Security NFRs in the file are not in the catalog.' + tail],
    ['fewer NFRs than the catalog', fileText(() => {}, goldenEntries.slice(1)), { scope: ['constructor'], unlisted: 1 }],
    ['no NFR at all', fileText(() => {}, []), { scope: [], unlisted: 3 }],
  ];
  for (const [why, text, expected] of cases) {
    const got = scope.readScopeFile(text, catalogKeys);
    if (typeof expected === 'string') {
      assert.deepEqual({ ...got }, { ok: false, reason: expected }, why);
    } else {
      assert.equal(got.ok, true, `${why}: ${got.reason}`);
      assert.deepEqual({ scope: [...got.scope], unlisted: got.unlisted }, expected, why);
    }
  }
});

test('10,000 entries are as many as a file may hold', () => {
  const entries = Array.from({ length: scope.SCOPE_FILE_MAX_ENTRIES }, (_, i) => ({ key: `k${i}`, id: `${i}`, summary: 's', in_scope: i % 2 === 0 }));
  const got = scope.readScopeFile(fileText(() => {}, entries), entries.map((entry) => entry.key));
  assert.equal(got.ok, true, got.reason);
  assert.equal(got.scope.size, 5000);
});

test('the time check never hands an invalid date to the ISO writer', () => {
  for (const text of ['2026-13-01T00:00:00.000Z', '2026-00-10T00:00:00.000Z', '2026-12-32T00:00:00.000Z', '9999-99-99T99:99:99.999Z']) {
    assert.equal(scope.isExportTime(text), false, text);
  }
  assert.equal(scope.isExportTime('2024-02-29T23:59:59.999Z'), true);
  assert.equal(scope.isExportTime('2026-02-29T23:59:59.999Z'), false);
});

test('a chosen file is checked by number, name, size and type before it is read', () => {
  const file = (name, size, type = 'application/json') => ({ name, size, type });
  const cases = [
    ['two files', [file('a.json', 10), file('b.json', 10)], 'choose one file.'],
    ['a text file', [file('scope.txt', 10)], 'the file is not a .json file.'],
    ['a name that only contains .json', [file('scope.json.bak', 10)], 'the file is not a .json file.'],
    ['an empty file', [file('scope.json', 0)], 'the file is empty.'],
    ['a file over 5 MiB', [file('scope.json', 5 * 1024 * 1024 + 1)], 'the file is larger than a scope file can be.'],
    ['another type', [file('scope.json', 10, 'text/plain')], 'the file is not a JSON file.'],
    ['exactly 5 MiB', [file('scope.json', 5 * 1024 * 1024)], ''],
    ['an upper-case extension and no type', [file('SCOPE.JSON', 10, '')], ''],
  ];
  for (const [why, files, expected] of cases) assert.equal(scope.scopeFileChoiceProblem(files), expected, why);
});

test('the import message counts the scope and the catalog\'s NFRs the file does not list', () => {
  const keys = ['1', '2', '3'];
  const cases = [
    [0, 'Scope imported: 2 of 3 Security NFRs in scope.'],
    [1, 'Scope imported: 2 of 3 Security NFRs in scope; 1 Security NFR of the catalog is not in the file and is out of scope.'],
    [2, 'Scope imported: 2 of 3 Security NFRs in scope; 2 Security NFRs of the catalog are not in the file and are out of scope.'],
  ];
  for (const [unlisted, text] of cases) assert.equal(scope.scopeImportedText(new Set(['1', '3']), keys, unlisted), text);
});
