// The cross-built libraries and the toolchain's settings, checked where the
// Windows program will run: each case uses a library the way the program
// does, so a library built with the wrong options fails here and not in a
// user's hands.
// winsock2.h before windows.h, which would otherwise bring in the old
// winsock.h; each in a block of its own so that sorting keeps the order.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <re2/re2.h>
#include <sqlite3.h>
#include <unzip.h>
#include <zip.h>
#include <zlib.h>
// Needs zlib's declarations first.
#include <iowin32.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A fresh folder under the temporary one, removed with everything in it.
class TempFolder {
 public:
  // The process id keeps test programs running at once apart. Within one process the path is the
  // same each time, so a second live TempFolder would delete the first one's files. The first
  // removal clears what an earlier process with the same id left behind.
  TempFolder() {
    path_ = fs::temp_directory_path() / ("vesk-smoke-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // The error_code overload keeps a failed removal, such as of a file still open, from throwing
  // out of a destructor and ending the process.
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Copies by iterator because u8string() returns std::string in C++17 and std::u8string in C++20.
// SQLite takes its file names in this encoding.
std::string Utf8(const fs::path& path) {
  auto text = path.u8string();
  return {text.begin(), text.end()};
}

// --- the program's image ----------------------------------------------------

TEST(Image, ReservesEightMebibytesForTheMainStack) {
  // The handle of the running program is the address its image is mapped at. The DOS header lies
  // there, and its e_lfanew is the offset from that address to the NT headers.
  auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  EXPECT_EQ(nt->OptionalHeader.SizeOfStackReserve, 8u * 1024 * 1024);
}

TEST(Image, LoadsNoMingwRuntimeOrZlibDll) {
  for (const wchar_t* dll : {L"libstdc++-6.dll", L"libgcc_s_seh-1.dll", L"libwinpthread-1.dll", L"zlib1.dll"}) {
    SCOPED_TRACE(testing::Message() << fs::path(dll).string());
    // GetModuleHandleW finds only modules already loaded and loads nothing itself, so null means
    // that the process runs without that DLL.
    EXPECT_EQ(GetModuleHandleW(dll), nullptr);
  }
}

// --- the C and C++ runtime ---------------------------------------------------

TEST(Runtime, DeclaresTheThreadSafeTimeFunctions) {
  // 1970 had 365 days, so this is midnight UTC on 1 January 1971. tm_year counts from 1900, giving
  // 71, and tm_yday counts from 0.
  std::time_t day_one = 365 * 86400;
  std::tm parts{};
  ASSERT_NE(gmtime_r(&day_one, &parts), nullptr);
  EXPECT_EQ(parts.tm_year, 71);
  EXPECT_EQ(parts.tm_yday, 0);
}

TEST(Runtime, RunsThreadsThatWaitOnEachOther) {
  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0;
  std::vector<int> order;
  std::vector<std::thread> threads;
  // Started from 3 down to 0, so that the order of starting is the reverse of the order expected
  // and the waiting has to do the sorting.
  for (int id = 3; id >= 0; --id) {
    threads.emplace_back([&, id] {
      std::unique_lock lock(mutex);
      // The predicate is checked before sleeping and after each wake-up, so a thread that comes
      // late or wakes for another's turn still behaves correctly.
      changed.wait(lock, [&] { return turn == id; });
      order.push_back(id);
      ++turn;
      // Wakes all of them because each waits for a different turn. Waking just one could pick a
      // thread whose turn it is not, and the rest would sleep on.
      changed.notify_all();
    });
  }
  // The threads hold references to the locals above, so they must end before order is read and
  // before those locals go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Winsock, CarriesBytesOverLoopbackTcp) {
  WSADATA wsa;
  // Winsock calls fail until WSAStartup has succeeded. WSACleanup at the end balances it.
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int length = sizeof address;
  // The port was left at zero for bind to choose. This call writes the chosen one into address,
  // which connect then uses.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // One thread can play both ends because the connection completes in the listener's backlog,
  // before accept is called.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  SOCKET server = accept(listener, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);
  const char message[] = "GET /health";
  // sizeof counts the terminating zero, so 12 bytes travel for 11 characters and the received
  // buffer ends as a proper string.
  ASSERT_EQ(send(client, message, sizeof message, 0), static_cast<int>(sizeof message));
  char received[sizeof message] = {};
  int got = 0;
  // TCP keeps no message boundaries, so one recv may return only part of the 12 bytes. A closed
  // connection gives 0 and an error a negative number; either one ends the test instead of looping
  // forever.
  while (got < static_cast<int>(sizeof message)) {
    int n = recv(server, received + got, sizeof message - got, 0);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_STREQ(received, message);
  closesocket(server);
  closesocket(client);
  closesocket(listener);
  WSACleanup();
}

// --- SQLite ------------------------------------------------------------------

struct Database {
  sqlite3* handle = nullptr;
  // Closing a null handle does nothing. Statements must be finalized before this runs, or
  // sqlite3_close refuses and the connection stays open.
  ~Database() { sqlite3_close(handle); }
};

// A failed ASSERT leaves only this function, so the calling test carries on with its next
// statement.
void Exec(sqlite3* db, const char* sql) {
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
}

TEST(Sqlite, IsBuiltThreadSafeWithoutExtensionLoading) {
  // 1 stands for serialized mode, in which threads may share a connection; 0 would mean no mutexes
  // and 2 multi-thread mode.
  EXPECT_EQ(sqlite3_threadsafe(), 1);
  EXPECT_EQ(sqlite3_compileoption_used("OMIT_LOAD_EXTENSION"), 1);
}

TEST(Sqlite, StoresAndReadsBackABoundUtf8Text) {
  Database db;
  ASSERT_EQ(sqlite3_open(":memory:", &db.handle), SQLITE_OK);
  Exec(db.handle, "CREATE TABLE requirement (id TEXT PRIMARY KEY, title TEXT NOT NULL)");
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.handle, "INSERT INTO requirement (id, title) VALUES (?, ?)", -1, &insert, nullptr),
            SQLITE_OK);
  const std::string title = "Zugriffskontrolle für Äußeres";
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so the text must stay unchanged
  // until the statement has run. The -1 means up to the terminating zero.
  sqlite3_bind_text(insert, 1, "AC-2(1)", -1, SQLITE_STATIC);
  sqlite3_bind_text(insert, 2, title.c_str(), -1, SQLITE_STATIC);
  ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
  sqlite3_finalize(insert);

  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.handle, "SELECT title FROM requirement WHERE id = ?", -1, &select, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(select, 1, "AC-2(1)", -1, SQLITE_STATIC);
  ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
  // The column's text belongs to the statement, so it is compared before the statement is
  // finalized.
  EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)), title);
  sqlite3_finalize(select);
}

