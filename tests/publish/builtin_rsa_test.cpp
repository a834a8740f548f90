// The publish tool's own RSA: its keys sign what the updater's public-key step undoes, its key
// files survive a round trip, and (where OpenSSL is there to compare) each side reads the
// other's keys and computes the same blocks.
#include "builtin_rsa.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updatedata/big_number.h"

#if !defined(_WIN32)
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#endif

namespace korvalume::publish {
namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

int Bits(const std::vector<uint8_t>& bigEndian) {
  if (bigEndian.empty()) return 0;
  int top = 8;
  while (top > 0 && (bigEndian.front() >> (top - 1)) == 0) --top;
  return static_cast<int>(8 * (bigEndian.size() - 1)) + top;
}

// The public step of the updater: block^e mod n, little-endian.
std::vector<uint8_t> PublicStep(const RsaKey& key, const uint8_t block[128]) {
  const BigNumber n = BigNumberFromBigEndian(key.n.data(), key.n.size());
  BigNumber result{};
  ModPow(result, BigNumberFromLittleEndian(block, 128), 65537, n, kBigNumberDigits);
  std::vector<uint8_t> out(128);
  BigNumberToLittleEndian(result, out.data());
  return out;
}

const RsaKey& SharedKey() {
  static const RsaKey key = [] {
    std::optional<RsaKey> made = GenerateRsaKey(1024);
    EXPECT_TRUE(made.has_value());
    return made.value_or(RsaKey{});
  }();
  return key;
}

TEST(BuiltinRsaTest, GeneratedKeySignsWhatThePublicExponentUndoes) {
  const RsaKey& key = SharedKey();
  ASSERT_EQ(Bits(key.n), 1024);
  EXPECT_EQ(key.e, (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(Bits(key.p), 512);
  EXPECT_EQ(Bits(key.q), 512);
  EXPECT_NE(key.p, key.q);

  // Small, large and all-ones messages of a full 127-byte chunk, and a short one.
  std::vector<std::vector<uint8_t>> messages = {{2}, std::vector<uint8_t>(127, 0xFF), Bytes("short chunk")};
  std::vector<uint8_t> counting(127);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i * 7 + 1);
  messages.push_back(counting);
  for (const auto& message : messages) {
    uint8_t signature[128];
    RsaPrivateBlock(key, message.data(), message.size(), signature);
    std::vector<uint8_t> expected(128, 0);
    std::copy(message.begin(), message.end(), expected.begin());
    EXPECT_EQ(PublicStep(key, signature), expected) << message.size();
  }
  // Two keys from the same process differ.
  std::optional<RsaKey> other = GenerateRsaKey(1024);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->n, key.n);
}

TEST(BuiltinRsaTest, PemRoundTripKeepsEveryNumber) {
  const RsaKey& key = SharedKey();
  const std::string pem = RsaKeyPem(key);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  std::string error;
  std::optional<RsaKey> read = ReadRsaKeyPem(Bytes(pem), error);
  ASSERT_TRUE(read.has_value()) << error;
  EXPECT_EQ(read->n, key.n);
  EXPECT_EQ(read->e, key.e);
  EXPECT_EQ(read->d, key.d);
  EXPECT_EQ(read->p, key.p);
  EXPECT_EQ(read->q, key.q);
  EXPECT_EQ(read->dp, key.dp);
  EXPECT_EQ(read->dq, key.dq);
  EXPECT_EQ(read->qinv, key.qinv);
}

TEST(BuiltinRsaTest, TextsThatAreNoRsaKeyAreRefused) {
  const std::string pem = RsaKeyPem(SharedKey());
  const size_t body = pem.find('\n') + 1;
  std::string truncated = pem;
  truncated.erase(body + 200, pem.find("-----END") - body - 200);
  std::string corrupted = pem;
  corrupted[body + 10] = '*';
  // An EC key's algorithm in place of RSA's.
  const std::string ec =
      "-----BEGIN PRIVATE KEY-----\n"
      "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgeL2iVNmLtmRoXzxq\n"
      "Ue4+uRnTvaJzd0qxn+kYaG3sFn+hRANCAASDpvkkWUfb7fK8eR/F/R3w1f3X9U8n\n"
      "0gQ8Tf8S3xqQpRMjbrkZ0G8NwDoIJDm/S5I0S7xx1HzQ7i1pQbYfWv5u\n"
      "-----END PRIVATE KEY-----\n";
  const struct {
    const char* what;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "not a readable PEM private key"},
      {"no end line", pem.substr(0, pem.find("-----END")), "not a readable PEM private key"},
      {"cut short", truncated, "not a readable PEM private key"},
      {"no Base64", corrupted, "not a readable PEM private key"},
      {"encrypted",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA\n"
       "-----END RSA PRIVATE KEY-----\n",
       "not a readable PEM private key"},
      {"EC key", ec, "not an RSA key"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ReadRsaKeyPem(Bytes(c.text), error).has_value()) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
}

#if !defined(_WIN32)
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};

std::vector<uint8_t> BnBytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  EVP_PKEY_get_bn_param(key, name, &raw);
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), bytes.data());
  return bytes;
}

TEST(BuiltinRsaTest, OpenSslReadsOurKeysAndWeReadItsKeysInBothForms) {
  // Ours through OpenSSL: it parses the file and its full key check accepts the numbers.
  const std::string pem = RsaKeyPem(SharedKey());
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> ours(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(ours, nullptr);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new(ours.get(), nullptr),
                                                                    &EVP_PKEY_CTX_free);
  EXPECT_EQ(EVP_PKEY_check(check.get()), 1);

  // OpenSSL's, as PKCS#8 and as the older PKCS#1 form; the same numbers and the same blocks.
  std::unique_ptr<EVP_PKEY, PkeyFree> theirs(EVP_RSA_gen(1024));
  ASSERT_NE(theirs, nullptr);
  for (const char* structure : {"PrivateKeyInfo", "type-specific"}) {
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(theirs.get(), EVP_PKEY_KEYPAIR, "PEM", structure, nullptr),
        &OSSL_ENCODER_CTX_free);
    unsigned char* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(OSSL_ENCODER_to_data(encoder.get(), &data, &size), 1) << structure;
    const std::vector<uint8_t> text(data, data + size);
    OPENSSL_free(data);
    std::string error;
    std::optional<RsaKey> read = ReadRsaKeyPem(text, error);
    ASSERT_TRUE(read.has_value()) << structure << ": " << error;
    EXPECT_EQ(read->n, BnBytes(theirs.get(), OSSL_PKEY_PARAM_RSA_N)) << structure;
    EXPECT_EQ(read->d, BnBytes(theirs.get(), OSSL_PKEY_PARAM_RSA_D)) << structure;

    const std::vector<uint8_t> message = Bytes("a block to sign");
    uint8_t signature[128];
    RsaPrivateBlock(*read, message.data(), message.size(), signature);
    std::unique_ptr<BIGNUM, BnFree> m(BN_lebin2bn(message.data(), static_cast<int>(message.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(read->n.data(), static_cast<int>(read->n.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> d(BN_bin2bn(read->d.data(), static_cast<int>(read->d.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> c(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(c.get(), m.get(), d.get(), n.get(), ctx);
    BN_CTX_free(ctx);
    uint8_t expected[128];
    BN_bn2lebinpad(c.get(), expected, 128);
    EXPECT_EQ(std::vector<uint8_t>(signature, signature + 128),
              std::vector<uint8_t>(expected, expected + 128))
        << structure;
  }
}
#endif

}  // namespace
}  // namespace korvalume::publish
