// The one-shot copy's data set, shared by the benchmarks of the copy and of
// the data-set export and import: a SQLite file with 1,200 requirements,
// 2,000 Security NFRs, 10,000 link rows and stored documents of a given size.
#pragma once

#include <cstddef>
#include <string>

namespace vesk::bench {

// A SQLite file at `path` holding the catalogs, the links and `documents`
// documents of about `document_bytes` each; exits the process on a failure.
void MakeSyncSource(const std::string& path, int documents, std::size_t document_bytes);

}  // namespace vesk::bench
