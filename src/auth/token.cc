#include <sys/random.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <memory>
#include <optional>

#include "auth/token.h"
#include "util/base64.h"

namespace tarvix::auth {

namespace {

struct Algorithm {
  std::string_view name;
  const char* digest;  // nullptr: known by name, but no key is given for it
};

constexpr Algorithm kAlgorithms[] = {
    {"HS256", "SHA256"}, {"HS384", "SHA384"}, {"HS512", "SHA512"},
    {"ES256", nullptr},  {"ES384", nullptr},  {"ES512", nullptr},  {"EdDSA", nullptr},
    {"RS256", nullptr},  {"RS384", nullptr},  {"RS512", nullptr},  {"PS256", nullptr},
    {"PS384", nullptr},  {"PS512", nullptr},  {"none", nullptr},
};
constexpr size_t kHMACAlgorithms = 3;

const Algorithm* FindAlgorithm(std::string_view name) {
  for (const Algorithm& a : kAlgorithms) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

struct MACContextFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MACContext = std::unique_ptr<EVP_MAC_CTX, MACContextFree>;

MACContext NewHMACContext(const char* digest) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return nullptr;
  MACContext ctx(EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);  // the context holds its own reference
  if (!ctx) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return nullptr;
  return ctx;
}

struct MAC {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  size_t size = 0;
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes), size}; }
};

// A context keyed once, and the key it holds.
struct KeyedContext {
  MACContext ctx;
  std::string key;
};

// The HMAC of `data` under `key`. Each thread keeps one context per digest,
// made on first use, and keyed again only when the key changes: restarting
// a keyed context copies its prepared inner state, where keying hashes the
// key and both pads anew.
Status ComputeHMAC(const Algorithm& algorithm, std::string_view key, std::string_view data,
                   MAC* mac) {
  if (key.empty()) return Status::InvalidArgument("empty key");
  thread_local std::array<KeyedContext, kHMACAlgorithms> contexts;
  KeyedContext& keyed = contexts[static_cast<size_t>(&algorithm - kAlgorithms)];
  if (!keyed.ctx) keyed.ctx = NewHMACContext(algorithm.digest);
  if (!keyed.ctx) return Status::Internal("hmac unavailable");
  // The key may come from a request (a login's own signing key): compared in
  // a time that does not depend on where it differs from the one held.
  int init;
  if (ConstantTimeEquals(key, keyed.key)) {
    init = EVP_MAC_init(keyed.ctx.get(), nullptr, 0, nullptr);  // null: the key it holds
  } else {
    keyed.key.clear();
    init = EVP_MAC_init(keyed.ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                        nullptr);
    if (init == 1) keyed.key.assign(key);
  }
  if (init != 1 ||
      EVP_MAC_update(keyed.ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(keyed.ctx.get(), mac->bytes, &mac->size, sizeof mac->bytes) != 1) {
    keyed.key.clear();
    return Status::Internal("hmac failed");
  }
  return Status::OK();
}

// Objects as the writer writes them: compact, members in ascending byte order
// of their names.
Status AppendObject(const json::Value::Object& object, std::string* out) {
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [name, value] : object) {
    w.Key(name);
    if (Status s = w.Write(value); !s.ok()) return s;
  }
  w.EndObject();
  return Status::OK();
}

// The whole seconds of time claim `name`, or nothing when it sets no limit
// (absent or 0); fails when it is present but not a number. Seconds stay
// doubles so that values beyond 64-bit seconds compare soundly.
Result<std::optional<double>> TimeClaim(const json::Value::Object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::optional<double>();
  if (!it->second.is_number()) return Status::InvalidArgument("token has a " + std::string(name) + " that is not a number");
  double value = it->second.as_number();
  if (value == 0) return std::optional<double>();
  return std::optional<double>(std::trunc(value));
}

Status Malformed() { return Status::InvalidArgument("token is malformed"); }

}  // namespace

