// The figure cards of a report page, as the tests of several pages read them.

// Every figure card as { title: { label: [values...] } }.
export function readFigures(page) {
  return page.evaluate(() => {
    const out = {};
    for (const table of document.querySelectorAll('main .reports table')) {
      const rows = {};
      for (const tr of table.querySelectorAll('tbody tr')) {
        const [label, ...values] = Array.from(tr.cells, (cell) => cell.textContent);
        rows[label] = values;
      }
      out[table.querySelector('thead th').textContent] = rows;
    }
    return out;
  });
}
