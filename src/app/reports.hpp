// The report page and the two DORA pages: the exercise read from the page
// address, evaluated anew over the whole catalogs for every request, and
// rendered by concatenating fixed text with escaped values.
//
//   router.Get("/reports", reportsPage(catalogServicesOf(handlers)));
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/exceptions_data.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "http/http.hpp"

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
std::string summaryReportHTML(const std::vector<exceptionbook::SummarySection>& sections);
// The card "Exceptions, by weight".
std::string exceptionsTableHTML(const std::vector<exceptionbook::Exception>& exceptions);
// The card "Missed requirements".
std::string missedRequirementsHTML(const std::vector<exceptionbook::MissedRequirement>& missed);
// "C | I | A" for the marks that are set, in that order; empty for none.
std::string ratingLetters(bool confidentiality, bool integrity, bool availability);

// The DORA page's card "Articles and the exceptions against them".
std::string doraTableHTML(const std::vector<exceptionbook::DORARow>& rows, const QueryPairs& exercise);
// The detail address of one figure, HTML-escaped for an attribute; `show` is
// "nfrs" or "requirements".
std::string doraDetailHref(std::string_view show, const QueryPairs& exercise, std::string_view regulation,
                           std::string_view reference);
// The detail page's card "Security NFRs in scope".
std::string doraNFRsHTML(const std::vector<exceptionbook::DORANFR>& nfrs);
// The detail page's card "NIST SP 800-53 requirements in scope".
std::string doraRequirementsHTML(const std::vector<exceptionbook::DORARequirement>& requirements);

// The start of the report and DORA pages up to the opening `main`: the
// style sheet, and the shared exercise script with the stored-exercise
// redirect when `with_script`. `title_html` is already escaped.
std::string reportHead(std::string_view title_html, bool with_script);

// GET "/reports".
http::Handler reportsPage(CatalogServices services);
// GET "/reports/dora".
http::Handler doraReportPage(CatalogServices services);
// GET "/reports/dora/detail".
http::Handler doraDetailPage(CatalogServices services);

}  // namespace vesk::app
