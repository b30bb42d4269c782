// The catalogs of the Security NFR and link page tests, and their import
// into a running server. Keys that are names of object members or of other
// routes, and texts holding markup, are there on purpose.

import assert from 'node:assert/strict';

// Markup in catalog texts: if it ever became markup, it would count here.
export const injected = '<img src=x onerror="window.__injected = (window.__injected || 0) + 1">';
export const awkwardKey = 'a/b c&<x>';

// Filler keys 1 to 30 put key 12 below the first screen of a short window.
function fillers() {
  const out = {};
  for (let i = 1; i <= 30; i++) {
    if (i === 12) continue;
    out[String(i)] = {
      Summary: `Filler requirement ${i}`,
      ID: String(i),
      Domain: i % 2 ? 'Identity' : 'Logging',
      Weight: (i % 5) + 1,
      'NIST Mapping': i === 5 ? 'none yet' : 'AC-3',
    };
  }
  return out;
}

// The catalog as an object; its "__proto__" member is an own member.
export function nfrCatalog() {
  const catalog = {
    ...fillers(),
    12: {
      Summary: 'Deep linked',
      ID: '12',
      'Issue Type': 'Story',
      Domain: 'Identity',
      Weight: 2,
      'NIST Mapping': 'SC-7.1, AC-2(1)(a)',
      Description: 'Line one\nLine two',
      'Additional Details': '',
      Implementation: 'Do <b>this</b> & that',
    },
    constructor: { Summary: 'Key constructor', ID: 'C-1', Domain: 'Identity', Weight: 3, 'NIST Mapping': 'AU-2' },
    links: { Summary: 'Key links', ID: 'L-1', Domain: 'Network', Weight: 3, 'NIST Mapping': 'SC-8' },
    import: { Summary: 'Key import', ID: 'I-1', Domain: 'Network', Weight: 3, 'NIST Mapping': 'SC-8' },
    [awkwardKey]: {
      Summary: `Tom & "Jerry" ${injected}`,
      ID: '7',
      Domain: `Odd ${injected}`,
      Weight: 4,
      'NIST Mapping': 'AC-2',
      Description: injected,
    },
    unmapped: { Summary: 'No mapping here', ID: 'U-1', Domain: 'Network', Weight: 1, 'NIST Mapping': '' },
    unmatched: { Summary: 'Names a missing requirement', ID: 'U-2', Domain: 'Network', Weight: 5, 'NIST Mapping': 'ZZ-99' },
    override: { Summary: 'Linked by hand', ID: 'O-1', Domain: 'Network', Weight: 3, 'NIST Mapping': 'QQ-1' },
  };
  // Written as a literal member, "__proto__" would set the prototype instead.
  Object.defineProperty(catalog, '__proto__', {
    value: { Summary: 'Key proto', ID: 'P-1', Domain: 'Logging', Weight: 3, 'NIST Mapping': 'AU-2' },
    enumerable: true,
    writable: true,
    configurable: true,
  });
  return catalog;
}

export const nfrCatalogFile = () => JSON.stringify(nfrCatalog());

export function requirementCatalogFile() {
  const req = (id, name, type = 'Control') => [id, { nist: { control_id: id, name, type } }];
  return JSON.stringify(Object.fromEntries([
    req('AC-2', 'Account Management'),
    req('AC-2(1)', 'Automated Account Management', 'Control Enhancement'),
    req('AC-3', 'Access Enforcement'),
    req('AU-2', 'Event Logging'),
    req('SC-7', 'Boundary Protection'),
    req('SC-7(1)', 'Physically Separated Subnetworks', 'Control Enhancement'),
    req('SC-8', 'Transmission Confidentiality'),
    req('IA-5', 'Authenticator Management'),
    req('CM-6', `Configuration Settings ${injected}`, 'Control Enhancement'),
    req('PL-1', 'Policy and Procedures', ''),
  ]));
}

// POSTs `body` to `path`, insists on 200 and returns the JSON answer.
export async function post(server, path, body) {
  const res = await fetch(server.url(path), { method: 'POST', body });
  const text = await res.text();
  assert.equal(res.status, 200, `${path}: ${text}`);
  return JSON.parse(text);
}

// Replaces both catalogs with the fixture and links "override" to IA-5 by hand.
export async function loadFixture(server) {
  await post(server, '/requirements/import', requirementCatalogFile());
  const nfrs = await post(server, '/security-nfrs/import', nfrCatalogFile());
  const res = await fetch(server.url('/security-nfrs/links/overrides'), {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ nfr_key: 'override', mapping_requirement_id: 'QQ-1', override_requirement_id: 'IA-5', matched: true }),
  });
  assert.equal(res.status, 204, await res.text());
  return nfrs;
}

// The stored catalog as the list endpoint answers it, by key.
export async function storedNFRs(server) {
  const res = await fetch(server.url('/security-nfrs/data'));
  assert.equal(res.status, 200);
  return new Map((await res.json()).map((n) => [n.key, n]));
}