// The host library's limit: a long IN list of bound values must prepare on
// Windows too (SQLite's own default stops at 32,766).
TEST(Sqlite, AcceptsAsManyBoundParametersAsTheLinuxLibrary) {
  Database db;
  ASSERT_EQ(sqlite3_open(":memory:", &db.handle), SQLITE_OK);
  std::string sql = "SELECT 1 WHERE 1 IN (?";
  // Counting starts at 1 because the first ? is already in the string, which makes 40,000
  // parameters.
  for (int i = 1; i < 40000; ++i) sql += ",?";
  sql += ")";
  sqlite3_stmt* statement = nullptr;
  // Preparing is enough, since the limit applies while the SQL is parsed; the statement is never
  // run.
  EXPECT_EQ(sqlite3_prepare_v2(db.handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db.handle);
  sqlite3_finalize(statement);
}

// The program keeps its database in WAL mode; a second connection must see
// what the first committed (the -shm mapping is the Windows VFS's work).
TEST(Sqlite, SharesAWalDatabaseFileBetweenConnections) {
  // Declared before the connections so that it is destroyed after them: Windows would not delete
  // the database while it is open.
  TempFolder folder;
  const fs::path file = folder.path() / u8"vesk ä.db";
  const std::string path = Utf8(file);
  Database writer, reader;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer.handle), SQLITE_OK);
  Exec(writer.handle, "PRAGMA journal_mode=WAL");
  Exec(writer.handle, "CREATE TABLE t (v INTEGER)");
  Exec(writer.handle, "INSERT INTO t VALUES (42)");
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader.handle), SQLITE_OK);
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader.handle, "SELECT v FROM t", -1, &select, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(select, 0), 42);
  sqlite3_finalize(select);
  // Checked while both connections are open, because SQLite normally deletes the -wal file when
  // the last one closes. The += appends to a copy of the path without adding a separator.
  EXPECT_TRUE(fs::exists(fs::path(file) += "-wal"));
}

