/*
 * Builds the Summary sheet from formulas over the Exceptions, Links and Requirements sheets, each
 * stored with the figure from ev.result. The rows down to the threat heading are fixed; the
 * threats follow one to a row, so the blocks below them take their rows from the layout. NFR
 * figures are weights or counts from the Exceptions working columns, while missed requirements are
 * counted on the Links and Requirements sheets. Row 6 is also read from elsewhere by its address.
 */
#include <string>
#include <vector>

#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/workbook_internal.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {
namespace {

using xlsx::Ref;

// Exceptions columns.
constexpr int kWeight = 5;
constexpr int kKey = 11;
constexpr int kInScope = 12;
constexpr int kSelected = 13;
// The multiplier of an NFR's weight, by which a partial exception counts half.
constexpr int kFactor = 14;
constexpr int kTouchC = 16;
constexpr int kFirstThreat = 19;
// Links and Requirements columns.
constexpr int kLinkNew = 11;
constexpr int kReqConfidentiality = 6;
constexpr int kReqFirstThreat = 10;

constexpr int kCols = 5;

void band(xlsx::Sheet& sheet, int row, std::vector<std::string> texts) {
  // Filled up with empty texts so that the band's style runs across all five columns. A sixth text
  // would be cut off.
  texts.resize(kCols);
  for (int c = 0; c < kCols; ++c) sheet.Set(row, c + 1, xlsx::Text(std::move(texts[c])).With(xlsx::StyleBand));
}

void figure(xlsx::Sheet& sheet, int row, int col, std::string formula, double cached,
            xlsx::Style style = xlsx::StyleLeft) {
  sheet.Set(row, col, xlsx::FormulaNumber(std::move(formula), cached).With(style));
}

// The share of `excepted` over `scope` in whole percentages, as the report
// page shows it: rounded by the formula, so that every spreadsheet program
// shows the same figure whatever its 0% format makes of a fraction a hair
// below a half percent.
std::string share(const std::string& excepted, const std::string& scope) {
  // A scope of 0 gives 0 and not a division error. For 5.5 over 12 the result is 0.46.
  return "ROUND(IF(" + scope + "=0,0," + excepted + "/" + scope + "),2)";
}

// B to D of one coverage row over the Exceptions working column `col`.
void coverage(xlsx::Sheet& sheet, const layout& lay, int row, int col, const WeightedCoverage& w) {
  // Ends with the bracket that closes the SUMPRODUCT opened in both lines below. With weights 4 in
  // full and 3 in part, both touching the column, the excepted figure is 4 + 1.5 = 5.5.
  const std::string touched = lay.ex(kWeight) + "*" + lay.ex(col) + ")";
  figure(sheet, row, 2, "SUMPRODUCT(" + lay.ex(kInScope) + "*" + touched, static_cast<double>(w.Scope));
  figure(sheet, row, 3, "SUMPRODUCT(" + lay.ex(kFactor) + "*" + touched, w.Excepted);
  figure(sheet, row, 4, share(Ref(3, row), Ref(2, row)), shareOf(w), xlsx::StylePercent);
}

}  // namespace

