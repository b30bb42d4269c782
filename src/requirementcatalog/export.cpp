/*
 * Renders a filtered list of requirements as a downloadable table, either CSV or Excel 2003 XML.
 * ExportRequirements takes the format and the filters from the query, lists the records once and
 * hands them to one of two builders. Both builders write the same headers and the same Row cells
 * and differ only in framing and escaping. The whole document is built in memory before the
 * response is made.
 */
#include <fmt/format.h>

#include <ctime>

#include "common/time_format.hpp"
#include "common/unicode.hpp"
#include "json/writer.hpp"
#include "requirementcatalog/handler.hpp"
#include "requirementcatalog/handler_internal.hpp"
#include "requirementcatalog/record_internal.hpp"

namespace vesk::requirementcatalog {

using common::Result;

namespace {

// These titles pair with the cells of Row by position alone, and nothing compares the two at run
// time. Adding, dropping or moving a column means the same change in both places.
constexpr std::string_view kHeaders[] = {"Requirement ID",
                                         "Name",
                                         "Family",
                                         "Baselines",
                                         "Threats",
                                         "Confidentiality",
                                         "Integrity",
                                         "Availability",
                                         "Justification",
                                         "Requirements",
                                         "Discussion",
                                         "Low Baseline IDs",
                                         "Moderate Baseline IDs",
                                         "High Baseline IDs",
                                         "Privacy Baseline IDs",
                                         "Appendix JSON"};

// An empty list gives an empty cell, and {"AC-1", "AC-2"} gives "AC-1; AC-2". Items go in as they
// are, so escaping is left to the caller's format.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "; ";
    out += items[i];
  }
  return out;
}

std::vector<std::string> Row(const Requirement& r) {
  return {r.ID,
          r.Name,
          r.Family,
          Join(r.Baselines),
          Join(r.Threats),
          boolText(r.Confidentiality),
          boolText(r.Integrity),
          boolText(r.Availability),
          r.Justification,
          r.Requirements,
          r.Discussion,
          Join(r.MappingBaselines.Low),
          Join(r.MappingBaselines.Moderate),
          Join(r.MappingBaselines.High),
          Join(r.MappingBaselines.Privacy),
          appendixJSONString(r.Appendix)};
}

// Quoting as common CSV readers need it, plus a leading blank (which some
// readers trim) and the lone "\." (which PostgreSQL's COPY reads as the end).
bool NeedsQuotes(std::string_view field) {
  // This must come first, because the decode below reads the character at offset 0. An empty field
  // is therefore written as nothing between its commas.
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  std::size_t size = 0;
  return common::IsSpace(common::DecodeRune(field, 0, size));
}

// A quote inside a quoted field is doubled, so say "hi" becomes "say ""hi""". Commas and line
// breaks need no change once the field is quoted.
void AppendCSVField(std::string& out, std::string_view field) {
  if (!NeedsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendCSVRow(std::string& out, const auto& fields) {
  bool first = true;
  for (const auto& field : fields) {
    if (!first) out += ',';
    first = false;
    AppendCSVField(out, field);
  }
  out += '\n';
}

// The characters XML 1.0 permits. Most control characters, the surrogates, U+FFFE and U+FFFF are
// outside it, and an XML parser rejects a document that holds one even as a reference.
bool InXMLRange(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

void AppendXMLText(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t size = 0;
    char32_t c = common::DecodeRune(text, i, size);
    // A byte that is not valid UTF-8 decodes as U+FFFD; the character is written, never the byte.
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Written as references because a parser turns a raw carriage return into a line feed; a
      // reference survives as the character itself.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        // Permitted characters are copied with their source bytes. Others are replaced, so the
        // bytes 'A', 0x01, 'B' come out as A, U+FFFD, B.
        if (InXMLRange(c) && c != 0xFFFD) {
          out.append(text.substr(i, size));
        } else {
          common::AppendRune(out, 0xFFFD);
        }
    }
    i += size;
  }
}

void writeExcelRow(std::string& out, const auto& values) {
  out += "<Row>";
  for (const auto& value : values) {
    // Typing each cell as String keeps Excel from reading a text as a number or a date.
    out += "<Cell><Data ss:Type=\"String\">";
    AppendXMLText(out, value);
    out += "</Data></Cell>";
  }
  out += "</Row>\n";
}

}  // namespace

std::string appendixJSONString(const requirementfile::Appendix& appendix) {
  if (appendix.empty()) return {};
  json::JsonWriter w;
  requirementfile::WriteAppendix(w, appendix);
  return std::move(w).str();
}

Result<std::string> buildRequirementsCSV(const std::vector<Requirement>& records) {
  std::string out;
  // The header row is written even when there are no records, so an empty list still gives a
  // one-line table.
  AppendCSVRow(out, kHeaders);
  for (const Requirement& r : records) AppendCSVRow(out, Row(r));
  return out;
}

Result<std::string> buildRequirementsExcelXML(const std::vector<Requirement>& records) {
  std::string out =
      "<?xml version=\"1.0\"?>\n"
      "<?mso-application progid=\"Excel.Sheet\"?>\n"
      "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\" "
      "xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\">\n"
      "<Worksheet ss:Name=\"Requirements\"><Table>\n";
  writeExcelRow(out, kHeaders);
  for (const Requirement& r : records) writeExcelRow(out, Row(r));
  out += "</Table></Worksheet></Workbook>\n";
  return out;
}

http::Response Handler::ExportRequirements(http::Request& request) {
  std::optional<std::string> given = request.query.Get("format");
  // Only a missing format means Excel. One that is given but blank becomes empty text, matches no
  // branch below and ends in the 400.
  std::string format = given ? common::ToLower(common::Trim(*given)) : "excel";
  auto records = service_.List(request.query.Get("search").value_or(""), request.query.Get("baseline").value_or(""),
                               request.query.Get("cia").value_or(""));
  if (!records) return http::JsonError(500, "failed to export requirements");
  std::string stamp = common::FormatNow("{:%Y%m%d_%H%M%S}", common::Zone::UTC);
  if (format == "csv") {
    auto csv = buildRequirementsCSV(*records);
    if (!csv) return http::JsonError(500, "failed to build CSV export");
    http::Response response = http::Bytes(200, "text/csv; charset=utf-8", std::move(*csv));
    response.headers.Set("Content-Disposition", fmt::format("attachment; filename=\"requirements_{}.csv\"", stamp));
    return response;
  }
  // All three names give the same XML body. The file is named .xml to match that content, while
  // the media type points to Excel.
  if (format == "excel" || format == "xls" || format == "xml") {
    auto xml = buildRequirementsExcelXML(*records);
    if (!xml) return http::JsonError(500, "failed to build Excel export");
    http::Response response = http::Bytes(200, "application/vnd.ms-excel; charset=utf-8", std::move(*xml));
    response.headers.Set("Content-Disposition", fmt::format("attachment; filename=\"requirements_{}.xml\"", stamp));
    return response;
  }
  return http::JsonError(400, "unsupported export format");
}

}  // namespace vesk::requirementcatalog
