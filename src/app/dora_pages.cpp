#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "app/reports.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "pageui/pageui.hpp"

namespace vesk::app {

namespace {

constexpr std::string_view kDoraLead =
    "This page lists the DORA and RTS articles that the requirements linked to Security NFRs in scope cite in their "
    "References, with the exceptions against each. A Security NFR counts against an article when a requirement "
    "linked to it cites the article, so one Security NFR can count against several articles and the Exceptions "
    "column does not add up to the number of exceptions; a partial exception counts as one. Click a figure under "
    "NFRs in scope or Requirements in scope to see what it counts. The DORA sheet of the "
    "<a href=\"/reports/exceptions-workbook\">Exceptions Workbook</a> shows the same figures.";

std::string firstValue(const http::Request& request, std::string_view name) {
  return request.query.Get(name).value_or("");
}

struct DetailAnswer {
  int status = 200;
  std::string heading = "DORA";
  std::string lead;
  pageui::Html list;
};

// The detail addresses of one DORA page, HTML-escaped. Every figure's link
// carries the whole exercise, so the exercise is sorted, encoded and escaped
// once, in the four runs that the three added names ("article",
// "regulation", "show") cut it into, and each address is put together from
// them: the same text as escaping doraDetailHref's, at the cost of a copy.
class DetailHrefs {
 public:
  explicit DetailHrefs(const QueryPairs& exercise) {
    QueryPairs sorted = exercise;
    auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(sorted.begin(), sorted.end(), by_name);
    // An added pair comes after the exercise's values of names up to its
    // own, as the encoding's stable sort puts it.
    auto from = sorted.begin();
    for (std::size_t i = 0; i < kAdded.size(); ++i) {
      auto to = std::upper_bound(from, sorted.end(), kAdded[i],
                                 [](std::string_view name, const auto& pair) { return name < pair.first; });
      runs_[i] = Escaped(QueryPairs(from, to));
      from = to;
    }
    runs_[kAdded.size()] = Escaped(QueryPairs(from, sorted.end()));
    for (const std::string& run : runs_) size_ += run.size();
  }

  // An upper bound on the size of one address with these texts.
  std::size_t SizeWith(std::string_view regulation, std::string_view reference) const {
    return size_ + 6 * (regulation.size() + reference.size()) + 128;
  }

  void AppendTo(std::string& out, std::string_view show, std::string_view regulation,
                std::string_view reference) const {
    out += "/reports/dora/detail?";
    bool first = true;
    auto piece = [&](std::string_view escaped) {
      if (escaped.empty()) return;
      if (!first) out += "&amp;";
      out += escaped;
      first = false;
    };
    const std::string_view values[] = {reference, regulation, show};
    for (std::size_t i = 0; i < kAdded.size(); ++i) {
      piece(runs_[i]);
      piece(Escaped({{std::string(kAdded[i]), std::string(values[i])}}));
    }
    piece(runs_[kAdded.size()]);
  }

 private:
  static constexpr std::array<std::string_view, 3> kAdded = {"article", "regulation", "show"};

  static std::string Escaped(QueryPairs pairs) { return common::HtmlEscape(http::FormEncode(std::move(pairs))); }

