// The DORA model of an evaluation and the citations parser beneath it: which
// DORA and RTS articles the requirements linked to Security NFRs cite, and
// what stands behind each. The DORA pages read its report part, the
// workbook's DORA sheets the whole model.
//
//   const doraModel model = doraOf(evaluate(nfrs, links, requirements, exercise));
//   for (const DORARow& row : model.rows) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exceptionbook/evaluation_internal.hpp"
#include "exceptionbook/exceptionbook.hpp"

namespace vesk::exceptionbook {

// ---------------------------------------------------------------------------
// Citations

// One cited reference of a requirement's "References" text.
struct doraCitation {
  std::string regulation;   // "DORA" or the RTS name
  std::string reference;    // "Article 5", "Section 2", "Chapter II"; "" for a whole RTS
  std::string articles;     // "Articles 5-16" for a chapter with a range, else ""
  std::string title;        // may be empty
  int rank = 0;             // 0 article, 1 section, 2 chapter, 3 a whole RTS
  std::int64_t number = 0;  // article or section number, chapter numeral's value, 0 for an RTS

  // regulation "|" reference: the identity of a citation.
  std::string id() const;
};

// The citations of one References text, in order of first occurrence, each id once.
std::vector<doraCitation> parseReferences(std::string_view text);

// One item cut before each regulation name that does not open it, trimmed, empty parts dropped.
std::vector<std::string> referenceParts(std::string_view item);

// The name an RTS is cited under; any name mentioning risk management is
// "RTS on ICT risk management framework".
std::string rtsName(std::string_view name);

// An article, section or chapter citation without its regulation; nothing
// for any other text, and for a number too large to hold.
std::optional<doraCitation> parseCitation(std::string_view text);

// The value of a Roman numeral of I, V, X, L and C: IV 4, XCIX 99.
std::int64_t romanValue(std::string_view numeral);

// ---------------------------------------------------------------------------
// The model

// One distinct (Security NFR or requirement, citation) pair.
struct doraPair {
  std::string name;          // a Security NFR key or a requirement identifier
  std::size_t citation = 0;  // position in the model's rows
  bool inScope = false;
  bool excepted = false;  // selected Security NFR, or missed requirement
};

// One linked (Security NFR, requirement) pair whose requirement cites anything.
struct doraReach {
  std::string requirement;
  std::string key;
  bool inScope = false;  // the Security NFR is in scope
};

// Everything the DORA pages and sheets show. It holds its own texts, so it
// may outlive the evaluation and the lists it was made from.
struct doraModel {
  std::vector<DORARow> rows;  // every reached citation, in or out of scope, in citation order
  std::vector<doraPair> nfrPairs;
  std::vector<doraPair> requirementPairs;
  std::vector<doraReach> reach;  // in link order
  DORAReport report;
};

// The DORA model of one evaluation.
doraModel doraOf(const evaluation& ev);

// "Security NFRs in scope: 4 | Exceptions: 2 | DORA references: 3 in scope, 1 with exceptions | RTS ...".
std::string Line(const DORAReport& report);

// Rows 2 to `lastRow` of `column` on the sheet "DORA data": 'DORA data'!$C$2:$C$40.
std::string doraDataRange(int column, int lastRow);

}  // namespace vesk::exceptionbook
