// The "apple_app_store_server_api" install argument and the Retry-After wait.
#include <gtest/gtest.h>

#include "src/apple_server_api.h"
#include "tests/support/fake_store_server.h"

namespace tvx::testing {
namespace {

// The token made from the argument passes the fake API's checks: AppleServerApiTest.
TEST(AppleServerApiConfigTest, WrongMembersAreRefusedByNameAndChangeNothing) {
  FakeHttpServer server;
  // Without an environment: auto.
  const Json good = With(FakeAppleServerApi(&server).Argument(), "environment", Json());
  std::string error;
  ASSERT_TRUE(SetAppleServerApiConfig(good, &error)) << error;
  EXPECT_EQ(GetAppleServerApiConfig()->environment, AppleServerApiConfig::Environment::kAuto);
  const Json not_pem = JsonArray({Json("not a certificate")});
  // The member, its value (null: removed) -> the error.
  const std::tuple<const char*, Json, const char*> kRows[] = {
      {"key_id", Json(), R"("key_id" must be a non-empty string)"},
      {"issuer_id", Json(""), R"("issuer_id" must be a non-empty string)"},
      {"private_key", Json("-----BEGIN PRIVATE KEY-----\nAAAA\n"), R"("private_key" must be)"},
      {"root_certificates", Json::Array(), R"("root_certificates" must be a non-empty array)"},
      {"root_certificates", not_pem, "root certificate 0 is not a PEM certificate"},
      {"environment", Json("staging"), R"("environment" must be)"},
      {"key", Json("x"), R"("key" is not a known member)"},
  };
  for (const auto& [member, value, why] : kRows) {
    EXPECT_FALSE(SetAppleServerApiConfig(With(good, member, value), &error)) << member;
    EXPECT_NE(error.find(why), std::string::npos) << error;
    EXPECT_TRUE(GetAppleServerApiConfig()) << "the configuration in use stays";
  }
  ASSERT_TRUE(SetAppleServerApiConfig(Json(), &error));
  EXPECT_FALSE(GetAppleServerApiConfig());  // not given: not configured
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
