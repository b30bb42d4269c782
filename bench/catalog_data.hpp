// The benchmarks' one data set: a requirement catalog, a Security NFR
// catalog, the link rows the rebuild derives from them and an exercise, all
// from one fixed sequence so that every run and every benchmark sees the same
// data (bench/README.md describes it).
//
//   const DataSet data = MakeDataSet();                 // 1,200 requirements, 2,000 Security NFRs
//   std::string body = RequirementFile(data.requirements);  // what POST /requirements/import takes
//   auto report = exceptionbook::ReportFor(data.nfrs, data.links, data.requirements, data.exercise);
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "exceptionbook/exceptionbook.hpp"
#include "nfrlink/nfrlink.hpp"
#include "requirementcatalog/requirementcatalog.hpp"
#include "securitynfr/securitynfr.hpp"

namespace vesk::bench {

// How much of each catalog to make; the defaults are the standard data set.
struct DataSetSize {
  int requirements = 1200;  // spread evenly over the 20 families
  int nfrs = 2000;
  int exceptions = 300;  // every (nfrs / exceptions)-th Security NFR
  int partial = 100;     // taken from the exceptions, evenly

  // `scale` times as much of everything.
  DataSetSize Times(int scale) const {
    return {requirements * scale, nfrs * scale, exceptions * scale, partial * scale};
  }
};

// The catalogs as the server holds them after importing their files, in the
// order its services list them.
struct DataSet {
  std::vector<securitynfr::NFR> nfrs;
  // As the rebuild derives them with no override: one row per distinct
  // identifier a mapping names, one row for a mapping that names none.
  std::vector<nfrlink::LinkRow> links;
  std::vector<requirementcatalog::Requirement> requirements;
  // The whole catalog in scope.
  exceptionbook::Exercise exercise;
};

// The data set of `size`; the same every time for the same size.
DataSet MakeDataSet(const DataSetSize& size = {});

// The link table's counts of `links`.
nfrlink::Counts CountsOf(const std::vector<nfrlink::LinkRow>& links);

// The requirement catalog file ("nist_requirements.json") of `requirements`,
// as the JSON export writes it.
std::string RequirementFile(const std::vector<requirementcatalog::Requirement>& requirements);
// The Security NFR catalog file ("security_nfrs.json") of `nfrs`, as the JSON
// export writes it; a weight of 0 leaves the entry without one. Stops the
// process on an id that no file can hold (infinite or not a number), which
// generated records never have.
std::string NFRFile(const std::vector<securitynfr::NFR>& nfrs);

// The exercise as a report page's query: "key=1&key=7&...&partial=1&...".
std::string ExerciseQuery(const exceptionbook::Exercise& exercise);

// Writes nist_requirements.json and security_nfrs.json of `data` into
// `folder`, which must exist; the error names the file that failed.
[[nodiscard]] common::Status WriteCatalogFiles(const DataSet& data, const std::filesystem::path& folder);

}  // namespace vesk::bench
