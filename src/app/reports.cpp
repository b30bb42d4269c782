/*
 * Renders report pages from the catalogs and the exercise in the request's address. reportPage
 * builds one shell up front and returns a handler that, on each request, reads the exercise, loads
 * the catalogs and hands both to a callback for the figures and lists, which reportBody sets under
 * the heading. reportsPage supplies that callback for the summary report. The table and link
 * helpers keep no state; they turn the evaluated records into markup.
 */
#include "app/reports.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "pageui/pageui.hpp"

namespace vesk::app {

namespace {

constexpr std::string_view kSetSentence =
    "For the scope and the exceptions set on the <a href=\"/exceptions\">Exceptions</a> page, as this page's "
    "address carries them.";
constexpr std::string_view kUnsetSentence =
    "No scope or exceptions are set: the figures are for the whole catalog with nothing selected. Set them on the "
    "<a href=\"/exceptions\">Exceptions</a> page and come back.";
constexpr std::string_view kReportsLead =
    "This page is the Summary sheet of the <a href=\"/reports/exceptions-workbook\">Exceptions Workbook</a>, worked "
    "out here: the scope and the exceptions; the weight that touches each of confidentiality, integrity and "
    "availability and each threat, with the missed requirements that carry it; the total weight of the selection "
    "as a minor figure; and under them the exceptions, heaviest first, and the requirements they miss.";

constexpr std::string_view kExerciseParams[] = {"scope", "key", "partial"};

}  // namespace

ReportExercise reportExercise(const http::Request& request) {
  ReportExercise out;
  out.exercise = exceptionbook::ExerciseFromQuery(request.query.Pairs());
  // Hangs on whether the parameters are there, not on what the parsed exercise holds: an address
  // whose keys match nothing still gets the first sentence.
  bool set = std::ranges::any_of(kExerciseParams, [&](std::string_view name) { return request.query.Has(name); });
  out.sentence = std::string(set ? kSetSentence : kUnsetSentence);
  return out;
}

// Values are grouped by name in the order of kExerciseParams, whatever their order in the address:
// ?partial=a&key=b&key=c gives key=b, key=c, partial=a.
QueryPairs reportExerciseQuery(const http::Request& request) {
  QueryPairs out;
  for (std::string_view name : kExerciseParams) {
    for (std::string& value : request.query.All(name)) out.emplace_back(std::string(name), std::move(value));
  }
  return out;
}

// The bar goes in only before a letter that follows another, so confidentiality and availability
// without integrity give "C | A".
std::string ratingLetters(bool confidentiality, bool integrity, bool availability) {
  std::string out;
  auto add = [&](bool set, std::string_view letter) {
    if (!set) return;
    if (!out.empty()) out += " | ";
    out += letter;
  };
  add(confidentiality, "C");
  add(integrity, "I");
  add(availability, "A");
  return out;
}

// The trim is only for the test: a text that is not blank is returned with its outer blanks.
std::string orDash(std::string_view text) { return common::Trim(text).empty() ? std::string("-") : std::string(text); }

// Only `segment` is escaped; `prefix` goes into the address as given, so it must bring its closing
// slash. A blank `text` still gives a link, shown as "-".
pageui::Html detailLink(std::string_view prefix, std::string_view segment, std::string_view text) {
  return pageui::Link(std::string(prefix) + http::PathSegmentEscape(segment), pageui::Text(orDash(text)), true);
}

pageui::Html catalogsUnread(std::string_view what) {
  return pageui::Markup(
      fmt::format("<p class=\"muted\">{}</p>",
                  common::HtmlEscape(fmt::format("The catalogs could not be read, so there is nothing to {}.", what))));
}

pageui::Shell reportShell(std::string nav, bool with_script) {
  pageui::Document document{.styles = {"pages/reports.css"}, .nav = std::move(nav)};
  if (with_script) document.head_scripts = {"js/exercise.js", "js/report_redirect.js"};
  return pageui::Shell(std::move(document));
}

// The heading is escaped here, while lead_html and the exercise's sentence go in as they are, so
// both must already be HTML.
pageui::Html reportBody(std::string_view heading, std::string_view lead_html, const ReportExercise& exercise,
                        const pageui::Html& figures, const pageui::Html& lists) {
  // The lists may run to megabytes (the DORA page's links): one copy, into room made for it.
  std::string out = fmt::format("\n<h1>{}</h1>\n<p class=\"lead\">{}</p>\n<p class=\"muted\">{}</p>\n",
                                common::HtmlEscape(heading), lead_html, exercise.sentence);
  // The 64 covers the fixed tags added below, 56 bytes in all; longer tags need a larger number to
  // keep to one allocation.
  out.reserve(out.size() + figures.str().size() + lists.str().size() + 64);
  out += "<div class=\"reports\">\n";
  out += figures.str();
  out += "</div>\n<div class=\"lists\">\n";
  out += lists.str();
  out += "</div>\n";
  return pageui::Markup(std::move(out));
}

pageui::Html summaryReportHTML(const std::vector<exceptionbook::SummarySection>& sections) {
  std::string out;
  for (const auto& section : sections) {
    // The widest of the heading row and the value rows sets the width, and shorter ones are filled
    // with empty cells so that the columns line up. Two headings and a row of three values give n
    // = 3, an empty third heading and a wide card. The label column is not counted.
    std::size_t n = section.Columns.size();
    for (const auto& row : section.Rows) n = std::max(n, row.Values.size());
    std::string cls = section.Minor ? "card minor" : "card";
    if (n > 2) cls += " wide";
    out += fmt::format("<section class=\"{}\"><table><thead><tr><th>{}</th>", cls, pageui::Text(section.Title).str());
    for (std::size_t i = 0; i < n; ++i) {
      out += fmt::format("<th>{}</th>", i < section.Columns.size() ? pageui::Text(section.Columns[i]).str() : "");
    }
    out += "</tr></thead><tbody>";
    for (const auto& row : section.Rows) {
      out += fmt::format("<tr><td>{}</td>", pageui::Text(row.Label).str());
      for (std::size_t i = 0; i < n; ++i) {
        out += fmt::format("<td>{}</td>", i < row.Values.size() ? pageui::Text(row.Values[i]).str() : "");
      }
      out += "</tr>";
    }
    out += "</tbody></table></section>\n";
  }
  return pageui::Markup(std::move(out));
}

// Rows keep the order of `exceptions`; the card's heading speaks of weight, so the caller must
// pass them sorted. The link goes by Key, while the first column shows ID.
pageui::Html exceptionsTableHTML(const std::vector<exceptionbook::Exception>& exceptions) {
  pageui::ListCard card{.heading = "Exceptions, by weight",
                        .empty = "No Security NFR has an exception.",
                        .columns = {{"NFR ID", true}, {"Summary"}, {"Domain"}, {"Weight", true}, {"Exception"}}};
  for (const auto& e : exceptions) {
    card.rows.push_back({orDash(e.ID), detailLink("/security-nfrs/detail/", e.Key, e.Summary), orDash(e.Domain),
                         std::to_string(e.Weight), std::string(e.Partial ? "Partial" : "Full")});
  }
  return pageui::Render(card);
}

pageui::Html missedRequirementsHTML(const std::vector<exceptionbook::MissedRequirement>& missed) {
  pageui::ListCard card{.heading = "Missed requirements",
                        .empty = "No requirement is missed.",
                        .columns = {{"Requirement ID", true}, {"Name"}, {"Family"}, {"C / I / A", true}}};
  for (const auto& m : missed) {
    // Only a listed requirement with an ID gets a link; the others show the ID as plain text, or
    // "-" when it is blank.
    bool linkable = m.Listed && !common::Trim(m.ID).empty();
    pageui::Cell id =
        linkable ? pageui::Cell(detailLink("/requirements/detail/", m.ID, m.ID)) : pageui::Cell(orDash(m.ID));
    card.rows.push_back(
        {id, orDash(m.Name), orDash(m.Family), ratingLetters(m.Confidentiality, m.Integrity, m.Availability)});
  }
  return pageui::Render(card);
}

// `lead_html` stays in the handler as a view, so its text must outlive the handler, as the
// constant kReportsLead does.
http::Handler reportPage(CatalogServices services, std::string nav, std::string title, std::string_view lead_html,
                         ReportSectionsOf sections) {
  auto shell = std::make_shared<const pageui::Shell>(reportShell(std::move(nav), true));
  return
      [services, shell, title = std::move(title), lead_html, sections = std::move(sections)](http::Request& request) {
        ReportExercise exercise = reportExercise(request);
        ReportSections shown;
        auto data = loadExceptionsWorkbookData(services);
        // A failed load still answers 200: the sentence stands in for the figures, the lists stay
        // empty and the callback is not run.
        if (!data) {
          shown.figures = catalogsUnread("report");
        } else {
          shown = sections(**data, request, exercise);
        }
        return http::Html(200, shell->Page(title, reportBody(title, lead_html, exercise, shown.figures, shown.lists)));
      };
}

http::Handler reportsPage(CatalogServices services) {
  return reportPage(std::move(services), "/reports", "Reports", kReportsLead,
                    [](const ExceptionsWorkbookData& data, const http::Request&, const ReportExercise& exercise) {
                      // One evaluation feeds the figures and both lists, so they agree with each
                      // other.
                      auto report =
                          exceptionbook::ReportFor(data.nfrs, data.links, data.requirements, exercise.exercise);
                      return ReportSections{
                          .figures = summaryReportHTML(exceptionbook::Summary(report.Result)),
                          .lists = exceptionsTableHTML(report.Exceptions) + missedRequirementsHTML(report.Missed),
                      };
                    });
}

}  // namespace vesk::app
