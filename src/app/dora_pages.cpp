#include <fmt/format.h>

#include "app/reports.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "pageui/pageui.hpp"

namespace vesk::app {

namespace {

using common::HtmlEscape;

constexpr std::string_view kCatalogsUnread =
    "<p class=\"muted\">The catalogs could not be read, so there is nothing to report.</p>";
constexpr std::string_view kDoraLead =
    "This page lists the DORA and RTS articles that the requirements linked to Security NFRs in scope cite in their "
    "References, with the exceptions against each. A Security NFR counts against an article when a requirement "
    "linked to it cites the article, so one Security NFR can count against several articles and the Exceptions "
    "column does not add up to the number of exceptions; a partial exception counts as one. Click a figure under "
    "NFRs in scope or Requirements in scope to see what it counts. The DORA sheet of the "
    "<a href=\"/reports/exceptions-workbook\">Exceptions Workbook</a> shows the same figures.";

std::string Cell(std::string_view text) { return common::Trim(text).empty() ? std::string("-") : HtmlEscape(text); }

std::string Heading(std::string_view text) { return fmt::format("<th>{}</th>", HtmlEscape(text)); }

std::string requirementLink(std::string_view id) {
  return fmt::format("<a href=\"{}\" target=\"_blank\" rel=\"noopener noreferrer\">{}</a>",
                     HtmlEscape("/requirements/detail/" + http::PathSegmentEscape(id)), Cell(id));
}

std::string nfrLink(std::string_view key, std::string_view summary) {
  return fmt::format("<a href=\"{}\" target=\"_blank\" rel=\"noopener noreferrer\">{}</a>",
                     HtmlEscape("/security-nfrs/detail/" + http::PathSegmentEscape(key)), Cell(summary));
}

std::string firstValue(const http::Request& request, std::string_view name) {
  return request.query.Get(name).value_or("");
}

struct DetailAnswer {
  int status = 200;
  std::string heading = "DORA";
  std::string lead;
  std::string list;
};

DetailAnswer failure(int status, std::string lead) {
  DetailAnswer out;
  out.status = status;
  out.lead = std::move(lead);
  return out;
}

DetailAnswer detailAnswer(const http::Request& request, const CatalogServices& services) {
  auto exercise = exceptionbook::ExerciseFromQuery(request.query.Pairs());
  std::string regulation = firstValue(request, "regulation");
  std::string article = firstValue(request, "article");
  std::string show = firstValue(request, "show");
  auto data = loadExceptionsWorkbookData(services.nfrs.get(), services.links.get(), services.requirements.get());
  if (!data) return failure(500, "The catalogs could not be read, so there is nothing to list.");
  if (show != "nfrs" && show != "requirements") {
    return failure(404, "Choose a figure on the DORA page to see what it counts.");
  }
  auto detail =
      exceptionbook::DORADetailFor(data->nfrs, data->links, data->requirements, exercise, regulation, article);
  if (!detail) return failure(404, "No Security NFR in this scope reaches a requirement that cites this.");
  const exceptionbook::DORARow& row = detail->Row;
  DetailAnswer out;
  out.heading = std::string(common::Trim(row.Regulation + " " + row.Reference));
  if (!row.Title.empty()) out.lead = row.Title + ". ";
  if (show == "nfrs") {
    out.lead +=
        fmt::format("{} Security NFRs in scope are linked to a requirement that cites this; {} of them are exceptions.",
                    row.NFRsInScope, row.Exceptions);
    out.list = doraNFRsHTML(detail->NFRs);
  } else {
    out.lead +=
        fmt::format("{} requirements cite this and are linked to a Security NFR in scope; {} of them are missed.",
                    row.RequirementsInScope, row.MissedRequirements);
    out.list = doraRequirementsHTML(detail->Requirements);
  }
  return out;
}

}  // namespace

std::string doraDetailHref(std::string_view show, const QueryPairs& exercise, std::string_view regulation,
                           std::string_view reference) {
  QueryPairs pairs = exercise;
  pairs.emplace_back("regulation", std::string(regulation));
  pairs.emplace_back("article", std::string(reference));
  pairs.emplace_back("show", std::string(show));
  return HtmlEscape("/reports/dora/detail?" + http::FormEncode(std::move(pairs)));
}

std::string doraTableHTML(const std::vector<exceptionbook::DORARow>& rows, const QueryPairs& exercise) {
  std::string out = "<section class=\"card\"><h2>Articles and the exceptions against them</h2>";
  if (rows.empty()) {
    return out + "<p class=\"muted\">No requirement linked to an NFR in scope cites DORA or an RTS.</p></section>\n";
  }
  out += "<table><thead><tr>";
  for (std::string_view h : {"Regulation", "Article", "Title", "NFRs in scope", "Requirements in scope", "Exceptions",
                             "Missed Requirements"}) {
    out += Heading(h);
  }
  out += "</tr></thead><tbody>";
  for (const auto& row : rows) {
    out += fmt::format(
        "<tr><td>{}</td><td class=\"number\">{}</td><td>{}</td>"
        "<td class=\"number\"><a href=\"{}\">{}</a></td><td class=\"number\"><a href=\"{}\">{}</a></td>"
        "<td class=\"number\">{}</td><td class=\"number\">{}</td></tr>",
        Cell(row.Regulation), Cell(row.Reference), Cell(row.Title),
        doraDetailHref("nfrs", exercise, row.Regulation, row.Reference), row.NFRsInScope,
        doraDetailHref("requirements", exercise, row.Regulation, row.Reference), row.RequirementsInScope,
        row.Exceptions, row.MissedRequirements);
  }
  return out + "</tbody></table></section>\n";
}

std::string doraNFRsHTML(const std::vector<exceptionbook::DORANFR>& nfrs) {
  std::string out = "<section class=\"card\"><h2>Security NFRs in scope</h2><table><thead><tr>";
  for (std::string_view h : {"NFR ID", "Summary", "Domain", "Weight", "Exception"}) out += Heading(h);
  out += "</tr></thead><tbody>";
  for (const auto& n : nfrs) {
    std::string_view mark = !n.Excepted ? "-" : n.Partial ? "Partial" : "Full";
    out += fmt::format(
        "<tr><td class=\"number\">{}</td><td>{}</td><td>{}</td><td class=\"number\">{}</td><td>{}</td></tr>",
        Cell(n.ID), nfrLink(n.Key, n.Summary), Cell(n.Domain), n.Weight, mark);
  }
  return out + "</tbody></table></section>\n";
}

std::string doraRequirementsHTML(const std::vector<exceptionbook::DORARequirement>& requirements) {
  std::string out = "<section class=\"card\"><h2>NIST SP 800-53 requirements in scope</h2><table><thead><tr>";
  for (std::string_view h : {"Requirement ID", "Name", "Family", "C / I / A", "Missed"}) out += Heading(h);
  out += "</tr></thead><tbody>";
  for (const auto& r : requirements) {
    out += fmt::format(
        "<tr><td class=\"number\">{}</td><td>{}</td><td>{}</td><td class=\"number\">{}</td><td>{}</td></tr>",
        requirementLink(r.ID), Cell(r.Name), Cell(r.Family),
        ratingLetters(r.Confidentiality, r.Integrity, r.Availability), r.Missed ? "Yes" : "-");
  }
  return out + "</tbody></table></section>\n";
}

http::Handler doraReportPage(CatalogServices services) {
  return [services](http::Request& request) {
    ReportExercise exercise = reportExercise(request);
    QueryPairs query = reportExerciseQuery(request);
    std::string figures;
    std::string lists;
    auto data = loadExceptionsWorkbookData(services.nfrs.get(), services.links.get(), services.requirements.get());
    if (!data) {
      figures = kCatalogsUnread;
    } else {
      auto report = exceptionbook::DORAReportFor(data->nfrs, data->links, data->requirements, exercise.exercise);
      figures = summaryReportHTML({exceptionbook::Summary(report)});
      lists = doraTableHTML(report.Rows, query);
    }
    std::string page = reportHead("DORA", true);
    page += pageui::Nav("/reports/dora");
    page += "\n<h1>DORA</h1>\n";
    page += fmt::format("<p class=\"lead\">{}</p>\n", kDoraLead);
    page += fmt::format("<p class=\"muted\">{}</p>\n", exercise.sentence);
    page += fmt::format("<div class=\"reports\">\n{}</div>\n<div class=\"lists\">\n{}</div>\n", figures, lists);
    page += "</main>\n</body>\n</html>\n";
    return http::Html(200, std::move(page));
  };
}

http::Handler doraDetailPage(CatalogServices services) {
  return [services](http::Request& request) {
    DetailAnswer answer = detailAnswer(request, services);
    QueryPairs query = reportExerciseQuery(request);
    std::string back = "/reports/dora";
    if (!query.empty()) back += "?" + http::FormEncode(std::move(query));
    std::string page = reportHead(HtmlEscape(answer.heading), false);
    page += pageui::Nav("/reports/dora");
    page += fmt::format("\n<h1>{}</h1>\n", HtmlEscape(answer.heading));
    page += fmt::format("<p class=\"lead\">{}</p>\n", HtmlEscape(answer.lead));
    page += fmt::format("<p><a href=\"{}\">Back to DORA</a></p>\n", HtmlEscape(back));
    page += fmt::format("<div class=\"lists\">\n{}</div>\n", answer.list);
    page += "</main>\n</body>\n</html>\n";
    return http::Html(answer.status, std::move(page));
  };
}

}  // namespace vesk::app