// --- RE2 ---------------------------------------------------------------------

// The +dfsg source is rebuilt with generated Perl classes, Unicode groups and
// case folding; each row needs one of those tables.
TEST(Re2, MatchesWithTheGeneratedTables) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // The false row shows that the Greek class tells scripts apart: Latin "Omega" must not match.
  // The last row matches a lower-case pattern against capitals outside ASCII.
  const Case cases[] = {
      {R"(\w+-\d+)", "AC_x-12", true},   {R"(a\sb)", "a\tb", true},           {R"(\p{Greek}+)", "Ωμέγα", true},
      {R"(\p{Greek}+)", "Omega", false}, {R"(\p{Lu}\p{Ll}+)", "Ärger", true}, {R"((?i)ελλάδα)", "ΕΛΛΆΔΑ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " on " << c.text);
    RE2 re(c.pattern);
    ASSERT_TRUE(re.ok()) << re.error();
    // FullMatch needs the whole text to match, not just a part of it.
    EXPECT_EQ(RE2::FullMatch(c.text, re), c.matches);
  }
}

TEST(Re2, CapturesGroupsAndRefusesABrokenPattern) {
  std::string family;
  int number = 0, enhancement = 0;
  // RE2 converts the captured digits to int itself, so "10" arrives as 10; a capture that does not
  // convert would make the match fail.
  ASSERT_TRUE(RE2::FullMatch("AC-2(10)", R"(([A-Z]{2})-(\d+)\((\d+)\))", &family, &number, &enhancement));
  EXPECT_EQ(family, "AC");
  EXPECT_EQ(number, 2);
  EXPECT_EQ(enhancement, 10);

  // Quiet keeps the expected parse error out of the log.
  RE2 broken("(unclosed", RE2::Quiet);
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(broken.error_code(), RE2::ErrorMissingParen);
}

// --- zlib and minizip --------------------------------------------------------

TEST(Zlib, RoundTripsAndComputesTheStandardCrc) {
  // The CRC-32 of these nine digits is the algorithm's usual check value.
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>("123456789"), 9), 0xCBF43926u);
  std::string text;
  for (int i = 0; i < 200; ++i) text += "requirement AC-2 applies; ";
  // compressBound gives the worst-case size, so the output cannot run out of room. packed_size
  // goes in as the capacity and comes back as the bytes used.
  std::vector<Bytef> packed(compressBound(text.size()));
  uLongf packed_size = packed.size();
  ASSERT_EQ(compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9), Z_OK);
  // The text is 200 times 26 bytes, 5,200 in all, so the packed form must stay under 520.
  EXPECT_LT(packed_size, text.size() / 10);
  std::string back(text.size(), '\0');
  uLongf back_size = back.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &back_size, packed.data(), packed_size), Z_OK);
  EXPECT_EQ(back, text);
}

