// The "apple_app_store_server_api" install argument, the API's token and
// the Retry-After wait.
#include "src/apple_server_api.h"

#include <gtest/gtest.h>

#include "tests/support/apple_test_pki.h"
#include "tests/support/fake_store_server.h"

namespace tvx::testing {
namespace {

const EcKeyPair& Keys() {
  static const EcKeyPair keys = GenerateEcKeyPair();
  return keys;
}

Json GoodArgument() {
  Json argument = Json::Object();
  argument.SetString("issuer_id", "issuer-1");
  argument.SetString("key_id", "KEY1");
  argument.SetString("bundle_id", "com.example.game");
  argument.SetString("private_key", Keys().private_pem);
  Json roots = Json::Array();
  roots.PushBack(AppleTestPki::Get().root_pem());
  argument.SetAttribute("root_certificates", roots);
  return argument;
}

TEST(AppleServerApiConfigTest, ReadsTheArgumentAndSignsTokensApiAccepts) {
  std::string error;
  ASSERT_TRUE(SetAppleServerApiConfig(GoodArgument(), &error)) << error;
  const auto config = GetAppleServerApiConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->environment, AppleServerApiConfig::Environment::kAuto);

  std::string token;
  ASSERT_TRUE(MakeAppStoreServerApiToken(*config, 1700000000, &token));
  const size_t first = token.find('.'), last = token.rfind('.');
  std::string header, claims, signature;
  ASSERT_TRUE(jwt::Base64UrlDecode(token.substr(0, first), &header));
  ASSERT_TRUE(jwt::Base64UrlDecode(token.substr(first + 1, last - first - 1), &claims));
  ASSERT_TRUE(jwt::Base64UrlDecode(token.substr(last + 1), &signature));
  EXPECT_EQ(header, R"({"alg":"ES256","kid":"KEY1","typ":"JWT"})");
  EXPECT_EQ(claims, R"({"iss":"issuer-1","iat":1700000000,"exp":1700001200,)"
                    R"("aud":"appstoreconnect-v1","bid":"com.example.game"})");
  EXPECT_TRUE(VerifyEs256(Keys().public_pem, token.substr(0, last), signature));

  // Not given: not configured.
  ASSERT_TRUE(SetAppleServerApiConfig(Json(), &error));
  EXPECT_FALSE(GetAppleServerApiConfig());
}

struct WrongArgument {
  const char* member;
  Json value;  // null: the member is removed
  const char* error;
};

class AppleServerApiArgumentTest : public ::testing::TestWithParam<WrongArgument> {};

TEST_P(AppleServerApiArgumentTest, IsRefusedNamingTheMember) {
  std::string error;
  ASSERT_TRUE(SetAppleServerApiConfig(GoodArgument(), &error)) << error;
  Json argument = GoodArgument();
  if (GetParam().value.IsNull()) {
    argument.RemoveAttribute(GetParam().member);
  } else {
    argument.SetAttribute(GetParam().member, GetParam().value);
  }
  EXPECT_FALSE(SetAppleServerApiConfig(argument, &error));
  EXPECT_EQ(error, GetParam().error);
  // The configuration in use stays.
  EXPECT_TRUE(GetAppleServerApiConfig());
}

Json Array(std::vector<std::string> texts) {
  Json array = Json::Array();
  for (const std::string& text : texts) array.PushBack(text);
  return array;
}

INSTANTIATE_TEST_SUITE_P(
    Members, AppleServerApiArgumentTest,
    ::testing::Values(
        WrongArgument{"key_id", Json(), R"(apple_app_store_server_api: "key_id" must be a non-empty string)"},
        WrongArgument{"issuer_id", Json(""), R"(apple_app_store_server_api: "issuer_id" must be a non-empty string)"},
        WrongArgument{"private_key", Json("-----BEGIN PRIVATE KEY-----\nAAAA\n"),
                      R"(apple_app_store_server_api: "private_key" must be the PEM text of an EC P-256 private key)"},
        WrongArgument{"root_certificates", Json::Array(),
                      R"(apple_app_store_server_api: "root_certificates" must be a non-empty array of PEM certificates)"},
        WrongArgument{"root_certificates", Array({"not a certificate"}),
                      R"(apple_app_store_server_api: "root_certificates" is wrong: root certificate 0 is not a PEM certificate)"},
        WrongArgument{"environment", Json("staging"),
                      R"(apple_app_store_server_api: "environment" must be "auto", "production" or "sandbox")"},
        WrongArgument{"key", Json("x"), R"(apple_app_store_server_api: "key" is not a known member)"}));

TEST(RetryAfterTest, HoldsUntilApplesTimeWithinTheCeiling) {
  constexpr int64_t kCeiling = 256000000;
  EXPECT_EQ(RemainingRetryAfterWait(0, 1700000000000, kCeiling), 0);
  EXPECT_EQ(RemainingRetryAfterWait(1699999999000, 1700000000000, kCeiling), 0);
  EXPECT_EQ(RemainingRetryAfterWait(1700000001500, 1700000000000, kCeiling), 1500000);
  EXPECT_EQ(RemainingRetryAfterWait(INT64_MAX, 1700000000000, kCeiling), kCeiling);
}

}  // namespace
}  // namespace tvx::testing