  std::array<std::string, kAdded.size() + 1> runs_;
  std::size_t size_ = 0;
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
  auto data = loadExceptionsWorkbookData(services);
  if (!data) return failure(500, "The catalogs could not be read, so there is nothing to list.");
  if (show != "nfrs" && show != "requirements") {
    return failure(404, "Choose a figure on the DORA page to see what it counts.");
  }
  auto detail =
      exceptionbook::DORADetailFor((*data)->nfrs, (*data)->links, (*data)->requirements, exercise, regulation, article);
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
  return "/reports/dora/detail?" + http::FormEncode(std::move(pairs));
}

pageui::Html doraTableHTML(const std::vector<exceptionbook::DORARow>& rows, const QueryPairs& exercise) {
  pageui::ListCard card{.heading = "Articles and the exceptions against them",
                        .empty = "No requirement linked to an NFR in scope cites DORA or an RTS.",
                        .columns = {{"Regulation"},
                                    {"Article", true},
                                    {"Title"},
                                    {"NFRs in scope", true},
                                    {"Requirements in scope", true},
                                    {"Exceptions", true},
                                    {"Missed Requirements", true}}};
  const DetailHrefs hrefs(exercise);
  for (const auto& row : rows) {
    auto figure = [&](std::string_view show, std::int64_t count) {
      std::string link;
      link.reserve(hrefs.SizeWith(row.Regulation, row.Reference));
      link += "<a href=\"";
      hrefs.AppendTo(link, show, row.Regulation, row.Reference);
      link += "\">";
      link += std::to_string(count);
      link += "</a>";
      return pageui::Markup(std::move(link));
    };
    card.rows.push_back({orDash(row.Regulation), orDash(row.Reference), orDash(row.Title),
                         figure("nfrs", row.NFRsInScope), figure("requirements", row.RequirementsInScope),
                         std::to_string(row.Exceptions), std::to_string(row.MissedRequirements)});
  }
  return pageui::Render(card);
}

pageui::Html doraNFRsHTML(const std::vector<exceptionbook::DORANFR>& nfrs) {
  pageui::ListCard card{.heading = "Security NFRs in scope",
                        .columns = {{"NFR ID", true}, {"Summary"}, {"Domain"}, {"Weight", true}, {"Exception"}}};
  for (const auto& n : nfrs) {
    std::string mark = !n.Excepted ? "-" : n.Partial ? "Partial" : "Full";
    card.rows.push_back({orDash(n.ID), detailLink("/security-nfrs/detail/", n.Key, n.Summary), orDash(n.Domain),
                         std::to_string(n.Weight), mark});
  }
  return pageui::Render(card);
}

pageui::Html doraRequirementsHTML(const std::vector<exceptionbook::DORARequirement>& requirements) {
  pageui::ListCard card{.heading = "NIST SP 800-53 requirements in scope",
                        .columns = {{"Requirement ID", true}, {"Name"}, {"Family"}, {"C / I / A", true}, {"Missed"}}};
  for (const auto& r : requirements) {
    card.rows.push_back({detailLink("/requirements/detail/", r.ID, r.ID), orDash(r.Name), orDash(r.Family),
                         ratingLetters(r.Confidentiality, r.Integrity, r.Availability),
                         std::string(r.Missed ? "Yes" : "-")});
  }
  return pageui::Render(card);
}

http::Handler doraReportPage(CatalogServices services) {
  return reportPage(
      std::move(services), "/reports/dora", "DORA", kDoraLead,
      [](const ExceptionsWorkbookData& data, const http::Request& request, const ReportExercise& exercise) {
        auto report = exceptionbook::DORAReportFor(data.nfrs, data.links, data.requirements, exercise.exercise);
        return ReportSections{
            .figures = summaryReportHTML({exceptionbook::Summary(report)}),
            .lists = doraTableHTML(report.Rows, reportExerciseQuery(request)),
        };
      });
}

http::Handler doraDetailPage(CatalogServices services) {
  auto shell = std::make_shared<const pageui::Shell>(reportShell("/reports/dora", false));
  return [services, shell](http::Request& request) {
    DetailAnswer answer = detailAnswer(request, services);
    QueryPairs query = reportExerciseQuery(request);
    std::string back = "/reports/dora";
    if (!query.empty()) back += "?" + http::FormEncode(std::move(query));
    pageui::Html body = pageui::Markup(fmt::format("\n<h1>{}</h1>\n<p class=\"lead\">{}</p>\n<p>{}</p>\n",
                                                   pageui::Text(answer.heading).str(), pageui::Text(answer.lead).str(),
                                                   pageui::Link(back, pageui::Text("Back to DORA")).str()));
    body += pageui::Markup("<div class=\"lists\">\n") + answer.list + pageui::Markup("</div>\n");
    return http::Html(answer.status, shell->Page(answer.heading, body));
  };
}

}  // namespace vesk::app
