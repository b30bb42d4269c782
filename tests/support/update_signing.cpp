#include "support/update_signing.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "common/text.hpp"
#include "update/update.hpp"

namespace vesk::testing {

SigningKey::SigningKey() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
    throw std::runtime_error("no Ed25519 key could be made");
  }
  key_.reset(made);
}

std::string SigningKey::PublicBase64() const {
  unsigned char raw[32];
  std::size_t n = sizeof raw;
  EVP_PKEY_get_raw_public_key(key_.get(), raw, &n);
  return common::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), n));
}

std::string SigningKey::Sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t n = signature.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  signature.resize(n);
  return signature;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

std::string FileJson(std::string_view name, std::string_view program) {
  return fmt::format(R"({{"name": "{}", "sha256": "{}", "size": {}}})", name, Sha256Hex(program), program.size());
}

std::string ManifestJson(std::string_view version, std::string_view file, std::string_view platform) {
  return fmt::format(R"({{"version": "{}", "files": {{"{}": {}}}}})", version,
                     platform.empty() ? update::Platform() : platform, file);
}

std::string Envelope(std::string_view manifest_b64, std::string_view signature_b64) {
  return fmt::format(R"({{"manifest": "{}", "signature": "{}"}})", manifest_b64, signature_b64);
}

std::string SignedEnvelope(const SigningKey& key, std::string_view manifest) {
  return Envelope(common::Base64Encode(manifest), common::Base64Encode(key.Sign(manifest)));
}

}  // namespace vesk::testing
