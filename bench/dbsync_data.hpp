// The one-shot copy's data set, shared by the benchmarks of the copy and of
// the data-set export and import: a SQLite file with 1,200 requirements,
// 2,000 Security NFRs, 10,000 link rows and stored documents of a given size.
#pragma once

#include <cstddef>
#include <string>

#include "catalog_data.hpp"

namespace vesk::bench {

// A SQLite file at `path` holding the catalogs, the links and `documents`
// documents of about `document_bytes` each; exits the process on a failure.
void MakeSyncSource(const std::string& path, int documents, std::size_t document_bytes);

// A SQLite file at `path` holding the benchmarks' data set of `size` as the
// server holds it after importing both catalog files and rebuilding the
// links, every tenth Security NFR with a link override, and `documents`
// stored documents of about `document_bytes` each, their texts with tabs,
// newlines, backslashes, quotes and non-ASCII letters; exits the process on
// a failure.
void MakeCatalogSyncSource(const std::string& path, const DataSetSize& size, int documents, std::size_t document_bytes);

}  // namespace vesk::bench
