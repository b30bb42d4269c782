#include "support/calc_oracle.hpp"

#include <stdlib.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "support/process.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;

// LibreOffice reads OOXML formulas' cached values by default and, when asked
// to recalculate, does so only for some cells; mode 0 ("always") recalculates
// all of them on load. Workbooks ask for it too, with fullCalcOnLoad, which
// Calc ignores.
constexpr std::string_view kRegistry =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop></item>
</oor:items>
)";

// Comma, double quote, UTF-8, from line 1, standard cells, quote every text
// cell, detect special numbers, raw values (not as shown) or the values as
// shown, no formulas, keep spaces, and every sheet into a file of its own.
std::string Filter(CalcValues values) {
  const std::string_view asShown = values == CalcValues::Shown ? "true" : "false";
  return "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,true,true," + std::string(asShown) + ",false,false,-1";
}

constexpr std::string_view kBaseName = "book";

std::string FindSoffice() {
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "soffice";
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate.string();
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const fs::path fallback = "/usr/lib/libreoffice/program/soffice";
  std::error_code ec;
  return fs::is_regular_file(fallback, ec) ? fallback.string() : std::string();
}

// Removes the folder with everything in it when the conversion is done.
struct TempDir {
  fs::path path;
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

common::Status WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return common::Error::New("cannot write " + path.string());
  return common::Ok();
}

bool ParseRef(std::string_view ref, std::size_t& row, std::size_t& col) {
  std::size_t i = 0;
  col = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z')
    col = col * 26 + static_cast<std::size_t>(ref[i++] - 'A' + 1);
  if (col == 0 || i == ref.size()) return false;
  auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
  return ec == std::errc() && end == ref.data() + ref.size() && row > 0;
}

}  // namespace

CalcRows ParseCalcCsv(std::string_view csv) {
  CalcRows rows;
  std::vector<CalcCell> row;
  CalcCell cell;
  bool inQuotes = false;
  bool fieldStarted = false;
  for (std::size_t i = 0; i < csv.size(); ++i) {
    const char c = csv[i];
    if (inQuotes) {
      if (c == '"' && i + 1 < csv.size() && csv[i + 1] == '"') {
        cell.text += '"';
        ++i;
      } else if (c == '"') {
        inQuotes = false;
      } else {
        cell.text += c;
      }
      continue;
    }
    if (c == '"' && !fieldStarted) {
      inQuotes = true;
      cell.quoted = true;
      fieldStarted = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      cell = {};
      fieldStarted = false;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') ++i;
      row.push_back(std::move(cell));
      rows.push_back(std::move(row));
      cell = {};
      row = {};
      fieldStarted = false;
    } else {
      cell.text += c;
      fieldStarted = true;
    }
  }
  if (fieldStarted || !row.empty()) {
    row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> CalcBook::SheetNames() const {
  std::vector<std::string> names;
  for (const auto& [name, rows] : sheets_) names.push_back(name);
  return names;
}

const CalcRows* CalcBook::Rows(std::string_view sheet) const {
  auto it = sheets_.find(sheet);
  return it == sheets_.end() ? nullptr : &it->second;
}

std::optional<CalcCell> CalcBook::At(std::string_view sheet, std::string_view ref) const {
  const CalcRows* rows = Rows(sheet);
  if (rows == nullptr) return std::nullopt;
  std::size_t row = 0;
  std::size_t col = 0;
  if (!ParseRef(ref, row, col) || row > rows->size()) return CalcCell{};
  const auto& cells = (*rows)[row - 1];
  if (col > cells.size()) return CalcCell{};
  return cells[col - 1];
}

std::string CalcBook::Text(std::string_view sheet, std::string_view ref) const {
  auto cell = At(sheet, ref);
  return cell ? cell->text : std::string();
}

std::optional<double> CalcBook::Number(std::string_view sheet, std::string_view ref) const {
  auto cell = At(sheet, ref);
  if (!cell || cell->quoted || cell->text.empty()) return std::nullopt;
  // Calc exports a cell as its input text, which keeps the percent sign of a
  // percent format ("50%" for 0.5).
  std::string_view t = cell->text;
  const bool percent = t.back() == '%';
  if (percent) t.remove_suffix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return percent ? value / 100 : value;
}

common::Result<CalcBook> RecalculateWithCalc(std::string_view xlsx, CalcValues values) {
  const std::string soffice = FindSoffice();
  if (soffice.empty()) {
    return common::Error::New(
        "LibreOffice is not installed (no soffice on PATH): install the Debian package "
        "libreoffice-calc-nogui, as ./test does");
  }
  std::string pattern = (fs::temp_directory_path() / "vesk-calc-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return common::Error::New("cannot make a temporary folder");
  TempDir dir{pattern};
  fs::path profile = dir.path / "profile";
  const fs::path out = dir.path / "out";
  std::error_code ec;
  fs::create_directories(profile / "user", ec);
  fs::create_directories(out, ec);
  if (ec) return common::Error::New("cannot make " + out.string() + ": " + ec.message());
  if (auto s = WriteFile(profile / "user" / "registrymodifications.xcu", kRegistry); !s) return s.error();
  const fs::path input = dir.path / (std::string(kBaseName) + ".xlsx");
  if (auto s = WriteFile(input, xlsx); !s) return s.error();

  ProcessOptions options;
  options.timeout = std::chrono::minutes(3);
  // A HOME of its own keeps Calc away from the user's settings and locks.
  options.env["HOME"] = dir.path.string();
  const auto convert = [&] {
    return RunProcess(soffice,
                      {"--headless", "--norestore", "--nologo", "-env:UserInstallation=file://" + profile.string(),
                       "--convert-to", Filter(values), "--outdir", out.string(), input.string()},
                      options);
  };
  auto result = convert();
  // A headless Calc now and then never gets past its start on a loaded
  // machine; a second start from a fresh profile is the oracle's, not the
  // workbook's, second chance.
  if (result.timed_out) {
    profile = dir.path / "profile-again";
    fs::remove_all(out, ec);
    fs::create_directories(profile / "user", ec);
    fs::create_directories(out, ec);
    if (ec) return common::Error::New("cannot make " + out.string() + ": " + ec.message());
    if (auto s = WriteFile(profile / "user" / "registrymodifications.xcu", kRegistry); !s) return s.error();
    result = convert();
  }
  if (result.timed_out) return common::Error::New("soffice did not finish the conversion in time, twice");
  if (result.exit_code != 0) {
    return common::Error::New("soffice failed with status " + std::to_string(result.exit_code) + ": " + result.err);
  }

  // Calc names the files "<base>-<sheet name>.csv".
  const std::string prefix = std::string(kBaseName) + "-";
  std::map<std::string, CalcRows, std::less<>> sheets;
  for (const auto& entry : fs::directory_iterator(out, ec)) {
    const std::string file = entry.path().filename().string();
    if (file.size() <= prefix.size() + 4 || file.rfind(prefix, 0) != 0 || entry.path().extension() != ".csv") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    sheets[file.substr(prefix.size(), file.size() - prefix.size() - 4)] = ParseCalcCsv(text.str());
  }
  if (sheets.empty()) return common::Error::New("soffice wrote no CSV file: " + result.out + result.err);
  return CalcBook(std::move(sheets));
}

}  // namespace vesk::testing
