/*
 * Turns a fixed table of routes into an OpenAPI 3.1 document and serves it as text inside an HTML
 * page. Each row becomes nested maps, path first and method second, which a recursive writer
 * prints as indented JSON. A request runs from the page handler through the text function to the
 * map builder, so the document is built afresh each time; only the page shell is kept between
 * requests. Because the maps sort by name, the order of the rows does not reach the output.
 */
#include <exception>
#include <memory>
#include <string_view>

#include "app/docs.hpp"
#include "json/writer.hpp"
#include "pageui/pageui.hpp"

namespace vesk::app {

namespace {

// The views point at string literals, which live as long as the program. A row that gives no
// description leaves it empty, and openAPISpec then writes no description member for it.
struct Operation {
  std::string_view path;
  std::string_view method;
  std::string_view summary;
  std::string_view description = {};
};

// In these texts the adjacent literals join with nothing between them, so each piece but the last
// ends in its own space; without it two words would run together.
constexpr std::string_view kImportRequirements =
    "Replaces the whole requirement catalog with a file in the format of nist_requirements.json, sent as the "
    "multipart field file or as the request body, then links the Security NFRs to it again. A requirement the file "
    "does not hold is deleted. A file that is not a requirement catalog is refused with 400 and changes nothing. "
    "Returns {imported, added, removed, links: {matched, unmatched, unmapped}}.";
constexpr std::string_view kExportRequirements =
    "The whole requirement catalog as a file in the format POST /requirements/import reads, as an attachment; "
    "X-Record-Count gives the number of requirements. 404 when the catalog is empty.";
constexpr std::string_view kListNFRs =
    "Each NFR carries weight, its relative relevance from 1 (lowest) to 5 (highest); 3 is the default.";
constexpr std::string_view kImportNFRs =
    "Replaces the whole Security NFR catalog with a file in the format of security_nfrs.json, sent as the multipart "
    "field file or as the request body, then links it to the requirements again. An NFR the file does not hold is "
    "deleted; one the file gives no Weight keeps the weight it has. A file that is not a Security NFR catalog is "
    "refused with 400 and changes nothing. Returns {imported, added, removed, links: {matched, unmatched, unmapped}}.";
constexpr std::string_view kExportNFRs =
    "The whole Security NFR catalog, weights included, as a file in the format POST /security-nfrs/import reads, as "
    "an attachment; X-Record-Count gives the number of NFRs. 404 when the catalog is empty.";
constexpr std::string_view kUpdateNFR =
    "Replaces the NFR's fields. weight is a whole number from 1 (lowest) to 5 (highest); left out, the NFR keeps the "
    "weight it has.";
constexpr std::string_view kSetWeight =
    "Body {\"weight\": n}, a whole number from 1 (lowest) to 5 (highest). Changes nothing else about the NFR and "
    "returns it.";
constexpr std::string_view kDownloadGet =
    "The Security NFR catalog with weights, the NIST requirements and the NFR-requirement links, with formulas that "
    "reproduce the Exceptions page. Repeat the scope query parameter to set the Security NFRs in the scope of the "
    "exercise, and the key query parameter to open the workbook with those Security NFRs selected. Without a scope "
    "parameter the whole catalog is in scope; with no parameter at all nothing is selected: no scope and no "
    "exceptions. Repeat the partial query parameter for the selected Security NFRs whose exception is partial; those "
    "count half their weight.";
constexpr std::string_view kDownloadPost =
    "The same workbook as the GET, with the same query parameters. The body is a form "
    "(application/x-www-form-urlencoded) with one description.<key> field for each partial exception, at most 1000 "
    "characters; each is written, as text, to the Comments column of that Security NFR. A body with any other field, "
    "a field given twice, or a description that is too long or is not UTF-8 is refused with 400. A description for a "
    "key that is not a partial exception of the request is left out. Nothing is stored.";
constexpr std::string_view kInstallUpdate =
    "Body {\"version\": \"X.Y.Z\"} (application/json), the version that the update server publishes. Downloads "
    "and checks that release, backs a SQLite database up beside its file, puts the new program in place of this one "
    "and answers 202 {backup, version}; the server then restarts into the new program. 400 when the body names no "
    "version or this build does not update itself; 409 while another install runs or after one has succeeded, when "
    "the release is not newer or not the one named, or when this user cannot write the program's folder; 415 when "
    "the body is not JSON; 500 when the backup or the swap fails; 502 when the update server or the download fails; "
    "503 \"the request ended before the update was installed\" when the client leaves before the new program is in "
    "place, which changes nothing.";

// The routes the description lists, whatever the options: it is not made
// from the router.
constexpr Operation kOperations[] = {
    {"/health", "get", "Health check"},
    {"/requirements/data", "get", "List requirements"},
    {"/requirements/import", "post", "Import the requirement catalog", kImportRequirements},
    {"/requirements/export/json", "get", "Export the requirement catalog", kExportRequirements},
    {"/requirements/{requirementID}", "put", "Update requirement"},
    {"/requirements/{requirementID}", "delete", "Delete requirement"},
    {"/security-nfrs/data", "get", "List security NFRs", kListNFRs},
    {"/security-nfrs/import", "post", "Import the Security NFR catalog", kImportNFRs},
    {"/security-nfrs/export/json", "get", "Export the Security NFR catalog", kExportNFRs},
    {"/security-nfrs/{key}", "put", "Update security NFR", kUpdateNFR},
    {"/security-nfrs/{key}", "delete", "Delete security NFR"},
    {"/security-nfrs/{key}/weight", "put", "Set a security NFR's weight", kSetWeight},
    {"/security-nfrs/links/data", "get", "List NFR-requirement links"},
    {"/security-nfrs/links/overrides", "get", "List manual link overrides"},
    {"/security-nfrs/links/overrides", "put", "Set manual link override"},
    {"/security-nfrs/links/overrides/{nfrKey}/{mappingRequirementID}", "delete", "Delete manual link override"},
    {"/security-nfrs/links/rebuild", "post", "Rebuild derived link table"},
    {"/reports/exceptions-workbook/download", "get", "Download the Exceptions workbook (.xlsx)", kDownloadGet},
    {"/reports/exceptions-workbook/download", "post",
     "Download the Exceptions workbook (.xlsx) with the descriptions of the partial exceptions", kDownloadPost},
    {"/jira/json/data", "post", "Load Jira project/issue/search snapshot as JSON"},
    {"/jira/json/test-auth", "post", "Test Jira connection authentication"},
    {"/jira/json/export", "post", "Export Jira snapshot to static JSON file"},
    {"/jira/reports/presets", "get", "List Jira report/search presets"},
    {"/jira/reports/data", "post", "Run read-only Jira report/search preset"},
    {"/utilities/update/install", "post", "Install the published release and restart into it", kInstallUpdate},
};

// Copies the view into a string, so the tree owns its text and does not depend on where it came
// from.
OpenAPIValue textValue(std::string_view text) { return OpenAPIValue{std::string(text)}; }

// Gives the object stored under the name, made empty on first use. A second call with the same
// name finds the same object, which is how several methods gather under one path: put and delete
// of /requirements/{requirementID} land side by side. The reference points into the parent, so it
// must not outlive it.
OpenAPIObject& objectOf(OpenAPIObject& parent, const std::string& name) {
  OpenAPIValue& slot = parent[name];
  // Anything under this name that is not an object, a text included, is replaced and lost, so a
  // name must serve either as text or as an object.
  if (!std::holds_alternative<OpenAPIObject>(slot.value)) slot.value = OpenAPIObject{};
  return std::get<OpenAPIObject>(slot.value);
}

// std::map keeps its members in byte order of their names at every level.
void write(json::JsonWriter& w, const OpenAPIObject& object) {
  w.BeginObject();
  for (const auto& [name, member] : object) {
    w.Key(name);
    // A member is either text, written directly, or an object, written by recursion. std::get
    // throws for anything else, and openAPIText turns that into its error.
    if (const auto* text = std::get_if<std::string>(&member.value)) {
      w.String(*text);
    } else {
      write(w, std::get<OpenAPIObject>(member.value));
    }
  }
  w.EndObject();
}

}  // namespace

OpenAPIObject openAPISpec() {
  OpenAPIObject spec;
  spec["openapi"] = textValue("3.1.0");
  // This reference stays good while paths is added to the same parent below, since inserting into
  // a std::map does not move the members already there.
  OpenAPIObject& info = objectOf(spec, "info");
  info["title"] = textValue("veskapp API");
  info["version"] = textValue("0.1.0");
  OpenAPIObject& paths = objectOf(spec, "paths");
  for (const Operation& op : kOperations) {
    // The inner call finds or makes the path's object, the outer one the method's object within
    // it. Two rows with the same path and method would share one object, and the later row's
    // summary would win.
    OpenAPIObject& operation = objectOf(objectOf(paths, std::string(op.path)), std::string(op.method));
    operation["summary"] = textValue(op.summary);
    // Left out rather than written as an empty string: the /health row, for one, gets only a
    // summary.
    if (!op.description.empty()) operation["description"] = textValue(op.description);
  }
  return spec;
}

// Exceptions stop here: one thrown while building or writing the document comes back as an error
// result, so the page handler has a single failure to check.
common::Result<std::string> openAPIText() {
  try {
    // Characters such as < and & stay as they are in the JSON; making the text fit for HTML is
    // left to the page that embeds it.
    json::JsonWriter w({.escape_html = false, .indent = "  "});
    write(w, openAPISpec());
    // The writer is moved from to take its text out, so it must not be used after this line.
    return std::move(w).str() + "\n";
  } catch (const std::exception& e) {
    return common::Wrap(common::Error::New(e.what()), "write the API description");
  }
}

http::Handler openAPIPage() {
  // Made once, on the first call, and kept until the program ends. The handler can therefore use
  // it without capturing it, and requests share it read-only.
  static const pageui::Shell shell({.styles = {"pages/api_docs.css"}, .bar = false});
  return [](http::Request&) {
    auto text = openAPIText();
    // A failed document answers with a plain text 500 that carries the wrapped message, and no
    // page is built.
    if (!text) return http::Text(500, text.error().Message());
    // Only the fixed tags go in as markup. The document itself goes through pageui::Text, because
    // its descriptions hold characters such as < and >, as in description.<key>.
    pageui::Html body =
        pageui::Markup("\n<h1>API Docs</h1>\n<p>An OpenAPI description of the main routes.</p>\n<pre id=\"spec\">") +
        pageui::Text(*text) + pageui::Markup("</pre>\n");
    return http::Html(200, shell.Page("API Docs", body));
  };
}

}  // namespace vesk::app
