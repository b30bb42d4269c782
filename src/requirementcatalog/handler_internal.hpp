// Pieces of the catalog handler shared by its source files and reached by the tests.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "json/writer.hpp"
#include "pageui/pageui.hpp"
#include "requirementcatalog/requirementcatalog.hpp"

namespace vesk::requirementcatalog {

// The record in its JSON form: members in declared order, empty lists as [].
void writeRequirementJSON(json::JsonWriter& w, const Requirement& r);

// The 16-column exports of a list of records.
common::Result<std::string> buildRequirementsCSV(const std::vector<Requirement>& records);
common::Result<std::string> buildRequirementsExcelXML(const std::vector<Requirement>& records);
// The appendix as compact JSON, or empty text when it has no member.
std::string appendixJSONString(const requirementfile::Appendix& appendix);

// The whole detail page; its style sheet and script are embedded assets.
std::string renderDetailPage(const Requirement& r);
// The detail page's document, made on first use: NewHandler makes it, so
// that a missing asset fails the start.
const pageui::Shell& detailShell();
// The database page and the editor page, fixed documents made on first use
// (NewHandler makes them too).
const pageui::StaticPage& databasePage();
const pageui::StaticPage& editorPage();

}  // namespace vesk::requirementcatalog
