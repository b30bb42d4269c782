// Staging a 256 MiB release: update::Updater::Download from the TLS stub on
// 127.0.0.1 (streamed to disk through SHA-256, size and digest checked,
// flushed, made executable, run once with "-version"). Each run is a child
// process of its own, started afresh, so that its peak RSS (VmHWM of the new
// program) is the download's alone and not the stub's, which holds the file
// in memory.
//
//   build/bench/update_bench [runs=3] [MiB=256]
//
// Targets: under 10 s, peak RSS under 64 MiB (the file is never held in memory).
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "support/https_stub.hpp"
#include "update/update.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::httpclient::IpAddress;

std::string Hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// The child: one Download of the release the parent describes, then its
// time and its own peak RSS on the standard output.
int Child(char** argv) {
  const std::uint16_t port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  std::ifstream ca_in(argv[3]);
  std::string ca((std::istreambuf_iterator<char>(ca_in)), {});
  const std::string sha_hex = argv[4];
  const std::int64_t size = std::atoll(argv[5]);
  const fs::path folder = argv[6];

  vesk::httpclient::Config config;
  config.ca_pem = ca;
  config.connector.resolve = [](const std::string& host, std::chrono::milliseconds,
                                const std::stop_token&) -> vesk::common::Result<std::vector<IpAddress>> {
    if (host == "127.0.0.1") return std::vector<IpAddress>{IpAddress::Parse("127.0.0.1").value()};
    return vesk::common::Error::New("the benchmark resolves only 127.0.0.1");
  };
  config.connector.dial = [port](const IpAddress& address, std::uint16_t p, std::chrono::milliseconds timeout,
                                 const std::stop_token& stop) -> vesk::common::Result<vesk::httpclient::Socket> {
    if (address.ToString() != "127.0.0.1" || p != port) {
      return vesk::common::Error::New("the benchmark dials only the stub");
    }
    return vesk::httpclient::SystemDial(address, p, timeout, stop);
  };
  const std::string key = vesk::common::Base64Encode(std::string(32, '\x01'));
  auto updater = vesk::update::NewWith("1.0.0", fmt::format("https://127.0.0.1:{}/latest.json", port), key,
                                       std::move(config), (folder / "veskapp").string());
  if (!updater) {
    std::fprintf(stderr, "updater: %s\n", updater.error().Message().c_str());
    return 1;
  }
  vesk::update::Release release{
      .Version = "1.0.1", .URL = fmt::format("https://127.0.0.1:{}/veskapp", port), .Size = size};
  for (std::size_t i = 0; i < release.SHA256.size(); ++i) {
    release.SHA256[i] = static_cast<std::uint8_t>(std::stoi(sha_hex.substr(2 * i, 2), nullptr, 16));
  }
  auto start = std::chrono::steady_clock::now();
  auto staged = (*updater)->Download(release);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!staged) {
    std::fprintf(stderr, "download: %s\n", staged.error().Message().c_str());
    return 1;
  }
  const auto staged_size = fs::file_size(staged->path);
  staged->Discard();
  if (static_cast<std::int64_t>(staged_size) != size) {
    std::fprintf(stderr, "staged %ju bytes, not %jd\n", static_cast<std::uintmax_t>(staged_size),
                 static_cast<std::intmax_t>(size));
    return 1;
  }
  // VmHWM, not ru_maxrss: Linux carries ru_maxrss over an exec, and the
  // forked child started with the parent's pages, the stub's copy of the
  // file among them.
  long peak_kib = -1;
  std::ifstream status("/proc/self/status");
  for (std::string row; std::getline(status, row);) {
    if (row.starts_with("VmHWM:")) peak_kib = std::atol(row.c_str() + 6);
  }
  std::printf("%.1f %ld\n", ms, peak_kib);
  return 0;
}

struct Run {
  double ms = 0;
  double peak_mib = 0;
};

Run RunChild(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Run run;
  long kib = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(text.c_str(), "%lf %ld", &run.ms, &kib) != 2) {
    std::fprintf(stderr, "the child failed\n");
    std::exit(1);
  }
  run.peak_mib = static_cast<double>(kib) / 1024.0;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::string(argv[1]) == "--child") return Child(argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 256;

  // A shell script that answers -version at once, padded with comment lines
  // the shell never reaches.
  std::string program = "#!/bin/sh\necho v1.0.1\nexit 0\n";
  const std::string line = "#" + std::string(62, 'x') + "\n";
  const std::size_t size = mib << 20;
  program.reserve(size);
  while (program.size() + line.size() <= size) program += line;
  program.append(size - program.size(), '#');
  unsigned char digest[32];
  unsigned int digest_size = 0;
  EVP_Digest(program.data(), program.size(), digest, &digest_size, EVP_sha256(), nullptr);

  vesk::testing::HttpsStub stub(vesk::testing::HttpsStub::Options{.names = {"127.0.0.1"}});
  stub.Script("GET", "/veskapp", {{.body = program}});
  program.clear();
  program.shrink_to_fit();

  std::string pattern = (fs::temp_directory_path() / "vesk-update-bench-XXXXXX").string();
  const fs::path folder = mkdtemp(pattern.data());
  const fs::path ca = folder / "ca.pem";
  std::ofstream(ca) << stub.ca_pem();

  std::vector<double> times;
  std::vector<double> peaks;
  for (int i = 0; i < runs; ++i) {
    Run run = RunChild({argv[0], "--child", std::to_string(stub.port()), ca.string(), Hex(digest, digest_size),
                        std::to_string(size), folder.string()});
    times.push_back(run.ms);
    peaks.push_back(run.peak_mib);
    std::printf("run %d: %.0f ms, peak RSS %.1f MiB\n", i + 1, run.ms, run.peak_mib);
  }
  std::sort(times.begin(), times.end());
  std::sort(peaks.begin(), peaks.end());
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("staging %zu MiB: median %.0f ms, median peak RSS %.1f MiB (load average %.1f)\n", mib,
              times[times.size() / 2], peaks[peaks.size() / 2], load[0]);
  fs::remove_all(folder);
  return 0;
}
