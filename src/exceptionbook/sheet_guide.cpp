/*
 * Fills the guide sheet with plain text in a single column: how to use the workbook, what its
 * sheets hold and how the numbers are worked out. writeGuide holds the text in a table of row,
 * style and string, then writes the table out in one loop. Row 3 comes from dataLine, which puts
 * counts from the evaluation next to a time that localTimeText has turned into words. The column
 * letters and the first data row that the text names are worked in from code, so they have to
 * agree with the layout of the Exceptions sheet.
 */
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "common/time_format.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "exceptionbook/workbook_internal.hpp"
#include "platform/platform.hpp"
#include "xlsx/xlsx.hpp"

namespace vesk::exceptionbook {
namespace {

// A fixed table, so the sheet reads in English whatever the server's locale.
constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};

// Pads an hour or a minute to two digits: 7 gives "07" and 12 gives "12". It expects zero or more,
// since -3 would come out as "0-3".
std::string twoDigits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Makes the sentence for row 3. The NFR and requirement counts are the full sizes of the
// evaluation's lists, whatever is in scope, while links are counted by their flag.
std::string dataLine(const evaluation& ev, const Exercise& exercise) {
  std::int64_t linked = 0;
  // ev.links can also hold rows that do not count as a link, so its size would be too high. The
  // flag is the one that the Links sheet caches in its Linked column: ten rows of which three are
  // unmatched and one repeats an earlier pair give 6.
  for (const linkRow& link : ev.links) linked += link.linked ? 1 : 0;
  // An exercise without a time of its own takes the clock at this moment, so the same data written
  // twice can then carry two different times.
  return "Data as of " + localTimeText(exercise.Now.value_or(std::chrono::system_clock::now())) + ": " +
         std::to_string(ev.nfrs.size()) + " Security NFRs with their weights, " +
         std::to_string(ev.requirements.size()) + " NIST requirements, " + std::to_string(linked) +
         " links between them. It is a snapshot and does not follow later changes in the application.";
}

}  // namespace

// Gives a time as day, English month, year, hour and minute, followed by the zone when it has a
// name. A local time with day 5, month field 2, year field 124, hour 9 and minute 7 reads "5 March
// 2024 09:07". Seconds are dropped.
std::string localTimeText(std::chrono::system_clock::time_point when) {
  // The calendar fields and the zone name are both asked for this one value, because a place can
  // have different abbreviations in summer and in winter.
  const std::time_t at = std::chrono::system_clock::to_time_t(when);
  // Where the system has no local time for `when`, UTC, and named so.
  const std::optional<std::tm> system = platform::LocalTime(at);
  const std::tm local = system ? *system : common::CalendarTime(at, common::Zone::UTC);
  // The test is the same as for the fields above, and the two must stay together: UTC fields
  // beside a local zone name would state a wrong time.
  const std::string zone = system ? platform::LocalZoneAbbreviation(at) : "UTC";
  // The month field counts from 0 and the year field from 1900, hence the direct index and the
  // added 1900. The remainder by 12 keeps the index inside the table whatever the month field
  // holds.
  std::string text = std::to_string(local.tm_mday) + " " + kMonths[static_cast<std::size_t>(local.tm_mon) % 12] + " " +
                     std::to_string(local.tm_year + 1900) + " " + twoDigits(local.tm_hour) + ":" +
                     twoDigits(local.tm_min);
  // A system may give no abbreviation. The text then ends after the minutes, without a trailing
  // space.
  if (!zone.empty()) text += " " + zone;
  return text;
}

