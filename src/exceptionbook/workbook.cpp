/*
 * Evaluates NFRs, link rows and requirements once and lays the outcome out as a workbook, sheet by
 * sheet in tab order. Row and column bounds are worked out from the evaluation before the first
 * sheet is added, so a formula can name a range on a sheet that comes later. Both public entry
 * points run the same steps and differ only in when the long sheets' cells are put: during the
 * build, or from shared read-only state while the package is written.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/workbook_internal.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {

std::string layout::ex(int col) const { return xlsx::SheetRef(kExceptionsSheet, xlsx::AbsRange(col, 6, col, exLast)); }

std::string layout::lk(int col) const { return xlsx::SheetRef(kLinksSheet, xlsx::AbsRange(col, 2, col, lkLast)); }

std::string layout::ct(int col) const {
  return xlsx::SheetRef(kRequirementsSheet, xlsx::AbsRange(col, 2, col, ctLast));
}

// The floors keep each range from running backwards when a list is empty. With 40 NFRs exLast is
// 45; with none, 5 + 0 would end a range above its first row 6, so it stays 6 and covers one row.
layout layoutOf(const evaluation& ev) {
  layout lay;
  lay.exLast = std::max(6, 5 + static_cast<int>(ev.nfrs.size()));
  lay.lkLast = std::max(2, 1 + static_cast<int>(ev.links.size()));
  lay.ctLast = std::max(2, 1 + static_cast<int>(ev.requirements.size()));
  // The list always opens with the six STRIDE threats; the floor keeps the
  // columns fixed even for an evaluation that was not made by evaluate.
  lay.threatCount = std::max(6, static_cast<int>(ev.threatList.size()));
  // Moves with the threat list: 6 threats give column 16, 8 give column 18.
  lay.exceptedCol = lay.threatCount + 10;
  return lay;
}

std::string summaryCell(int row) { return xlsx::SheetRef(kSummarySheet, xlsx::Abs(2, row)); }

// The cast makes the division floating point: a share of 58 becomes 0.58.
double shareOf(const WeightedCoverage& w) { return static_cast<double>(w.Share()) / 100; }

namespace {

// What the sheets are written from; the rows of a streamed workbook read it
// while the package is written, so its sheets share it.
struct bookState {
  // lay and dora are both derived from ev, so they hold only as long as ev stays unchanged.
  evaluation ev;
  layout lay;
  doraModel dora;
};

// A long sheet: planned now; its cells put now, or by the sheet each time it is written.
template <class Put>
void fill(xlsx::Sheet& sheet, bool streamed, const std::shared_ptr<const bookState>& state, xlsx::Sheet::Extent extent,
          Put put) {
  if (streamed) {
    // Captures by value: the shared pointer keeps the state alive after buildBook has returned. As
    // this can run more than once, `put` must give the same cells on each call.
    sheet.Stream(extent, [state, put](xlsx::Cells& out) { put(out, *state); });
  } else {
    // The extent plays no part here, since the cells go straight into the sheet.
    put(sheet, *state);
  }
}

WorkbookBuild buildBook(const std::vector<securitynfr::NFR>& nfrs, const std::vector<nfrlink::LinkRow>& links,
                        const std::vector<requirementcatalog::Requirement>& requirements, const Exercise& exercise,
                        bool streamed) {
  // Filled through a non-const pointer, evaluation first because the next two steps read it, then
  // held only as const.
  auto owned = std::make_shared<bookState>();
  owned->ev = evaluate(nfrs, links, requirements, exercise);
  owned->lay = layoutOf(owned->ev);
  owned->dora = doraOf(owned->ev);
  const std::shared_ptr<const bookState> state = std::move(owned);
  const evaluation& ev = state->ev;
  const layout& lay = state->lay;

  xlsx::Workbook book = xlsx::New();
  // The exercise is not kept in bookState, so the guide is written now in either mode.
  writeGuide(book.AddSheet(std::string(kGuideSheet)), ev, exercise);

  // Each sheet reference is last used before the next AddSheet call; keep it so when adding steps.
  xlsx::Sheet& exceptions = book.AddSheet(std::string(kExceptionsSheet));
  planExceptions(exceptions, lay);
  fill(exceptions, streamed, state, exceptionsExtent(lay, ev),
       [](xlsx::Cells& out, const bookState& s) { putExceptions(out, s.lay, s.ev); });

  writeSummary(book.AddSheet(std::string(kSummarySheet)), lay, ev);

  xlsx::Sheet& nfrDetail = book.AddSheet(std::string(kNFRDetailSheet));
  planNFRDetail(nfrDetail);
  fill(nfrDetail, streamed, state, nfrDetailExtent(ev),
       [](xlsx::Cells& out, const bookState& s) { putNFRDetail(out, s.lay, s.ev); });

  xlsx::Sheet& requirementDetail = book.AddSheet(std::string(kRequirementDetailSheet));
  planRequirementDetail(requirementDetail);
  fill(requirementDetail, streamed, state, requirementDetailExtent(ev),
       [](xlsx::Cells& out, const bookState& s) { putRequirementDetail(out, s.lay, s.ev); });

  writeDORA(book.AddSheet(std::string(kDORASheet)), state->dora);

  xlsx::Sheet& linkSheet = book.AddSheet(std::string(kLinksSheet));
  planLinks(linkSheet, lay);
  fill(linkSheet, streamed, state, linksExtent(ev),
       [](xlsx::Cells& out, const bookState& s) { putLinks(out, s.lay, s.ev); });

  xlsx::Sheet& requirementSheet = book.AddSheet(std::string(kRequirementsSheet));
  planRequirements(requirementSheet, lay);
  fill(requirementSheet, streamed, state, requirementsExtent(lay, ev),
       [](xlsx::Cells& out, const bookState& s) { putRequirements(out, s.lay, s.ev); });

  xlsx::Sheet& doraData = book.AddSheet(std::string(kDORADataSheet));
  planDORAData(doraData, state->dora);
  fill(doraData, streamed, state, doraDataExtent(state->dora),
       [](xlsx::Cells& out, const bookState& s) { putDORAData(out, s.lay, s.dora); });

  book.Active = 1;
  // The result is read through a const reference and so cannot be moved out, which leaves the
  // evaluation whole for sheets still to be streamed.
  return WorkbookBuild{std::move(book), ev.result};
}

}  // namespace

WorkbookBuild Build(const std::vector<securitynfr::NFR>& nfrs, const std::vector<nfrlink::LinkRow>& links,
                    const std::vector<requirementcatalog::Requirement>& requirements, const Exercise& exercise) {
  return buildBook(nfrs, links, requirements, exercise, false);
}

WorkbookBuild BuildStreamed(const std::vector<securitynfr::NFR>& nfrs, const std::vector<nfrlink::LinkRow>& links,
                            const std::vector<requirementcatalog::Requirement>& requirements,
                            const Exercise& exercise) {
  return buildBook(nfrs, links, requirements, exercise, true);
}

}  // namespace vesk::exceptionbook