void writeSummary(xlsx::Sheet& sheet, const layout& lay, const evaluation& ev) {
  const Result& result = ev.result;
  sheet.Widths({36, 16, 16, 10, 22});
  sheet.Set(1, 1, xlsx::Text("Exception set summary").With(xlsx::StyleTitle));
  sheet.Set(2, 1, xlsx::Text("Follows the Scope and Exception columns of the Exceptions sheet.").With(xlsx::StyleNote));

  band(sheet, 4, {"Scope and selection"});
  // These fill rows 5 to 8 in this order. The number of exceptions has to stay second, since B6 is
  // used by the average below and by the Selected NFRs sheet.
  const struct {
    const char* label;
    std::string formula;
    std::int64_t cached;
  } counts[] = {
      {"Security NFRs in scope", "SUM(" + lay.ex(kInScope) + ")", result.InScope},
      {"Exceptions", "SUM(" + lay.ex(kSelected) + ")", result.Selected},
      {"Missed Requirements", "SUM(" + lay.lk(kLinkNew) + ")", result.MissedCount},
      {"Security NFRs in Catalog", "SUMPRODUCT((LEN(" + lay.ex(kKey) + ")>0)*1)", result.Catalog},
  };
  for (int i = 0; i < 4; ++i) {
    sheet.Set(5 + i, 1, xlsx::Text(counts[i].label));
    figure(sheet, 5 + i, 2, counts[i].formula, static_cast<double>(counts[i].cached));
  }

  const std::vector<std::string> coverageHeads = {"Scope weight", "Excepted weight", "Share", "Missed Requirements"};
  auto headed = [&](std::string title) {
    std::vector<std::string> texts = {std::move(title)};
    texts.insert(texts.end(), coverageHeads.begin(), coverageHeads.end());
    return texts;
  };
  band(sheet, 10, headed("CIA coverage"));
  const std::string excepted = lay.ct(lay.exceptedCol);
  const struct {
    const char* label;
    // A reference into ev.result, which outlives this local table.
    const WeightedCoverage& w;
    std::int64_t missed;
  } marks[] = {
      {"Confidentiality (C)", result.C, result.MissedC},
      {"Integrity (I)", result.I, result.MissedI},
      {"Availability (A)", result.A, result.MissedA},
  };
  for (int m = 0; m < 3; ++m) {
    const int row = 11 + m;
    sheet.Set(row, 1, xlsx::Text(marks[m].label));
    coverage(sheet, lay, row, kTouchC + m, marks[m].w);
    // Counts requirements and not weight: the flag of an excepted requirement times whether its
    // rating has any text.
    figure(sheet, row, 5, "SUMPRODUCT(" + excepted + "*(LEN(TRIM(" + lay.ct(kReqConfidentiality + m) + "))>0))",
           static_cast<double>(marks[m].missed));
  }

  band(sheet, 15, headed("Threat coverage"));
  // The order of result.Threats has to be that of the threat columns on both sheets: item 2 goes
  // to row 18 and reads Exceptions column 21 and Requirements column 12.
  for (int t = 0; t < static_cast<int>(result.Threats.size()); ++t) {
    const ThreatCount& threat = result.Threats[t];
    const int row = 16 + t;
    sheet.Set(row, 1, xlsx::Text(threat.Threat));
    coverage(sheet, lay, row, kFirstThreat + t, threat.Weight);
    figure(sheet, row, 5, "SUMPRODUCT(" + excepted + "*" + lay.ct(kReqFirstThreat + t) + ")",
           static_cast<double>(threat.Requirements));
  }

  // One empty row is left after the threats: seven of them end in row 22, and this band goes to
  // row 24.
  band(sheet, lay.threatCount + 17, {"Total weight (minor)"});
  const int selectedRow = lay.smSelectedWeight();
  const int scopeRow = lay.smScopeWeight();
  sheet.Set(selectedRow, 1, xlsx::Text("Weight of the selection"));
  figure(sheet, selectedRow, 2, "SUMPRODUCT(" + lay.ex(kFactor) + "*" + lay.ex(kWeight) + ")", result.Total.Excepted);
  sheet.Set(scopeRow, 1, xlsx::Text("Weight of the scope"));
  figure(sheet, scopeRow, 2, "SUMPRODUCT(" + lay.ex(kInScope) + "*" + lay.ex(kWeight) + ")",
         static_cast<double>(result.Total.Scope));
  sheet.Set(lay.smShare(), 1, xlsx::Text("Share of the scope's weight"));
  figure(sheet, lay.smShare(), 2, share(Ref(2, selectedRow), Ref(2, scopeRow)), shareOf(result.Total),
         xlsx::StylePercent);
  sheet.Set(lay.smAverage(), 1, xlsx::Text("Average weight of a selected NFR"));
  // The sum counts a partial exception half, but B6 counts it as one NFR, so 5.5 over two NFRs
  // gives 2.75.
  const std::string average = "IF(B6=0,\"\",ROUND(" + Ref(2, selectedRow) + "/B6,2))";
  // With nothing selected the formula gives an empty text, so the cache is then a text as well.
  sheet.Set(lay.smAverage(), 2,
            (result.Selected > 0 ? xlsx::FormulaNumber(average, AverageWeight(result)) : xlsx::FormulaText(average, ""))
                .With(xlsx::StyleDecimal));

  band(sheet, lay.smWeightTable(), {"Weight", "In the scope", "In the selection"});
  for (int w = 0; w < 5; ++w) {
    const int row = lay.smWeightTable() + 1 + w;
    // The result may list fewer than five weights; a missing one gets a default count.
    const WeightCount count = w < static_cast<int>(result.Weights.size()) ? result.Weights[w] : WeightCount{};
    sheet.Set(row, 1, xlsx::Int(w + 1).With(xlsx::StyleLeft));
    // Compares with the weight number in column A of the same row, which is why that cell is
    // written as an integer.
    const std::string same = "*(" + lay.ex(kWeight) + "=" + Ref(1, row) + "))";
    figure(sheet, row, 2, "SUMPRODUCT(" + lay.ex(kInScope) + same, static_cast<double>(count.Scope));
    // Uses the selected flag and not the multiplier, so a partial exception counts here as a whole
    // NFR.
    figure(sheet, row, 3, "SUMPRODUCT(" + lay.ex(kSelected) + same, static_cast<double>(count.Selected));
  }
}

}  // namespace vesk::exceptionbook