// Writes the whole guide. The row numbers are written out in the table, and rows 4, 12, 21 and 31
// are left out of it, which puts an empty row before each band. A line added inside a section
// means renumbering the lines after it.
void writeGuide(xlsx::Sheet& sheet, const evaluation& ev, const Exercise& exercise) {
  // The letters of the Scope, Exception and Comments columns on the Exceptions sheet: 1, 2 and 8
  // give A, B and H. The Selected NFRs sheet reads the last two by the same numbers, so a moved
  // column has to be changed in both places.
  const std::string a = xlsx::Col(1);
  const std::string b = xlsx::Col(2);
  const std::string h = xlsx::Col(8);
  // The first data row of the Exceptions sheet, the same 6 that the Selected NFRs sheet uses. The
  // text tells the reader to delete from this row down, so a number too low would have them erase
  // the headings as well.
  const std::string first = std::to_string(6);
  // The text is an owned string and not a pointer, because several entries are put together at run
  // time from the column letters, the row number or the data line.
  const struct {
    int row;
    xlsx::Style style;
    std::string text;
  } lines[] = {
      {1, xlsx::StyleTitle, "Exceptions workbook"},
      {2, xlsx::StyleWrap,
       "A working copy of the Exceptions page of the VESK application. Nothing here needs the "
       "application: every number is a formula over the data in this file."},
      {3, xlsx::StyleWrap, dataLine(ev, exercise)},
      {5, xlsx::StyleBand, "Building an exception set"},
      {6, xlsx::StyleWrap, "1. Open the Exceptions sheet. Each row is a Security NFR."},
      {7, xlsx::StyleWrap,
       "2. Set the scope of the exercise first: Yes in the Scope column (" + a +
           ") for every NFR the exercise covers. Clear the cell to take one out of scope. The workbook opens with the "
           "scope it was downloaded with. Downloaded with no selections, the column is empty and no NFR is in scope "
           "yet: this is where to start."},
      {8, xlsx::StyleWrap,
       "3. Choose Full or Partial in the Exception column (" + b +
           ") for every NFR of the scope in the exception set: Full when it is not met at all, Partial when it is met "
           "in part. Clear the cell to take one out. An NFR outside the scope is not counted, whatever its Exception "
           "cell holds."},
      {9, xlsx::StyleWrap,
       "4. Describe every partial exception in the Comments column (" + h +
           "): what is met and what is not. A partial exception should not be left without a description. One typed on "
           "the Exceptions page of the application comes with the workbook."},
      {10, xlsx::StyleWrap,
       "5. The two lines at the top of the sheet say how many NFRs are in scope and how many are excepted. The "
       "figures are on the Summary sheet and change as you go: the weight that touches each of confidentiality, "
       "integrity and availability and each threat, the counts, and the total weight."},
      {11, xlsx::StyleWrap,
       "6. Selected NFRs and Selected requirements are the detail view of the selection, ready to print."},
      {13, xlsx::StyleBand, "The page's buttons, here"},
      {14, xlsx::StyleWrap,
       "Search and the domain filter: the filter buttons on the header row of the Exceptions sheet."},
      {15, xlsx::StyleWrap,
       "Scope and Exceptions: the two steps of the page are the Scope column (" + a + ") and the Exception column (" +
           b + "). The three lines below work on either."},
      {16, xlsx::StyleWrap,
       "Select All: filter the rows, select the visible cells of the column, type Yes for the scope or "
       "Full for an exception, and press Ctrl+Enter."},
      {17, xlsx::StyleWrap,
       "Clear Filtered: filter the rows, select the visible cells of the column and press Delete."},
      {18, xlsx::StyleWrap,
       "Clear All: clear the filter, select the column from row " + first + " down and press Delete."},
      {19, xlsx::StyleWrap,
       "Export Scope and Import Scope: save the workbook. Its Scope column is the scope, and it is "
       "kept with the file."},
      {20, xlsx::StyleWrap, "Open Details and Print Details: the Selected NFRs and Selected requirements sheets."},
      {22, xlsx::StyleBand, "The sheets"},
      {23, xlsx::StyleWrap,
       "Exceptions: the Security NFR catalog with its weights, and the Scope and Exception columns. The columns "
       "after Implementation are working columns and are hidden: the formulas of the other sheets read them."},
      {24, xlsx::StyleWrap,
       "Summary: the scope, the selection, the linked requirements, the C / I / A counts, the threat "
       "coverage and the weights."},
      {25, xlsx::StyleWrap, "Selected NFRs: each selected NFR in full."},
      {26, xlsx::StyleWrap,
       "Selected requirements: each selected NFR's linked requirements, with their ratings and threats."},
      {27, xlsx::StyleWrap,
       "DORA: the DORA and RTS articles that the requirements linked to NFRs in scope cite in their "
       "References, with the exceptions against each."},
      {28, xlsx::StyleWrap,
       "Links: which NIST requirement each NFR's NIST mapping resolves to. Columns I to L, and the "
       "columns after Threats, are working columns."},
      {29, xlsx::StyleWrap,
       "Requirements: the NIST requirements, their ratings and the threats each addresses. The last "
       "column marks the requirements in the exception set."},
      {30, xlsx::StyleWrap,
       "DORA data: the citations read from the requirements' References, and the working columns of "
       "the DORA sheet. Which NFRs and requirements stand behind a citation is in its tables: a "
       "citation's # is the Cites # column there."},
      {32, xlsx::StyleBand, "How the numbers are worked out"},
      {33, xlsx::StyleWrap,
       "Linked Requirements: the distinct requirements that the selected NFRs are linked to. A link "
       "counts when the NFR's NIST mapping matched a requirement. The Summary sheet calls the selected "
       "NFRs Exceptions and these requirements Missed Requirements."},
      {34, xlsx::StyleWrap,
       "C, I and A by weight, and each threat by weight: the figures to read the exception set by. An NFR touches "
       "a rating or a threat when one of the requirements it is linked to carries it, and then counts its whole "
       "weight once, however many of them carry it. The figure is the weight of the excepted NFRs that touch it, a "
       "partial exception counting half, of the weight of the NFRs in scope that touch it."},
      {35, xlsx::StyleWrap,
       "C, I and A: how many of those requirements have a confidentiality, integrity or availability rating."},
      {36, xlsx::StyleWrap, "Threat coverage: for each threat, how many of those requirements address it."},
      {37, xlsx::StyleWrap,
       "Total weight, a minor figure: each NFR's weight is 1 (lowest) to 5 (highest). The weight of "
       "the selection is the sum of the weights of the selected NFRs, a partial exception counting "
       "half its NFR's weight; its share is that sum over the sum for the NFRs in scope. The Reports "
       "page of the application shows the same figures."},
      {38, xlsx::StyleWrap,
       "DORA: an NFR counts against an article when a requirement it is linked to cites that article in its "
       "References, and counts once however many such requirements it has. An RTS article is its own row: it is "
       "not the DORA article of the same number. The DORA page of the application shows the same figures."},
      {39, xlsx::StyleWrap,
       "A weight can be edited on the Exceptions sheet, and the numbers follow. The Links, "
       "Requirements and DORA data sheets are locked: they hold what the application exported. A link "
       "or a rating is changed in the application, and a new workbook is downloaded. Review > "
       "Unprotect Sheet lifts the lock; there is no password."},
  };
  // Column A is the one column in use. It is made wide because the long paragraphs wrap inside it,
  // and a narrower column would make them taller.
  sheet.Widths({118});
  // The position comes from the entry's own row and not from its place in the table. Two entries
  // with the same row would therefore address the same cell.
  for (const auto& line : lines) sheet.Set(line.row, 1, xlsx::Text(line.text).With(line.style));
}

}  // namespace vesk::exceptionbook