Result<std::string> Sign(const json::Value::Object& header, const json::Value::Object& claims,
                         std::string_view algorithm, std::string_view key) {
  const Algorithm* alg = FindAlgorithm(algorithm);
  if (alg == nullptr || alg->digest == nullptr) return Status::InvalidArgument("unsupported signing algorithm");
  auto named = header.find("alg");
  if (named == header.end() || !named->second.is_string() || named->second.as_string() != algorithm) {
    return Status::InvalidArgument("header alg does not name the signing algorithm");
  }
  std::string json;
  if (Status s = AppendObject(header, &json); !s.ok()) return s;
  std::string token;
  util::EncodeBase64URL(json, &token);
  token.push_back('.');
  json.clear();
  if (Status s = AppendObject(claims, &json); !s.ok()) return s;
  util::EncodeBase64URL(json, &token);
  MAC mac;
  if (Status s = ComputeHMAC(*alg, key, token, &mac); !s.ok()) return s;
  token.push_back('.');
  util::EncodeBase64URL(mac.view(), &token);
  return token;
}

namespace {

// The claims of `token` if it is well formed and signed with `key` under an
// HMAC algorithm, whenever it is valid.
Result<json::Value::Object> SignedClaims(std::string_view token, std::string_view key) {
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Malformed();
  }
  std::string_view signed_part = token.substr(0, second);

  // One buffer holds each decoded segment in turn.
  std::string decoded;
  if (!util::DecodeBase64URL(token.substr(0, first), &decoded).ok()) return Malformed();
  Result<json::Value> header = json::Parse(decoded, json::Trailing::kBlanksOnly);
  if (!header.ok() || !header->is_object()) return Malformed();
  const json::Value* alg_name = header->find("alg");
  if (alg_name == nullptr || !alg_name->is_string()) return Malformed();
  const Algorithm* alg = FindAlgorithm(alg_name->as_string());
  if (alg == nullptr) return Status::InvalidArgument("unknown signing algorithm");
  if (alg->digest == nullptr) return Status::InvalidArgument("no key for the signing algorithm");

  // The signature is checked before the claims are read.
  decoded.clear();
  if (!util::DecodeBase64URL(token.substr(second + 1), &decoded).ok()) return Malformed();
  MAC mac;
  if (Status s = ComputeHMAC(*alg, key, signed_part, &mac); !s.ok()) return s;
  if (decoded.size() != mac.size || CRYPTO_memcmp(decoded.data(), mac.bytes, mac.size) != 0) {
    return Status::InvalidArgument("signature is invalid");
  }

  decoded.clear();
  if (!util::DecodeBase64URL(token.substr(first + 1, second - first - 1), &decoded).ok()) return Malformed();
  Result<json::Value> claims_value = json::Parse(decoded, json::Trailing::kIgnore);
  if (!claims_value.ok()) return Malformed();
  if (claims_value->is_null()) return json::Value::Object();
  if (!claims_value->is_object()) return Malformed();
  return std::move(claims_value->as_object());
}

// The last token that a thread found signed, with its key and claims: a
// client sends the same token with each of its requests, and the signature
// of the same bytes under the same key holds the same. Compared in constant
// time, so that a guess cannot learn how much of another client's token it
// has right. Only a token signed with the key is kept, one per thread, no
// longer than the request head that brought it.
struct VerifiedToken {
  std::string token;
  std::string key;
  json::Value::Object claims;
};

}  // namespace

Result<json::Value::Object> Verify(std::string_view token, std::string_view key,
                                   std::chrono::system_clock::time_point now) {
  thread_local VerifiedToken last;
  json::Value::Object claims;
  if (!key.empty() && ConstantTimeEquals(token, last.token) && ConstantTimeEquals(key, last.key)) {
    claims = last.claims;
  } else {
    Result<json::Value::Object> signed_claims = SignedClaims(token, key);
    if (!signed_claims.ok()) return signed_claims.status();
    claims = std::move(*signed_claims);
    last.token.assign(token);
    last.key.assign(key);
    last.claims = claims;
  }

  // The times are checked on every use.
  double current = static_cast<double>(
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  Result<std::optional<double>> exp = TimeClaim(claims, "exp");
  if (!exp.ok()) return exp.status();
  if (*exp && !(current < **exp)) return Status::InvalidArgument("token is expired");
  Result<std::optional<double>> nbf = TimeClaim(claims, "nbf");
  if (!nbf.ok()) return nbf.status();
  if (*nbf && current < **nbf) return Status::InvalidArgument("token is not valid yet");
  return claims;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> NewTokenID() {
  uint8_t bytes[16];
  size_t filled = 0;
  while (filled < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Internal(std::string("getrandom: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

}  // namespace tarvix::auth
