// The evaluation of an exercise: one row per Security NFR, link and
// requirement with the flags that the exercise gives it, the threat list and
// the figures. The report, the DORA model and every workbook sheet read it.
//
//   const evaluation ev = evaluate(nfrs, links, requirements, exercise);
//   for (const nfrRow& row : ev.nfrs) if (row.selected) use(row.record->Summary, row.factor());
//
// The rows refer to the records of the three lists they were made from
// instead of copying them: the lists must outlive the evaluation. Only the
// trimmed keys and identifiers are copied, side by side, for the lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "exceptionbook/exceptionbook.hpp"
#include "nfrlink/nfrlink.hpp"
#include "requirementcatalog/requirementcatalog.hpp"
#include "securitynfr/securitynfr.hpp"

namespace vesk::exceptionbook {

// The position of a row that does not exist.
inline constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

// One Security NFR with the flags the exercise gives it.
struct nfrRow {
  nfrRow() = default;
  explicit nfrRow(const securitynfr::NFR& nfr) : record(&nfr) {}

  const securitynfr::NFR* record = nullptr;  // the first record of the key
  std::string_view key;                      // the record's Key, trimmed, in the evaluation's keyTexts
  bool inScope = false;
  bool selected = false;    // in scope and excepted
  bool partial = false;     // selected, and the exception is partial
  std::int64_t order = 0;   // 1, 2, 3, ... over the selected rows; 0 for the others
  std::int64_t linked = 0;  // distinct linked (Security NFR, requirement) pairs of this row
  std::string note;         // the trimmed description of a partial exception
  bool touchC = false;      // a linked requirement carries a confidentiality mark
  bool touchI = false;
  bool touchA = false;
  // The threats of the linked requirements, distinct and in byte order,
  // viewing the requirement records: a tree of copied texts for each row
  // cost as much as the rest of the evaluation.
  std::vector<std::string_view> touchThreats;

  // 1 for a full exception, 0.5 for a partial one, 0 when not selected.
  double factor() const;
  // "Full", "Partial" or "" on the same three cases.
  std::string_view mark() const;
  // The note when there is one, else the stored description.
  const std::string& comments() const;
  // Adds the weight to w's scope and factor times the weight to its excepted weight.
  void add(WeightedCoverage& w) const;
};

// One row of the link table with the flags of the link walk.
struct linkRow {
  linkRow() = default;
  explicit linkRow(const nfrlink::LinkRow& link) : record(&link) {}

  const nfrlink::LinkRow* record = nullptr;  // the row as listed
  // The record's NFRKey and RequirementID, trimmed; the texts of the
  // evaluation's rows when the key or identifier has one.
  std::string_view key;
  std::string_view requirement;
  bool linked = false;     // matched, neither blank, first of its (key, requirement) pair
  bool excepted = false;   // linked, and its Security NFR row is selected
  bool isNew = false;      // excepted, and the first excepted row of its requirement
  std::int64_t order = 0;  // 1, 2, 3, ... over the excepted rows; 0 for the others
  // Where the key and the identifier lead in the evaluation, so that readers
  // of the link rows need not look their texts up again.
  std::size_t nfrPosition = kNoRow;          // the Security NFR row in nfrs
  std::size_t requirementPosition = kNoRow;  // the requirement row in requirements
};

// One requirement with the flags of the exercise.
struct requirementRow {
  requirementRow() = default;
  explicit requirementRow(const requirementcatalog::Requirement& requirement) : record(&requirement) {}

  const requirementcatalog::Requirement* record = nullptr;  // the last record of the identifier
  std::string_view id;                                      // the record's ID, trimmed, in the evaluation's idTexts
  std::set<std::string> threats;                            // trimmed, blank ones left out
  bool excepted = false;                                    // missed: an excepted link reaches the identifier
};

// What evaluate returns. It can be moved but not copied: its rows view its
// own texts.
struct evaluation {
  evaluation() = default;
  evaluation(const evaluation&) = delete;
  evaluation& operator=(const evaluation&) = delete;
  evaluation(evaluation&&) = default;
  evaluation& operator=(evaluation&&) = default;
  ~evaluation() = default;

  std::vector<nfrRow> nfrs;                  // in the Security NFR order
  std::vector<linkRow> links;                // in the link order
  std::vector<requirementRow> requirements;  // each identifier once, at its first place
  boost::unordered_flat_map<std::string_view, std::size_t> requirementIndex;  // trimmed id to position
  std::vector<std::string> threatList;                                        // the six STRIDE threats, then the others
  exceptionbook::Result result;
  // The trimmed keys and identifiers of the rows, side by side: the lookups by
  // text and the readers of the rows' texts touch these few pages instead of
  // the records, which lie scattered through the caller's lists.
  std::vector<char> keyTexts;
  std::vector<char> idTexts;
};

// Joins the exercise with the whole catalogs; the lists may come in any
// order. The rows refer to the lists' records, so the lists must outlive the
// evaluation; nothing refers to the exercise.
evaluation evaluate(const std::vector<securitynfr::NFR>& nfrs, const std::vector<nfrlink::LinkRow>& links,
                    const std::vector<requirementcatalog::Requirement>& requirements, const Exercise& exercise);

// The natural text order: lower-cased, digit runs by value (a007 equals a7),
// other bytes as unsigned numbers, a text that ends first is less.
bool naturalLess(std::string_view a, std::string_view b);

// The Security NFR order, a strict weak order fit for std::stable_sort:
// ids that read whole as decimal numbers (sign, digits, fraction, exponent;
// no nan, inf or hexadecimal) by value, other ids by naturalLess. Numbers sit
// between the other ids that begin below "0" and those that begin from "0"
// on; equal ids (by value, then naturally, then byte by byte) go by naturalLess
// of the keys.
bool nfrLess(const securitynfr::NFR& a, const securitynfr::NFR& b);

}  // namespace vesk::exceptionbook
