// The program file: streamed to disk through SHA-256, then run once with
// "-version" before anything may put it in place.
#include <openssl/evp.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "common/text.hpp"
#include "platform/platform.hpp"
#include "update/update_internal.hpp"

namespace vesk::update {

using common::Error;

namespace {

constexpr std::chrono::minutes kDownloadLimit{10};
// A version line is short; a program that prints more is wrong anyway, and
// its output is drained, not held.
constexpr std::size_t kMaxVersionOutput = 64 * 1024;

// Stops a transfer once size + 1 bytes have arrived; never reaches a caller.
const Error kEnough = Error::New("the stated size and one byte more have arrived");

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// HTTP/2 carries no reason phrase, so the text may be "404" alone instead of "404 Not Found".
std::string StatusLine(const httpclient::Response& head) {
  if (head.reason.empty()) return std::to_string(head.status);
  return fmt::format("{} {}", head.status, head.reason);
}

// Two lower-case digits for each byte: 10 becomes "0a", so the text keeps its full length.
std::string Hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

// Each piece is written and hashed as it arrives, so the file need not be read again. Success
// means that size and digest match the release and that the file is flushed and closed; until then
// the bytes on disk prove nothing.
common::Status fetch(const httpclient::Client& client, platform::File file, const Release& release,
                     const std::stop_token& stop) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return Error::New("SHA-256: out of memory");

  // Reading stops one byte past the stated size: enough to know it is wrong.
  const std::int64_t limit = release.Size + 1;
  std::int64_t copied = 0;
  std::optional<Error> failed;  // a failure of our own, final as it stands
  httpclient::Request request{.method = "GET", .url = release.URL};
  request.timeout = kDownloadLimit;
  request.stop = stop;
  request.sink = httpclient::BodySink{
      .head = [&](const httpclient::Response& head) -> common::Status {
        // Any other status ends the transfer at the head, so the body of an error page is not
        // written into the program file.
        if (head.status == 200) return common::Ok();
        failed = Error::New(fmt::format("download {}: {}", release.Version, StatusLine(head)));
        return kEnough;
      },
      .chunk = [&](std::string_view chunk) -> common::Status {
        // For a size of 100 the limit is 101: with 90 bytes copied, a chunk of 50 is cut to 11.
        // The count then reaches 101 and the transfer stops, to fail the size check below.
        chunk = chunk.substr(0, static_cast<std::size_t>(
                                    std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), limit - copied)));
        if (auto written = file.Write(chunk); !written) {
          failed = Error::WithCause(fmt::format("download {}: write: {}", release.Version, written.error().Message()),
                                    written.error());
          return kEnough;
        }
        // Hashes the same cut piece that was just written, so the digest covers exactly the bytes
        // given to the file.
        EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
        copied += static_cast<std::int64_t>(chunk.size());
        if (copied >= limit) return kEnough;
        return common::Ok();
      },
  };
  auto got = client.Do(request);
  // Looked at before the client's result: our own failures also stop the transfer with kEnough,
  // which says nothing about the cause. kEnough without `failed` means too many bytes and is left
  // to the size check.
  if (failed) return *failed;
  if (!got && !got.error().Is(kEnough)) {
    return Error::WithCause(fmt::format("download {}: {}", release.Version, got.error().Message()), got.error());
  }
  // Catches a body that ended early as well as one that ran over.
  if (copied != release.Size) {
    return Error::New(
        fmt::format("download {}: {} bytes, the manifest says {}", release.Version, copied, release.Size));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &digest_size);
  // The lengths are compared first, so that memcmp stays within the release's digest.
  if (digest_size != release.SHA256.size() || std::memcmp(digest, release.SHA256.data(), digest_size) != 0) {
    return Error::New(fmt::format("download {}: SHA-256 {} does not match the signed manifest", release.Version,
                                  Hex(digest, digest_size)));
  }
  // The flush needs the file still open, and a failure here must count: a digest over the bytes in
  // memory does not show that they reached the disk.
  if (auto flushed = file.Flush(); !flushed) {
    return Error::WithCause("write the download: fsync: " + flushed.error().Message(), flushed.error());
  }
  // Closed before success is reported, because Linux refuses to start a program that is still open
  // for writing.
  if (auto closed = file.Close(); !closed)
    return Error::WithCause("close: " + closed.error().Message(), closed.error());
  return common::Ok();
}

// A matching digest shows that the bytes are the ones published, not that they run on this
// machine; starting the program shows that. A path that cannot be converted is reported in the
// same way as a failed start.
common::Status preflight(const std::string& path, std::string_view version, std::chrono::milliseconds limit,
                         const std::stop_token& stop) {
  const std::string args[] = {"-version"};
  auto program = platform::PathFromUtf8(path);
  auto output = program ? platform::RunForOutput(*program, args, limit, stop, kMaxVersionOutput)
                        : common::Result<std::string>(program.error());
  if (!output) {
    return Error::WithCause("the downloaded program does not start on this system: " + output.error().Message(),
                            output.error());
  }
  std::string_view said = TrimSpace(*output);
  // Output "v1.4.0" with a line end becomes "1.4.0". Only the program's side is stripped, so
  // `version` must come without the "v".
  std::string_view bare = said.starts_with('v') ? said.substr(1) : said;
  if (bare == version) return common::Ok();
  return Error::New(fmt::format("the downloaded program says it is {}, the manifest says {}", common::Quote(said),
                                common::Quote(version)));
}

}  // namespace vesk::update
