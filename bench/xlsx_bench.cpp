// Writes a workbook of 9 sheets and 300,060 cells (a third of them formulas
// with cached values, texts up to 200 characters) three ways, each in a child
// process of its own so that its peak memory is its own:
//   vesk        xlsx::Workbook filled and written into memory;
//   zlib        only the deflating of the same XML parts at the same level,
//               the floor under any writer of these bytes;
//   xlsxwriter  libxlsxwriter writing the same cells in constant-memory mode
//               (to a file in /tmp, as it cannot write to memory).
// Prints the best and median time of several runs and the peak resident set.
#include <unistd.h>
#include <xlsxwriter.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.hpp"
#include "deflate_floor.hpp"
#include "xlsx/xlsx.hpp"

namespace {

constexpr int kSheets = 9;
constexpr int kRows = 1667;
constexpr int kCols = 20;
constexpr int kRuns = 5;

const std::string kSample =
    "Access to the audit log is limited to the security team; every change to a privileged account is reviewed "
    "within one business day & reported <weekly> to the CISO, including \"break-glass\" use and its reasons.";

enum class Kind { Text, Number, FormulaNumber, FormulaText };

// The same deterministic cell for every writer: column 1 text, then text,
// number and formula in turn, so that a third of the cells are formulas.
struct BenchCell {
  Kind kind;
  std::string text;
  double number = 0;
  std::string formula;
};

BenchCell MakeCell(int sheet, int row, int col) {
  const int seed = sheet * 7919 + row * 31 + col * 17;
  switch (col % 3) {
    case 1: return {Kind::Text, kSample.substr(0, static_cast<std::size_t>(seed % 201)), 0, {}};
    case 2: return {Kind::Number, {}, (seed % 1000) * 0.25, {}};
    default: {
      const std::string r = std::to_string(row);
      if (row % 2 == 0) return {Kind::FormulaNumber, {}, (seed % 500) * 0.5, "SUM(B" + r + ":C" + r + ")*2"};
      return {Kind::FormulaText, seed % 2 ? "Full" : "Partial", 0, "IF(C" + r + ">100,\"Full\",\"Partial\")"};
    }
  }
}

std::string SheetName(int i) { return "Sheet " + std::to_string(i + 1); }

vesk::xlsx::Workbook BuildVesk() {
  using namespace vesk::xlsx;
  Workbook book = New();
  for (int s = 0; s < kSheets; ++s) {
    Sheet& sheet = book.AddSheet(SheetName(s));
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        BenchCell want = MakeCell(s, r, c);
        switch (want.kind) {
          case Kind::Text: sheet.Set(r, c, Text(std::move(want.text))); break;
          case Kind::Number: sheet.Set(r, c, Cell{kindNumber, {}, want.number, {}, StyleDefault}); break;
          case Kind::FormulaNumber: sheet.Set(r, c, FormulaNumber(std::move(want.formula), want.number)); break;
          case Kind::FormulaText: sheet.Set(r, c, FormulaText(std::move(want.formula), std::move(want.text))); break;
        }
      }
    }
  }
  return book;
}

std::size_t RunVesk() {
  const vesk::xlsx::Workbook book = BuildVesk();
  std::ostringstream out;
  if (auto s = book.Write(out); !s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    std::exit(1);
  }
  return out.str().size();
}

// The XML of every part, as the vesk writer produces it (built before timing).
std::vector<std::string> VeskParts() {
  const vesk::xlsx::Workbook book = BuildVesk();
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < book.SheetCount(); ++i) parts.push_back(book.SheetAt(i).xml(i == 0, false));
  return parts;
}

std::size_t RunXlsxWriter() {
  const std::string path = "/tmp/vesk-xlsx-bench-" + std::to_string(::getpid()) + ".xlsx";
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = const_cast<char*>("/tmp");
  lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
  for (int s = 0; s < kSheets; ++s) {
    lxw_worksheet* sheet = workbook_add_worksheet(book, SheetName(s).c_str());
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        const BenchCell want = MakeCell(s, r, c);
        const auto row = static_cast<lxw_row_t>(r - 1);
        const auto col = static_cast<lxw_col_t>(c - 1);
        switch (want.kind) {
          case Kind::Text: worksheet_write_string(sheet, row, col, want.text.c_str(), nullptr); break;
          case Kind::Number: worksheet_write_number(sheet, row, col, want.number, nullptr); break;
          case Kind::FormulaNumber:
            worksheet_write_formula_num(sheet, row, col, want.formula.c_str(), nullptr, want.number);
            break;
          case Kind::FormulaText:
            worksheet_write_formula_str(sheet, row, col, want.formula.c_str(), nullptr, want.text.c_str());
            break;
        }
      }
    }
  }
  if (workbook_close(book) != LXW_NO_ERROR) {
    std::fprintf(stderr, "libxlsxwriter failed\n");
    std::exit(1);
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  std::fseek(f, 0, SEEK_END);
  const auto size = static_cast<std::size_t>(std::ftell(f));
  std::fclose(f);
  std::remove(path.c_str());
  return size;
}

struct Figures {
  double best_ms = 0;
  double median_ms = 0;
  long peak_kib = 0;
  long start_kib = 0;
  std::size_t bytes = 0;
};

// Runs `prepare` once and `run` kRuns times in a child.
Figures Measure(const std::function<void()>& prepare, const std::function<std::size_t()>& run) {
  return vesk::bench::InChild<Figures>([&] {
    Figures f;
    f.start_kib = vesk::bench::PeakKib();
    prepare();
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      f.bytes = run();
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    f.best_ms = times.front();
    f.median_ms = times[times.size() / 2];
    f.peak_kib = vesk::bench::PeakKib();
    return f;
  });
}

void Print(const char* name, const Figures& f) {
  std::printf("%-11s best %8.1f ms  median %8.1f ms  peak RSS %7.1f MiB (start %5.1f)  output %6.2f MB\n", name,
              f.best_ms, f.median_ms, f.peak_kib / 1024.0, f.start_kib / 1024.0, static_cast<double>(f.bytes) / 1e6);
}

}  // namespace

int main() {
  std::printf("%d sheets x %d rows x %d columns = %d cells, %d runs each\n", kSheets, kRows, kCols,
              kSheets * kRows * kCols, kRuns);
  const Figures vesk = Measure([] {}, RunVesk);
  Print("vesk", vesk);
  std::vector<std::string> parts;
  const Figures zlib = Measure([&] { parts = VeskParts(); }, [&] { return vesk::bench::Deflate(parts); });
  Print("zlib", zlib);
  const Figures lxw = Measure([] {}, RunXlsxWriter);
  Print("xlsxwriter", lxw);
  std::printf("vesk / xlsxwriter median time: %.2fx (goal: at most 1.5x)\n", vesk.median_ms / lxw.median_ms);
  return 0;
}
