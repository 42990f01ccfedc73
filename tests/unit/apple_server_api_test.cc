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
  std::vector<std::string> parts(3);  // header, claims, signature
  for (size_t i = 0, begin = 0; i < 3; begin = token.find('.', begin) + 1, ++i) {
    ASSERT_TRUE(jwt::Base64UrlDecode(token.substr(begin, token.find('.', begin) - begin), &parts[i]));
  }
  EXPECT_EQ(parts[0] + parts[1], R"({"alg":"ES256","kid":"KEY1","typ":"JWT"})"
                                 R"({"iss":"issuer-1","iat":1700000000,"exp":1700001200,)"
                                 R"("aud":"appstoreconnect-v1","bid":"com.example.game"})");
  // The raw R || S of JWS, 64 bytes, over the first two parts.
  EXPECT_TRUE(VerifyEs256(Keys().public_pem, token.substr(0, token.rfind('.')), parts[2]));

  // Not given: not configured.
  ASSERT_TRUE(SetAppleServerApiConfig(Json(), &error));
  EXPECT_FALSE(GetAppleServerApiConfig());
}

TEST(AppleServerApiConfigTest, WrongMembersAreRefusedByNameAndChangeNothing) {
  std::string error;
  ASSERT_TRUE(SetAppleServerApiConfig(GoodArgument(), &error)) << error;
  Json not_pem = Json::Array();
  not_pem.PushBack("not a certificate");
  const struct {
    const char* member;
    Json value;  // null: the member is removed
    const char* error;
  } kRows[] = {
      {"key_id", Json(), R"("key_id" must be a non-empty string)"},
      {"issuer_id", Json(""), R"("issuer_id" must be a non-empty string)"},
      {"private_key", Json("-----BEGIN PRIVATE KEY-----\nAAAA\n"), R"("private_key" must be)"},
      {"root_certificates", Json::Array(), R"("root_certificates" must be a non-empty array)"},
      {"root_certificates", not_pem, "root certificate 0 is not a PEM certificate"},
      {"environment", Json("staging"), R"("environment" must be)"},
      {"key", Json("x"), R"("key" is not a known member)"},
  };
  for (const auto& row : kRows) {
    Json argument = GoodArgument();
    if (row.value.IsNull()) argument.RemoveAttribute(row.member);
    if (!row.value.IsNull()) argument.SetAttribute(row.member, row.value);
    EXPECT_FALSE(SetAppleServerApiConfig(argument, &error)) << row.member;
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
    EXPECT_TRUE(GetAppleServerApiConfig()) << "the configuration in use stays";
  }
}

TEST(RetryAfterTest, HoldsUntilApplesTimeWithinTheCeiling) {
  constexpr int64_t kCeiling = 256000000, kNow = 1700000000000;
  for (const auto& [until, wait] : {std::pair<int64_t, int64_t>{0, 0}, {kNow - 1000, 0},
                                    {kNow + 1500, 1500000}, {INT64_MAX, kCeiling}}) {
    EXPECT_EQ(RemainingRetryAfterWait(until, kNow, kCeiling), wait) << until;
  }
}

}  // namespace
}  // namespace tvx::testing
