#include "app/reports.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/assets.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "pageui/pageui.hpp"

namespace vesk::app {

namespace {

using common::HtmlEscape;

constexpr std::string_view kSetSentence =
    "For the scope and the exceptions set on the <a href=\"/exceptions\">Exceptions</a> page, as this page's "
    "address carries them.";
constexpr std::string_view kUnsetSentence =
    "No scope or exceptions are set: the figures are for the whole catalog with nothing selected. Set them on the "
    "<a href=\"/exceptions\">Exceptions</a> page and come back.";
constexpr std::string_view kCatalogsUnread =
    "<p class=\"muted\">The catalogs could not be read, so there is nothing to report.</p>";
constexpr std::string_view kReportsLead =
    "This page is the Summary sheet of the <a href=\"/reports/exceptions-workbook\">Exceptions Workbook</a>, worked "
    "out here: the scope and the exceptions; the weight that touches each of confidentiality, integrity and "
    "availability and each threat, with the missed requirements that carry it; the total weight of the selection "
    "as a minor figure; and under them the exceptions, heaviest first, and the requirements they miss.";

constexpr std::string_view kExerciseParams[] = {"scope", "key", "partial"};

// A blank value shows as "-" on these pages.
std::string Cell(std::string_view text) { return common::Trim(text).empty() ? std::string("-") : HtmlEscape(text); }

std::string Heading(std::string_view text) { return fmt::format("<th>{}</th>", HtmlEscape(text)); }

std::string detailLink(std::string_view prefix, std::string_view segment, std::string_view text_html) {
  return fmt::format("<a href=\"{}\" target=\"_blank\" rel=\"noopener noreferrer\">{}</a>",
                     HtmlEscape(std::string(prefix) + http::PathSegmentEscape(segment)), text_html);
}

}  // namespace

ReportExercise reportExercise(const http::Request& request) {
  ReportExercise out;
  out.exercise = exceptionbook::ExerciseFromQuery(request.query.Pairs());
  bool set = std::ranges::any_of(kExerciseParams, [&](std::string_view name) { return request.query.Has(name); });
  out.sentence = std::string(set ? kSetSentence : kUnsetSentence);
  return out;
}

QueryPairs reportExerciseQuery(const http::Request& request) {
  QueryPairs out;
  for (std::string_view name : kExerciseParams) {
    for (std::string& value : request.query.All(name)) out.emplace_back(std::string(name), std::move(value));
  }
  return out;
}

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

std::string summaryReportHTML(const std::vector<exceptionbook::SummarySection>& sections) {
  std::string out;
  for (const auto& section : sections) {
    std::size_t n = section.Columns.size();
    for (const auto& row : section.Rows) n = std::max(n, row.Values.size());
    std::string cls = section.Minor ? "card minor" : "card";
    if (n > 2) cls += " wide";
    out += fmt::format("<section class=\"{}\"><table><thead><tr><th>{}</th>", cls, HtmlEscape(section.Title));
    for (std::size_t i = 0; i < n; ++i) out += Heading(i < section.Columns.size() ? section.Columns[i] : "");
    out += "</tr></thead><tbody>";
    for (const auto& row : section.Rows) {
      out += fmt::format("<tr><td>{}</td>", HtmlEscape(row.Label));
      for (std::size_t i = 0; i < n; ++i) {
        out += fmt::format("<td>{}</td>", i < row.Values.size() ? HtmlEscape(row.Values[i]) : "");
      }
      out += "</tr>";
    }
    out += "</tbody></table></section>\n";
  }
  return out;
}

std::string exceptionsTableHTML(const std::vector<exceptionbook::Exception>& exceptions) {
  std::string out = "<section class=\"card\"><h2>Exceptions, by weight</h2>";
  if (exceptions.empty()) return out + "<p class=\"muted\">No Security NFR has an exception.</p></section>\n";
  out += "<table><thead><tr>";
  for (std::string_view h : {"NFR ID", "Summary", "Domain", "Weight", "Exception"}) out += Heading(h);
  out += "</tr></thead><tbody>";
  for (const auto& e : exceptions) {
    out += fmt::format(
        "<tr><td class=\"number\">{}</td><td>{}</td><td>{}</td><td class=\"number\">{}</td><td>{}</td></tr>",
        Cell(e.ID), detailLink("/security-nfrs/detail/", e.Key, Cell(e.Summary)), Cell(e.Domain), e.Weight,
        e.Partial ? "Partial" : "Full");
  }
  return out + "</tbody></table></section>\n";
}

std::string missedRequirementsHTML(const std::vector<exceptionbook::MissedRequirement>& missed) {
  std::string out = "<section class=\"card\"><h2>Missed requirements</h2>";
  if (missed.empty()) return out + "<p class=\"muted\">No requirement is missed.</p></section>\n";
  out += "<table><thead><tr>";
  for (std::string_view h : {"Requirement ID", "Name", "Family", "C / I / A"}) out += Heading(h);
  out += "</tr></thead><tbody>";
  for (const auto& m : missed) {
    bool linkable = m.Listed && !common::Trim(m.ID).empty();
    std::string id = linkable ? detailLink("/requirements/detail/", m.ID, Cell(m.ID)) : Cell(m.ID);
    out += fmt::format("<tr><td class=\"number\">{}</td><td>{}</td><td>{}</td><td class=\"number\">{}</td></tr>", id,
                       Cell(m.Name), Cell(m.Family), ratingLetters(m.Confidentiality, m.Integrity, m.Availability));
  }
  return out + "</tbody></table></section>\n";
}

std::string reportHead(std::string_view title_html, bool with_script) {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += fmt::format("<title>{} · VESK</title>\n<style>\n", title_html);
  out += common::Asset("css/reports.css").value_or("");
  out += "</style>\n";
  if (with_script) {
    out += "<script>\n";
    out += common::Asset("js/exercise.js").value_or("");
    out += common::Asset("js/report_redirect.js").value_or("");
    out += "</script>\n";
  }
  out += "</head>\n<body>\n<main>\n";
  return out;
}

http::Handler reportsPage(CatalogServices services) {
  return [services](http::Request& request) {
    ReportExercise exercise = reportExercise(request);
    std::string figures;
    std::string lists;
    auto data = loadExceptionsWorkbookData(services.nfrs.get(), services.links.get(), services.requirements.get());
    if (!data) {
      figures = kCatalogsUnread;
    } else {
      auto report = exceptionbook::ReportFor(data->nfrs, data->links, data->requirements, exercise.exercise);
      figures = summaryReportHTML(exceptionbook::Summary(report.Result));
      lists = exceptionsTableHTML(report.Exceptions) + missedRequirementsHTML(report.Missed);
    }
    std::string page = reportHead("Reports", true);
    page += pageui::Nav("/reports");
    page += "\n<h1>Reports</h1>\n";
    page += fmt::format("<p class=\"lead\">{}</p>\n", kReportsLead);
    page += fmt::format("<p class=\"muted\">{}</p>\n", exercise.sentence);
    page += fmt::format("<div class=\"reports\">\n{}</div>\n<div class=\"lists\">\n{}</div>\n", figures, lists);
    page += "</main>\n</body>\n</html>\n";
    return http::Html(200, std::move(page));
  };
}

}  // namespace vesk::app
