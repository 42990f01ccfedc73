// The PlayStation platform configuration, the adapter's requests and answers,
// and the flow's judgement of an entitlement.
#include "src/p4_store_adapter.h"

#include <gtest/gtest.h>

#include "src/billing_error.h"
#include "src/store_endpoints.h"
#include "tests/support/log_capture.h"

namespace tvx {
namespace {

using Entitlement = P4StoreAdapter::EntitlementResponse;

TEST(P4PlatformArgumentTest, BasicAuthorizationOfClientAndSecret) {
  std::string authorization;
  P4StoreAdapter::MakeBasicAuthorization("client", "s3cr:t", &authorization);
  EXPECT_EQ(authorization, "Basic Y2xpZW50OnMzY3I6dA==");
  P4StoreAdapter::MakeBasicAuthorization("ab", "c", &authorization);
  EXPECT_EQ(authorization, "Basic YWI6Yw==");
  // The standard alphabet, not the URL one.
  P4StoreAdapter::MakeBasicAuthorization("~~~", "?", &authorization);
  EXPECT_EQ(authorization, "Basic fn5+Oj8=");
}

Json Argument(const Json& environment, const Json& client_id = "client",
              const Json& secret = "secret") {
  Json argument = Json::Object();
  argument.SetAttribute("environment", environment);
  argument.SetAttribute("client_id", client_id);
  argument.SetAttribute("secret", secret);
  return argument;
}

TEST(P4PlatformArgumentTest, EachEnvironmentHasItsOwnAddresses) {
  const auto endpoints = GetStoreEndpoints();
  const struct {
    const char* environment;
    std::string token_url;
    std::string base_url_service;
  } cases[] = {
      {"dev", endpoints->p4_dev_token_url, endpoints->p4_dev_base_url_service},
      {"qa", endpoints->p4_qa_token_url, endpoints->p4_qa_base_url_service},
      {"production", endpoints->p4_production_token_url, endpoints->p4_production_base_url_service},
  };
  for (const auto& c : cases) {
    P4StoreAdapter::PlatformArgument platform;
    ASSERT_TRUE(ReadP4PlatformArgument(Argument(c.environment), &platform)) << c.environment;
    EXPECT_EQ(platform.environment, c.environment);
    EXPECT_EQ(platform.token_url, c.token_url);
    EXPECT_EQ(platform.base_url_endpoint, c.base_url_service + "entitlement");
    EXPECT_EQ(platform.authorization, "Basic Y2xpZW50OnNlY3JldA==");
  }
}

TEST(P4PlatformArgumentTest, WrongAttributesAreNamed) {
  testing::LogCapture log;
  P4StoreAdapter::PlatformArgument platform;
  for (const Json& environment : {Json("staging"), Json("DEV"), Json(1), Json()}) {
    EXPECT_FALSE(ReadP4PlatformArgument(Argument(environment), &platform));
  }
  EXPECT_EQ(log.Count(google::GLOG_ERROR,
                      "Invalid 'environment' attribute in 'p4_platform' object. environment must "
                      "be one of the following values: 'dev', 'qa', 'production'. "
                      "p4_platform_argument={"),
            4);

  EXPECT_FALSE(ReadP4PlatformArgument(Argument("qa", ""), &platform));
  EXPECT_FALSE(ReadP4PlatformArgument(Argument("qa", 7), &platform));
  EXPECT_EQ(log.Count(google::GLOG_ERROR,
                      "Invalid 'client_id' attribute in 'p4_platform' object. "
                      "p4_platform_argument="),
            2);
  Json no_secret = Argument("qa");
  no_secret.RemoveAttribute("secret");
  EXPECT_FALSE(ReadP4PlatformArgument(no_secret, &platform));
  EXPECT_EQ(log.Count(google::GLOG_ERROR, "Invalid 'secret' attribute in 'p4_platform' object. "),
            1);
}

TEST(P4PlatformArgumentTest, AnArgumentThatIsNoObjectEndsInstall) {
  testing::LogCapture log;
  for (const char* text : {R"({"p4_platform": "dev"})", R"({"p4_platform": null})",
                           R"({"p4_platform": ["dev", "client", "secret"]})"}) {
    ArgumentMap arguments;
    std::string error;
    ASSERT_TRUE(arguments.LoadFromString(text, &error)) << error;
    EXPECT_FALSE(P4StoreAdapter::ParseP4PlatformArgument(arguments)) << text;
  }
  EXPECT_EQ(log.Count(google::GLOG_ERROR, "Invalid 'p4_platform' argument: it must be an object."),
            3);
  // Without the argument the platform merely stays unconfigured.
  ArgumentMap none;
  EXPECT_TRUE(P4StoreAdapter::ParseP4PlatformArgument(none));
  EXPECT_TRUE(P4StoreAdapter::GetPlatformArgument().environment.empty());
}

TEST(P4RequestTest, TokenBodyAndEntitlementAddress) {
  EXPECT_EQ(MakeP4TokenRequestBody("AbC123"),
            "grant_type=authorization_code&redirect_uri=orbis%3A%2F%2Fgames&code=AbC123");
  // A code cannot smuggle in fields of its own.
  EXPECT_EQ(MakeP4TokenRequestBody("x&grant_type=password"),
            "grant_type=authorization_code&redirect_uri=orbis%3A%2F%2Fgames"
            "&code=x%26grant_type%3Dpassword");

  EXPECT_EQ(MakeP4EntitlementUrl("https://ent.example", "E", 7),
            "https://ent.example/v1/users/me/entitlements/E?service_label=7");
  EXPECT_EQ(MakeP4EntitlementUrl("https://ent.example", "ITEM-0001_a.b~c", -3),
            "https://ent.example/v1/users/me/entitlements/ITEM-0001_a.b~c?service_label=-3");
  // The id cannot leave its path segment or change the query.
  EXPECT_EQ(MakeP4EntitlementUrl("https://ent.example", "../x?service_label=9#", 1),
            "https://ent.example/v1/users/me/entitlements/..%2Fx%3Fservice_label%3D9%23"
            "?service_label=1");
}

TEST(P4RequestTest, EntitlementAnswerNeedsItsFourMembersOfTheirTypes) {
  Entitlement entitlement;
  ASSERT_TRUE(ReadP4Entitlement(
      R"({"id": "E", "is_consumable": true, "use_count": 2, "use_limit": 5, "x": 1})", 3,
      &entitlement));
  EXPECT_EQ(entitlement.id, "E");
  EXPECT_TRUE(entitlement.is_consumable);
  EXPECT_EQ(entitlement.use_count, 2);
  EXPECT_EQ(entitlement.use_limit, 5);
  EXPECT_EQ(entitlement.requested_use_count, 3);

  // 64-bit numbers keep their low 32 bits.
  ASSERT_TRUE(ReadP4Entitlement(
      R"({"id": "E", "is_consumable": false, "use_count": 4294967297, "use_limit": 2147483648})",
      2147483648LL, &entitlement));
  EXPECT_EQ(entitlement.use_count, 1);
  EXPECT_EQ(entitlement.use_limit, INT32_MIN);
  EXPECT_EQ(entitlement.requested_use_count, INT32_MIN);

  testing::LogCapture log;
  for (const char* body : {
           "", "[]", R"({"is_consumable": true, "use_count": 0, "use_limit": 0})",
           R"({"id": "E", "use_count": 0, "use_limit": 0})",
           R"({"id": "E", "is_consumable": "false", "use_count": 0, "use_limit": 0})",
           R"({"id": "E", "is_consumable": false, "use_count": "0", "use_limit": 0})",
           R"({"id": "E", "is_consumable": false, "use_count": 0, "use_limit": null})",
           R"({"id": 5, "is_consumable": false, "use_count": 0, "use_limit": 0})"}) {
    EXPECT_FALSE(ReadP4Entitlement(body, 1, &entitlement)) << body;
  }
  EXPECT_EQ(log.Count(google::GLOG_ERROR, "wrong entitlement response object. response="), 8);
}

TEST(P4JudgementTest, UnusedAndUnlimitedIsAcceptedElseTheLimitThenConsumability) {
  using Verdict = P4EntitlementVerdict;
  const struct {
    bool is_consumable;
    int32_t use_count, use_limit, requested;
    Verdict verdict;
  } kRows[] = {
      {false, 0, 0, 0, Verdict::kAccept},           {false, 0, 0, 100, Verdict::kAccept},
      {true, 0, 0, 1, Verdict::kAccept},            {true, 0, 5, 5, Verdict::kAccept},
      {true, 0, 5, 6, Verdict::kUseLimitExceeded},  {false, 1, 5, 6, Verdict::kUseLimitExceeded},
      {false, 0, 5, 1, Verdict::kNotConsumable},    {false, 3, 0, 0, Verdict::kNotConsumable},
      {true, 3, 0, 1, Verdict::kUseLimitExceeded},
  };
  for (const auto& row : kRows) {
    const Entitlement entitlement{"E", row.is_consumable, row.requested, row.use_count,
                                  row.use_limit};
    EXPECT_EQ(JudgeP4Entitlement(entitlement), row.verdict)
        << row.is_consumable << " " << row.use_count << " " << row.use_limit << " "
        << row.requested;
  }
}

TEST(P4RequestTest, RequestsThatCannotBeSentAreAnsweredAtOnce) {
  // No "p4_platform" was read in this process: the platform is unconfigured.
  ASSERT_TRUE(P4StoreAdapter::GetPlatformArgument().token_url.empty());
  testing::LogCapture log;
  int calls = 0;
  boost::system::error_code error;
  P4StoreAdapter::Create(nullptr)->RequestReceiptValidation(
      "E", 1, 1, "code", [&](const boost::system::error_code& ec, const Entitlement& e) {
        ++calls;
        error = ec;
        EXPECT_TRUE(e.id.empty());
      });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(error, MakeP4RequestError(kP4PlatformNotConfigured));
  EXPECT_EQ(ToResultCode(error), kServiceProviderCommunicationError);
  EXPECT_EQ(DescribeError(error),
            "Talvex-Biller PlayStation: the PlayStation platform is not configured: "
            "no 'p4_platform' object in the install arguments");
  EXPECT_EQ(log.Count(google::GLOG_ERROR,
                      "Unspecified 'p4_platform' object argument in the install arguments, "
                      "Please check your arguments file."),
            1);
}

}  // namespace
}  // namespace tvx
