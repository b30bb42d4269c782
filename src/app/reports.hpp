// The report page and the two DORA pages: the exercise read from the page
// address, evaluated anew over the whole catalogs for every request, and
// rendered through the page layer (one shell, list cards).
//
//   router.Get("/reports", reportsPage(catalogServicesOf(handlers)));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/exceptions_data.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "http/http.hpp"
#include "pageui/pageui.hpp"

namespace vesk::app {

using QueryPairs = http::QueryPairs;

// The exercise a report address carries and the sentence saying where it comes from.
struct ReportExercise {
  exceptionbook::Exercise exercise;
  std::string sentence;  // HTML: it holds a link
};

// The exercise of the request's "key", "scope" and "partial" values.
ReportExercise reportExercise(const http::Request& request);
// The request's "scope", "key" and "partial" parameters, every value kept, nothing else.
QueryPairs reportExerciseQuery(const http::Request& request);

// The figure cards of `sections`, one `section` each.
pageui::Html summaryReportHTML(const std::vector<exceptionbook::SummarySection>& sections);
// The card "Exceptions, by weight".
pageui::Html exceptionsTableHTML(const std::vector<exceptionbook::Exception>& exceptions);
// The card "Missed requirements".
pageui::Html missedRequirementsHTML(const std::vector<exceptionbook::MissedRequirement>& missed);
// "C | I | A" for the marks that are set, in that order; empty for none.
std::string ratingLetters(bool confidentiality, bool integrity, bool availability);

// The DORA page's card "Articles and the exceptions against them".
pageui::Html doraTableHTML(const std::vector<exceptionbook::DORARow>& rows, const QueryPairs& exercise);
// The detail address of one figure; `show` is "nfrs" or "requirements".
std::string doraDetailHref(std::string_view show, const QueryPairs& exercise, std::string_view regulation,
                           std::string_view reference);
// The detail page's card "Security NFRs in scope".
pageui::Html doraNFRsHTML(const std::vector<exceptionbook::DORANFR>& nfrs);
// The detail page's card "NIST SP 800-53 requirements in scope".
pageui::Html doraRequirementsHTML(const std::vector<exceptionbook::DORARequirement>& requirements);

// Shared by the report and DORA pages.
// A blank text shows as "-" on these pages.
std::string orDash(std::string_view text);
// A detail page link, opened in a new tab: `prefix` and the escaped path segment.
pageui::Html detailLink(std::string_view prefix, std::string_view segment, std::string_view text);
// The sentence in place of the figures when a catalog cannot be read.
pageui::Html catalogsUnread(std::string_view what);
// The report pages' document: their style sheet, and with `with_script` the
// shared exercise script and the stored-exercise redirect.
pageui::Shell reportShell(std::string nav, bool with_script);
// Heading, lead (markup: it holds a link), where the exercise comes from,
// the figures and the lists.
pageui::Html reportBody(std::string_view heading, std::string_view lead_html, const ReportExercise& exercise,
                        const pageui::Html& figures, const pageui::Html& lists);

// The figures and the lists of a report page.
struct ReportSections {
  pageui::Html figures;
  pageui::Html lists;
};
// What a report page shows of the catalogs for the exercise of its address.
using ReportSectionsOf =
    std::function<ReportSections(const ExceptionsWorkbookData&, const http::Request&, const ReportExercise&)>;
// A report page titled and headed `title`: the exercise read from the
// address and the catalogs loaded anew for every request, the sentence that
// they cannot be read in place of the figures when loading fails.
http::Handler reportPage(CatalogServices services, std::string nav, std::string title, std::string_view lead_html,
                         ReportSectionsOf sections);

// GET "/reports".
http::Handler reportsPage(CatalogServices services);
// GET "/reports/dora".
http::Handler doraReportPage(CatalogServices services);
// GET "/reports/dora/detail".
http::Handler doraDetailPage(CatalogServices services);

}  // namespace vesk::app
