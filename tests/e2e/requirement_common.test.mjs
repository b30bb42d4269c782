// The rules the requirement pages share, in node: family names, the shown
// type, the appendix order, and which Security NFRs a requirement links to.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';

import { repoRoot } from './harness.mjs';

const source = ['page_common.js', 'requirement_common.js']
  .map((name) => readFileSync(join(repoRoot, 'assets', 'js', name), 'utf8')).join('\n');
const context = vm.createContext({ Intl });
vm.runInContext(`${source}\nthis.VeskRequirements = VeskRequirements;`, context);
const R = context.VeskRequirements;

test('family names come from the 20 families, else the code, else "Unknown family"', () => {
  const cases = [
    ['AC', 'Access Control'],
    [' sc ', 'System and Communications Protection'],
    ['pt', 'Personally Identifiable Information Processing and Transparency'],
    ['XY', 'XY'],
    ['constructor', 'constructor'],
    ['', 'Unknown family'],
    [null, 'Unknown family'],
  ];
  for (const [code, name] of cases) assert.equal(R.familyName(code), name, String(code));
  assert.equal(R.FAMILY_NAMES.size, 20);
});

test('the shown type replaces a leading "control" in any case and stands in for a missing type', () => {
  const cases = [
    ['Control', 'Requirement'],
    ['Control Enhancement', 'Requirement Enhancement'],
    ['CONTROL', 'Requirement'],
    ['Controller', 'Requirementler'],
    ['Contro', 'Contro'],
    ['Policy control', 'Policy control'],
    ['', 'Requirement'],
    [undefined, 'Requirement'],
  ];
  for (const [type, shown] of cases) assert.equal(R.shownType(type), shown, String(type));
});

test('appendix fields sort without regard to case or accents and keep every key', () => {
  const appendix = JSON.parse('{"b": 1, "__proto__": "p", "Étude": 2, "a": null, "constructor": [1], "A2": true}');
  assert.deepEqual(Array.from(R.appendixFields(appendix), ([name]) => name), ['__proto__', 'a', 'A2', 'b', 'constructor', 'Étude']);
  assert.equal(R.appendixFields(null).length, 0);
  assert.equal(R.appendixFields(['x']).length, 0);
  const values = [['text', 'text'], [null, ''], [42, '42'], [false, 'false'], [[1, 'a'], '[\n  1,\n  "a"\n]'],
    [{ k: { n: 1 } }, '{\n  "k": {\n    "n": 1\n  }\n}']];
  for (const [value, shown] of values) assert.equal(R.valueText(value), shown, JSON.stringify(value));
  assert.deepEqual([...R.functionalBullets('a; b\r\nc\rd;;\n  ;e  ')], ['a', 'b', 'c', 'd', 'e']);
  assert.deepEqual([...R.functionalBullets(' ;\n ')], []);
});

test('linked NFRs: matched rows of the requirement, one per NFR, any text as a key, in NFR id order', () => {
  const row = (nfr_key, nfr_id, requirement_id, matched = true, nfr_summary = `summary ${nfr_key}`) =>
    ({ nfr_key, nfr_id, requirement_id, matched, nfr_summary });
  const rows = [
    row('constructor', '10', 'SI-10'),
    row('__proto__', '2', ' si-10 '),
    row('toString', '1', 'SI-10'),
    row('hasOwnProperty', '1a', 'SI-10'),
    row('constructor', '10', 'SI-10', true, 'a second row of the same NFR'),
    row('unmatched', '0', 'SI-10', false),
    row('other', '0', 'SI-1'),
    row('', 'A10', 'SI-10', true, 'known by its id'),
    row('', 'a9', 'SI-10', true, 'known by its id too'),
    row('', '', 'SI-10', true, 'known by its summary'),
    row(' ', ' ', 'SI-10', true, ' '),
  ];
  const picked = R.linkedNFRs(rows, 'SI-10');
  assert.deepEqual(Array.from(picked, (r) => [r.nfr_key, r.nfr_id, r.nfr_summary]), [
    ['', '', 'known by its summary'],
    ['toString', '1', 'summary toString'],
    ['hasOwnProperty', '1a', 'summary hasOwnProperty'],
    ['__proto__', '2', 'summary __proto__'],
    ['constructor', '10', 'summary constructor'],
    ['', 'a9', 'known by its id too'],
    ['', 'A10', 'known by its id'],
  ]);
  assert.equal(R.linkedNFRs(rows, 'XX-1').length, 0);
  assert.equal(R.linkedNFRs(null, 'SI-10').length, 0);
});
