#include <algorithm>
#include <string>

#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/workbook_internal.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {

std::string layout::ex(int col) const { return xlsx::SheetRef(kExceptionsSheet, xlsx::AbsRange(col, 6, col, exLast)); }

std::string layout::lk(int col) const { return xlsx::SheetRef(kLinksSheet, xlsx::AbsRange(col, 2, col, lkLast)); }

std::string layout::ct(int col) const {
  return xlsx::SheetRef(kRequirementsSheet, xlsx::AbsRange(col, 2, col, ctLast));
}

layout layoutOf(const evaluation& ev) {
  layout lay;
  lay.exLast = std::max(6, 5 + static_cast<int>(ev.nfrs.size()));
  lay.lkLast = std::max(2, 1 + static_cast<int>(ev.links.size()));
  lay.ctLast = std::max(2, 1 + static_cast<int>(ev.requirements.size()));
  // The list always opens with the six STRIDE threats; the floor keeps the
  // columns fixed even for an evaluation that was not made by evaluate.
  lay.threatCount = std::max(6, static_cast<int>(ev.threatList.size()));
  lay.exceptedCol = lay.threatCount + 10;
  return lay;
}

std::string summaryCell(int row) { return xlsx::SheetRef(kSummarySheet, xlsx::Abs(2, row)); }

double shareOf(const WeightedCoverage& w) { return static_cast<double>(w.Share()) / 100; }

WorkbookBuild Build(const std::vector<securitynfr::NFR>& nfrs, const std::vector<nfrlink::LinkRow>& links,
                    const std::vector<requirementcatalog::Requirement>& requirements, const Exercise& exercise) {
  const evaluation ev = evaluate(nfrs, links, requirements, exercise);
  const layout lay = layoutOf(ev);
  xlsx::Workbook book = xlsx::New();
  writeGuide(book.AddSheet(std::string(kGuideSheet)), ev, exercise);
  writeExceptions(book.AddSheet(std::string(kExceptionsSheet)), lay, ev);
  writeSummary(book.AddSheet(std::string(kSummarySheet)), lay, ev);
  writeNFRDetail(book.AddSheet(std::string(kNFRDetailSheet)), lay, ev);
  writeRequirementDetail(book.AddSheet(std::string(kRequirementDetailSheet)), lay, ev);
  const doraModel dora = doraOf(ev);
  writeDORA(book.AddSheet(std::string(kDORASheet)), dora);
  writeLinks(book.AddSheet(std::string(kLinksSheet)), lay, ev);
  writeRequirements(book.AddSheet(std::string(kRequirementsSheet)), lay, ev);
  writeDORAData(book.AddSheet(std::string(kDORADataSheet)), lay, dora);
  book.Active = 1;
  return WorkbookBuild{std::move(book), ev.result};
}

}  // namespace vesk::exceptionbook
