// What a test's update server publishes: an Ed25519 key made per run, the
// manifest for this platform, and the signed envelope around it.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace vesk::testing {

class SigningKey {
 public:
  SigningKey();
  // The raw public key in base64, as a build carries it.
  std::string PublicBase64() const;
  // The 64-byte signature of `message`.
  std::string Sign(std::string_view message) const;

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

std::string Sha256Hex(std::string_view bytes);

// {"name","sha256","size"} of a published program.
std::string FileJson(std::string_view name, std::string_view program);

// A manifest of `version` whose entry for `platform` (by default this
// build's, "linux-amd64" or "windows-amd64") is `file` (JSON).
std::string ManifestJson(std::string_view version, std::string_view file, std::string_view platform = {});

// {"manifest","signature"} with both in base64.
std::string Envelope(std::string_view manifest_b64, std::string_view signature_b64);

// The envelope of `manifest` signed by `key`.
std::string SignedEnvelope(const SigningKey& key, std::string_view manifest);

}  // namespace vesk::testing
