/*
 * Wraps OpenSSL's HMAC and comparison, and turns raw bytes into text that fits in cookies and
 * tokens. Signers encode the HMAC with Base64UrlEncode; checkers decode it and pass it to
 * ConstantTimeEqual with a freshly computed one.
 */
#include "api/engine/signing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "comm/json.h"

namespace api::engine {

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths, so the sizes are compared first; only a difference in
  // length ends early.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64UrlEncode(std::string_view data) {
  std::string s = comm::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& ch : s) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return s;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  std::string s(text);
  for (char& ch : s) {
    bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    // '+', '/' and '=' fall through to the refusal, as they are not in the unpadded URL alphabet.
    if (ch == '-') ch = '+';
    else if (ch == '_') ch = '/';
    else if (!plain) return std::nullopt;
  }
  // One leftover character holds 6 bits, less than a byte, so no input encodes to such a length. A
  // 32-byte HMAC gives 43 characters, and one '=' restores 44.
  if (s.size() % 4 == 1) return std::nullopt;
  while (s.size() % 4 != 0) s += '=';
  auto [bytes, err] = comm::Base64Decode(s);
  if (err) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace api::engine
