// The store of named JSON documents (table stored_json_documents): save one,
// list the newest, read one back. Documents are never changed or deleted here.
//
//   router.Post("/stored-json", saveStoredJSONDocument(&conn), storedJSONSaveLimit());
//   router.Get("/stored-json", listStoredJSONDocuments(&conn));
//   router.Get("/stored-json/:id", getStoredJSONDocument(&conn));
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "http/http.hpp"

namespace vesk::app {

// The list's length.
inline constexpr std::int64_t kStoredJSONListLimit = 200;

// The largest save body: a snapshot holds at most a few Jira answers of
// 32 MiB each.
inline constexpr std::uint64_t kStoredJSONSaveMaxBytes = std::uint64_t{256} << 20;

// Each handler answers 500 "stored JSON database is not configured" when
// `conn` is null; `conn` must outlive the handler.
// POST "/stored-json": `content` kept as the raw trimmed text of the member.
http::Handler saveStoredJSONDocument(db::Conn* conn);
// GET "/stored-json": the newest 200, newest first, without content.
http::Handler listStoredJSONDocuments(db::Conn* conn);
// GET "/stored-json/:id": the document with its content parsed and written anew.
http::Handler getStoredJSONDocument(db::Conn* conn);

// The body rules of the save route: 413 {"error": ...} past the cap.
http::BodyLimit storedJSONSaveLimit();

// The raw texts of the top-level members of `object`, name (quoted, as
// written) and value, in document order; `object` must be a JSON object that
// ValidateJson took.
std::vector<std::pair<std::string_view, std::string_view>> rawJsonMembers(std::string_view object);

}  // namespace vesk::app
