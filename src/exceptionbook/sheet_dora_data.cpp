#include <cstddef>
#include <string>
#include <vector>

#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/workbook_internal.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {
namespace {

using xlsx::Ref;

// Exceptions and Links columns that the flags read.
constexpr int kExKey = 11;
constexpr int kExInScope = 12;
constexpr int kExSelected = 13;
constexpr int kLinkRequirement = 5;
constexpr int kLinkExcepted = 10;

// Column `col` of this sheet from row 2 to `last`, without a sheet name.
std::string here(int col, int last) { return xlsx::AbsRange(col, 2, col, last); }

// EXACT: the evaluation tells keys and identifiers apart byte for byte, = ignores letter case.
std::string exceptionsFlag(const layout& lay, int keyCol, int row, int flagCol) {
  return "SUMPRODUCT(EXACT(" + lay.ex(kExKey) + "," + Ref(keyCol, row) + ")*" + lay.ex(flagCol) + ")";
}

void writeCitations(xlsx::Sheet& sheet, const doraModel& dora) {
  const std::string pairCite = here(13, pairsLast(dora));
  const std::string reqCite = here(18, requirementsLast(dora));
  for (std::size_t i = 0; i < dora.rows.size(); ++i) {
    const DORARow& row = dora.rows[i];
    const int r = 2 + static_cast<int>(i);
    const std::string a = Ref(1, r);
    sheet.Set(r, 1, xlsx::Int(static_cast<std::int64_t>(i) + 1));
    sheet.Set(r, 2, xlsx::Text(row.Regulation));
    sheet.Set(r, 3, xlsx::Text(row.Reference));
    sheet.Set(r, 4, xlsx::Text(row.Title));
    sheet.Set(r, 5, xlsx::Int(row.RTS ? 2 : 1));
    auto sum = [&](const std::string& cite, int col, int last) {
      return "SUMPRODUCT((" + cite + "=" + a + ")*" + here(col, last) + ")";
    };
    sheet.Set(r, 6, xlsx::FormulaNumber(sum(pairCite, 14, pairsLast(dora)), static_cast<double>(row.NFRsInScope)));
    sheet.Set(
        r, 7,
        xlsx::FormulaNumber(sum(reqCite, 19, requirementsLast(dora)), static_cast<double>(row.RequirementsInScope)));
    sheet.Set(r, 8, xlsx::FormulaNumber(sum(pairCite, 15, pairsLast(dora)), static_cast<double>(row.Exceptions)));
    sheet.Set(
        r, 9,
        xlsx::FormulaNumber(sum(reqCite, 20, requirementsLast(dora)), static_cast<double>(row.MissedRequirements)));
  }
  std::int64_t order = 0;
  for (std::size_t i = 0; i < dora.rows.size(); ++i) {
    const int r = 2 + static_cast<int>(i);
    const std::string rs = std::to_string(r);
    const bool inScope = dora.rows[i].NFRsInScope > 0;
    if (inScope) ++order;
    sheet.Set(r, 10,
              xlsx::FormulaNumber("IF(F" + rs + ">0,SUMPRODUCT((F$2:F" + rs + ">0)*1),0)",
                                  inScope ? static_cast<double>(order) : 0));
  }
}

void writeNFRPairs(xlsx::Sheet& sheet, const layout& lay, const doraModel& dora) {
  for (std::size_t i = 0; i < dora.nfrPairs.size(); ++i) {
    const doraPair& pair = dora.nfrPairs[i];
    const int r = 2 + static_cast<int>(i);
    sheet.Set(r, 12, xlsx::Text(pair.name));
    sheet.Set(r, 13, xlsx::Int(static_cast<std::int64_t>(pair.citation) + 1));
    sheet.Set(r, 14, xlsx::FormulaNumber(exceptionsFlag(lay, 12, r, kExInScope), flag(pair.inScope)));
    sheet.Set(r, 15, xlsx::FormulaNumber(exceptionsFlag(lay, 12, r, kExSelected), flag(pair.excepted)));
  }
}

void writeRequirementPairs(xlsx::Sheet& sheet, const layout& lay, const doraModel& dora) {
  const int last = reachLast(dora);
  for (std::size_t i = 0; i < dora.requirementPairs.size(); ++i) {
    const doraPair& pair = dora.requirementPairs[i];
    const int r = 2 + static_cast<int>(i);
    const std::string q = Ref(17, r);
    sheet.Set(r, 17, xlsx::Text(pair.name));
    sheet.Set(r, 18, xlsx::Int(static_cast<std::int64_t>(pair.citation) + 1));
    sheet.Set(
        r, 19,
        xlsx::FormulaNumber("IF(SUMPRODUCT(EXACT(" + here(22, last) + "," + q + ")*" + here(24, last) + ")>0,1,0)",
                            flag(pair.inScope)));
    sheet.Set(r, 20,
              xlsx::FormulaNumber("IF(SUMPRODUCT(EXACT(" + lay.lk(kLinkRequirement) + "," + q + ")*" +
                                      lay.lk(kLinkExcepted) + ")>0,1,0)",
                                  flag(pair.excepted)));
  }
}

void writeReach(xlsx::Sheet& sheet, const layout& lay, const doraModel& dora) {
  for (std::size_t i = 0; i < dora.reach.size(); ++i) {
    const doraReach& reach = dora.reach[i];
    const int r = 2 + static_cast<int>(i);
    sheet.Set(r, 22, xlsx::Text(reach.requirement));
    sheet.Set(r, 23, xlsx::Text(reach.key));
    sheet.Set(r, 24, xlsx::FormulaNumber(exceptionsFlag(lay, 23, r, kExInScope), flag(reach.inScope)));
  }
}

}  // namespace

void writeDORAData(xlsx::Sheet& sheet, const layout& lay, const doraModel& dora) {
  sheet.Widths({6, 38, 28, 50, 6, 10, 12, 10, 10, 7, 3, 8, 8, 8, 8, 3, 14, 8, 8, 8, 3, 14, 8, 8});
  sheet.Freeze(0, 1);
  static const struct {
    int col;
    const char* head;
  } heads[] = {
      {1, "#"},
      {2, "Regulation"},
      {3, "Article"},
      {4, "Title"},
      {5, "Kind"},
      {6, "NFRs in scope"},
      {7, "Requirements in scope"},
      {8, "Exceptions"},
      {9, "Missed Requirements"},
      {10, "Order"},
      {12, "NFR Key"},
      {13, "Cites #"},
      {14, "In scope"},
      {15, "Excepted"},
      {17, "Requirement ID"},
      {18, "Cites #"},
      {19, "In scope"},
      {20, "Excepted"},
      {22, "Requirement ID"},
      {23, "NFR Key"},
      {24, "In scope"},
  };
  for (const auto& h : heads) sheet.Set(1, h.col, xlsx::Text(h.head).With(xlsx::StyleHeader));

  writeCitations(sheet, dora);
  writeNFRPairs(sheet, lay, dora);
  writeRequirementPairs(sheet, lay, dora);
  writeReach(sheet, lay, dora);

  sheet.TextNumbers(xlsx::Range(12, 2, 12, pairsLast(dora)));
  sheet.TextNumbers(xlsx::Range(23, 2, 23, reachLast(dora)));
  sheet.Protect();
}

}  // namespace vesk::exceptionbook