// Written and read through the Win32 file functions with a wide path, as a
// workbook saved under a user's non-ASCII folder would be.
TEST(Minizip, WritesAndReadsBackADeflatedEntry) {
  TempFolder folder;
  const fs::path file = folder.path() / u8"Prüfung.xlsx";
  const std::wstring path = file.wstring();
  std::string content;
  for (int i = 0; i < 500; ++i) content += "<row r=\"" + std::to_string(i) + "\"/>";

  zlib_filefunc64_def files;
  // Selects the file functions that read the path as wide characters. The open calls take it as an
  // untyped pointer, so the compiler would not notice a narrow string passed here.
  fill_win32_filefunc64W(&files);
  zipFile zip = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &files);
  ASSERT_NE(zip, nullptr);
  zip_fileinfo info{};
  ASSERT_EQ(zipOpenNewFileInZip64(zip, "xl/worksheets/sheet1.xml", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, 0),
            ZIP_OK);
  ASSERT_EQ(zipWriteInFileInZip(zip, content.data(), content.size()), ZIP_OK);
  // The order is fixed: closing the entry completes its data and sizes, then zipClose writes the
  // central directory that a reader needs to find it.
  ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
  // The whole archive, headers included, is smaller than the content, so the entry was really
  // compressed and not just stored.
  EXPECT_LT(fs::file_size(file), content.size());

  unzFile unzip = unzOpen2_64(path.c_str(), &files);
  ASSERT_NE(unzip, nullptr);
  // The 1 asks for a case-sensitive comparison of names.
  ASSERT_EQ(unzLocateFile(unzip, "xl/worksheets/sheet1.xml", 1), UNZ_OK);
  ASSERT_EQ(unzOpenCurrentFile(unzip), UNZ_OK);
  // The spare byte lets an entry that is too long show up as a larger count, instead of being cut
  // off at the expected size.
  std::string back(content.size() + 1, '\0');
  int read = unzReadCurrentFile(unzip, back.data(), back.size());
  ASSERT_EQ(read, static_cast<int>(content.size()));
  back.resize(read);
  EXPECT_EQ(back, content);
  EXPECT_EQ(unzCloseCurrentFile(unzip), UNZ_OK);  // also checks the CRC
  unzClose(unzip);
}

// --- libxml2 (the tests' page and workbook reader) ------------------------------

std::string XPathText(xmlDocPtr doc, const char* expression) {
  // Returns the text of the first node found. No match, an invalid expression and a result that is
  // not a node set all give an empty string.
  xmlXPathContextPtr context = xmlXPathNewContext(doc);
  xmlXPathObjectPtr found = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression), context);
  std::string text;
  if (found && found->nodesetval && found->nodesetval->nodeNr > 0) {
    // The content is a fresh copy owned by the caller, so it is freed once the string has taken it
    // over.
    xmlChar* content = xmlNodeGetContent(found->nodesetval->nodeTab[0]);
    text = reinterpret_cast<const char*>(content);
    xmlFree(content);
  }
  xmlXPathFreeObject(found);
  xmlXPathFreeContext(context);
  return text;
}

TEST(Libxml2, ReadsAPageWithUnclosedTagsAndFindsByXPath) {
  const std::string page =
      "<!DOCTYPE html><html><body><h1>Übersicht</h1><p class=note>one<p class=note>two</body></html>";
  htmlDocPtr doc =
      htmlReadMemory(page.data(), page.size(), "page.html", "UTF-8", HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(XPathText(doc, "//h1"), "Übersicht");
  // A second <p> closes the first, which makes them siblings, so [2] finds "two". Nested
  // paragraphs would leave this expression without a match.
  EXPECT_EQ(XPathText(doc, "//p[@class='note'][2]"), "two");
  xmlFreeDoc(doc);
}

TEST(Libxml2, RefusesMalformedXml) {
  const std::string part = "<worksheet><sheetData><row r=\"1\"></sheetData>";
  // </sheetData> arrives while row is still open. Without the recover option the parser returns
  // null rather than a partial tree.
  xmlDocPtr doc =
      xmlReadMemory(part.data(), part.size(), "sheet1.xml", nullptr, XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  EXPECT_EQ(doc, nullptr);
  // Does nothing for the expected null and frees the tree if the check above failed.
  xmlFreeDoc(doc);
}

// --- GoogleMock --------------------------------------------------------------

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::time_t Now() = 0;
};

class MockClock : public Clock {
 public:
  MOCK_METHOD(std::time_t, Now, (), (override));
};

TEST(Gmock, AnswersAndCountsExpectedCalls) {
  MockClock clock;
  // The two answers are used up in order, 1 and then 2, for a sum of 3. The count is checked when
  // the mock is destroyed at the end of the test.
  EXPECT_CALL(clock, Now()).Times(2).WillOnce(testing::Return(1)).WillOnce(testing::Return(2));
  // Calling through the base class shows that the mock really overrides the virtual method.
  Clock& seen = clock;
  EXPECT_EQ(seen.Now() + seen.Now(), 3);
}

}  // namespace
