// The signed manifest: versions, the envelope's signature, the platform
// entry's address, digest and size, and the redirect rule of its requests.
#include <openssl/evp.h>

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <charconv>
#include <cstring>
#include <memory>

#include "common/text.hpp"
#include "json/reader.hpp"
#include "update/update_internal.hpp"

namespace vesk::update {

using common::Error;
using common::Result;

namespace {

// The form of std::equal with both ends also compares the lengths. The characters are taken as
// unsigned because std::tolower is undefined for negative values other than EOF.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Knows the standard alphabet, not the URL variant with "-" and "_". The padding sign yields -1
// too; decodeBase64 handles it before asking here.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Plain Ed25519 (RFC 8032): no pre-hash, no context.
bool Ed25519Verify(const std::array<std::uint8_t, 32>& key, std::string_view message, std::string_view signature) {
  // The owning pointers release key and context on each return. A key that OpenSSL cannot load
  // counts as a failed check.
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a digest
  // named here.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 and not just tested for truth: OpenSSL may return a negative value for an
  // error, which would count as true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Error NotAnObject(const json::JsonValue& value, std::string_view what) {
  return Error::New(
      fmt::format("json: cannot read {} into {} (want an object)", json::JsonKindName(value.kind()), what));
}

// A null entry is accepted here with its members unset; resolve refuses it later, as an empty
// digest is not 32 bytes long.
common::Status ReadFile(const json::JsonValue& value, std::string_view platform, manifestFile& out) {
  if (value.IsNull()) return common::Ok();
  if (value.kind() != json::JsonValue::Kind::Object) return NotAnObject(value, fmt::format("files[{}]", platform));
  if (auto s = json::ReadMember(value, "name", out.Name); !s) return s;
  if (auto s = json::ReadMember(value, "sha256", out.SHA256); !s) return s;
  return json::ReadMember(value, "size", out.Size);
}

Result<manifest> ReadManifest(std::string_view bytes) {
  auto doc = json::ParseJson(bytes);
  if (!doc) return doc.error();
  manifest out;
  if (doc->IsNull()) return out;
  if (doc->kind() != json::JsonValue::Kind::Object) return NotAnObject(*doc, "the manifest");
  if (auto s = json::ReadMember(*doc, "version", out.Version); !s) return s.error();
  const json::JsonValue* files = doc->Find("files");
  // A manifest without files still reads well; Find then returns null for any platform.
  if (files == nullptr || files->IsNull()) return out;
  if (files->kind() != json::JsonValue::Kind::Object) return NotAnObject(*files, "files");
  for (const auto& [platform, value] : files->Members()) {
    manifestFile file;
    if (auto s = ReadFile(value, platform, file); !s) return s.error();
    out.Files.emplace_back(platform, std::move(file));
  }
  return out;
}

}  // namespace

// Strict decoding: the padding is required, and blanks or line breaks are refused. Empty text
// gives an empty string, not a failure, so callers must check the length where it matters.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts only as the third or fourth character of the last group. Elsewhere "=" goes
      // on to Base64Value and is refused.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // a digit after "="
      v[j] = Base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four values of six bits make 24 bits, read as three bytes. "TWE=" gives 19, 22, 4 and a
    // filler 0, together 0x4D6100; with one padding sign the first two bytes go out, "Ma".
    const std::uint32_t bits =
        (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out.push_back(static_cast<char>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

// Takes both letter cases: "0aFF" gives the bytes 10 and 255. An odd length is refused first, so
// the second digit of a pair is within the text.
std::optional<std::string> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// "v1.4.0" gives 1, 4, 0; "1.4", "1.04.0" and "1.4.0-rc1" are refused. The error quotes the text
// as it was passed, blanks and "v" included.
Result<Version> parseVersion(std::string_view text) {
  auto refuse = [&] { return Error::New(fmt::format("version {} is not MAJOR.MINOR.PATCH", common::Quote(text))); };
  std::string_view rest = TrimSpace(text);
  if (rest.starts_with('v')) rest.remove_prefix(1);
  Version out{};
  for (std::size_t part = 0; part < 3; ++part) {
    std::size_t dot = rest.find('.');
    // The first two parts need a dot after them and the third must have none.
    if ((part < 2) == (dot == std::string_view::npos)) return refuse();  // two or four parts
    std::string_view digits = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    // Digits only, and the number written back must be the same text: no
    // sign, no leading zero.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return refuse();
    for (char c : digits) {
      if (c < '0' || c > '9') return refuse();
    }
    // The digits are known to be plain, so what can still fail is a number too large for the
    // element; it is refused, not wrapped.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out[part]);
    if (ec != std::errc() || end != digits.data() + digits.size()) return refuse();
  }
  return out;
}

// Compares numbers, not text, from the major part down: 1.10.0 is above 1.9.0.
int compareVersions(const Version& a, const Version& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// The scheme is tested before `inner` is asked, so `inner` can refuse more redirects but cannot
// let one leave https. An empty `inner` is allowed; the limit of ten then applies.
httpclient::RedirectPolicy httpsOnly(httpclient::RedirectPolicy inner) {
  return [inner = std::move(inner)](const httpclient::RedirectStep& next,
                                    const std::vector<std::string>& via) -> common::Status {
    // parse_uri wants an absolute URL, so a relative target is refused as well.
    auto parsed = boost::urls::parse_uri(next.url);
    if (parsed && EqualFold(parsed->scheme(), "https")) {
      if (inner) return inner(next, via);
      if (via.size() >= 10) return Error::New("too many redirects");
      return common::Ok();
    }
    return Error::New(fmt::format("redirect to {} refused: not https", common::MaskPassword(next.url)));
  };
}

// When a name occurs twice the later entry wins, which is why the loop does not stop at a match.
// The pointer leads into Files and is valid only while the manifest lives and Files is unchanged.
const manifestFile* manifest::Find(std::string_view platform) const {
  const manifestFile* found = nullptr;
  for (const auto& [name, file] : Files) {
    if (name == platform) found = &file;
  }
  return found;
}

// The order matters: the inner manifest is parsed only after its signature has been checked, so
// nothing it says is used before. The signature covers the decoded bytes, not their base64 text.
Result<manifest> verify(std::string_view body, const std::array<std::uint8_t, 32>& key) {
  auto doc = json::ParseJson(body);
  std::string encoded_manifest;
  std::string encoded_signature;
  auto read_envelope = [&]() -> common::Status {
    if (!doc) return doc.error();
    if (doc->IsNull()) return common::Ok();
    if (doc->kind() != json::JsonValue::Kind::Object) return NotAnObject(*doc, "the envelope");
    if (auto s = json::ReadMember(*doc, "manifest", encoded_manifest); !s) return s;
    return json::ReadMember(*doc, "signature", encoded_signature);
  };
  if (auto s = read_envelope(); !s) {
    return Error::WithCause("the update manifest is not valid JSON: " + s.error().Message(), s.error());
  }
  auto manifest_bytes = decodeBase64(encoded_manifest);
  if (!manifest_bytes) return Error::New("the update manifest is not base64");
  auto signature = decodeBase64(encoded_signature);
  // An Ed25519 signature is 64 bytes. A null envelope also ends here: both texts stay empty, and
  // empty text decodes to 0 bytes.
  if (!signature || signature->size() != 64) return Error::New("the update manifest carries no valid signature");
  if (!Ed25519Verify(key, *manifest_bytes, *signature)) {
    return Error::New("the update manifest is not signed by this build's key");
  }
  auto read = ReadManifest(*manifest_bytes);
  if (!read) return Error::WithCause("the signed manifest is not valid JSON: " + read.error().Message(), read.error());
  return read;
}

Result<resolvedFile> resolve(const manifestFile& file, std::string_view base) {
  resolvedFile out;
  auto digest = decodeHex(file.SHA256);
  // 64 hex digits give the 32 bytes wanted. The length must be right before the copy below, which
  // takes as many bytes as the array holds.
  if (!digest || digest->size() != out.SHA256.size()) return Error::New("the program file has no valid SHA-256");
  std::memcpy(out.SHA256.data(), digest->data(), out.SHA256.size());
  // The upper bound also keeps fetch's size + 1 from overflowing.
  if (file.Size < 1 || file.Size > kMaxProgramBytes) {
    return Error::New(fmt::format("the program file size {} is out of range", file.Size));
  }
  out.Size = file.Size;
  auto reference = boost::urls::parse_uri_reference(file.Name);
  // An empty reference is valid by URL syntax and would resolve to the base itself, so it is
  // refused separately.
  if (file.Name.empty() || !reference) {
    return Error::New(fmt::format("the program file name {} is not a URL", common::Quote(file.Name)));
  }
  auto base_url = boost::urls::parse_uri(base);
  boost::urls::url resolved;
  // A relative name replaces the last segment of the base's path: "app.bin" against
  // /rel/manifest.json gives /rel/app.bin.
  if (!base_url || !boost::urls::resolve(*base_url, *reference, resolved)) {
    return Error::New(fmt::format("the program file name {} is not a URL", common::Quote(file.Name)));
  }
  // Tested on the resolved URL, because an absolute name brings its own scheme and overrides that
  // of the base.
  if (!EqualFold(resolved.scheme(), "https")) {
    return Error::New(fmt::format("the program file is not on https: {}", common::MaskPassword(resolved.buffer())));
  }
  out.URL = std::string(resolved.buffer());
  return out;
}

}  // namespace vesk::update
