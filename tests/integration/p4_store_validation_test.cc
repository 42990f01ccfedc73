// PlayStation 4 validation end to end over TCP: a biller-server process
// configured by "p4_platform", the fake platform (token, base-URL and
// entitlement services) and the test MariaDB.
#include <optional>

#include <gtest/gtest.h>

#include "framework/billing_store.h"
#include "src/billing_error.h"
#include "tests/support/biller_process.h"
#include "tests/support/fake_playstation_server.h"
#include "tests/support/validation_client.h"

namespace tvx::testing {
namespace {

using ValidationResponse = Biller::ReceiptValidation_Response;
using Psn = FakePlayStation;

constexpr char kRowQuery[] =
    "SELECT service_label, entitlement_id, auth_code, environment, use_count, use_limit, "
    "requested_use_count, biller_client_id, player_id, player_service_provider "
    "FROM tb_receipt_p4store ORDER BY id";
constexpr char kCommunicationFailure[] = "Talvex-Biller common: http request failure";

Json Platform(const Json& environment, const Json& client_id = "biller-client",
              const Json& secret = "s3cr:et") {
  Json platform = Json::Object();
  platform.SetAttribute("environment", environment);
  platform.SetAttribute("client_id", client_id);
  platform.SetAttribute("secret", secret);
  return platform;
}

class P4StoreValidationTest : public StoreValidationTest {
 protected:
  P4StoreValidationTest() {
    psn_.SetClient("biller-client", "s3cr:et");
    psn_.AddAuthCode("auth-code-1");
  }

  // `platform` is the "p4_platform" argument; none when nullopt.
  void Start(const std::optional<Json>& platform = Platform("qa")) {
    Json endpoints = Json::Object();
    psn_.AddEndpoints(&endpoints);
    Json arguments = StoreArguments(endpoints);
    if (platform) arguments.SetAttribute("p4_platform", *platform);
    StoreValidationTest::Start(arguments);
  }

  Biller::Response Validate(const std::string& entitlement_id, int64_t use_count,
                            int64_t service_label = 7,
                            const std::string& auth_code = "auth-code-1") {
    return client_->Validate(
        MakeP4StoreReceipt(entitlement_id, use_count, service_label, auth_code));
  }

  // Offers an entitlement under label 7 and asks for `requested` uses.
  int64_t Judge(const std::string& id, bool is_consumable, int64_t use_count, int64_t use_limit,
                int64_t requested) {
    psn_.AddEntitlement(id, 7, Psn::Entitlement(id, is_consumable, use_count, use_limit));
    return ResultOf(Validate(id, requested));
  }

  FakePlayStation psn_{&server_, "qa"};
};

TEST_F(P4StoreValidationTest, EntitlementIsReadThroughTheThreePlatformRequests) {
  // An id that would end the path and start a query if it were not encoded.
  const std::string id = "ITEM?0001&x";
  psn_.AddEntitlement(id, 7, Psn::Entitlement(id, true, 1, 5));
  Start();

  const auto response = Validate(id, 3);
  ASSERT_EQ(ResultOf(response), ValidationResponse::kSuccess) << biller_->Log();
  EXPECT_FALSE(response.receipt_validation().has_decoded_receipt());

  const auto token = psn_.Requests(Psn::kToken);
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].method, "POST");
  EXPECT_EQ(token[0].Header("authorization"), "Basic YmlsbGVyLWNsaWVudDpzM2NyOmV0");
  EXPECT_EQ(token[0].Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(token[0].Form(), (std::map<std::string, std::string>{
                                 {"grant_type", "authorization_code"},
                                 {"redirect_uri", "orbis://games"},
                                 {"code", "auth-code-1"}}));

  const auto base_url = psn_.Requests(Psn::kBaseUrl);
  ASSERT_EQ(base_url.size(), 1u);
  EXPECT_EQ(base_url[0].method, "GET");
  EXPECT_EQ(base_url[0].Header("authorization"), "Bearer token-1");
  EXPECT_EQ(base_url[0].Header("content-type"), "application/json; charset=utf-8");

  const auto entitlement = psn_.Requests(Psn::kEntitlement);
  ASSERT_EQ(entitlement.size(), 1u);
  EXPECT_EQ(entitlement[0].method, "GET");
  EXPECT_EQ(entitlement[0].Header("authorization"), "Bearer token-1");
  EXPECT_EQ(entitlement[0].Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(entitlement[0].target,
            "/psn/qa/entitlement-service/v1/users/me/entitlements/ITEM%3F0001%26x"
            "?service_label=7");

  const auto rows = QueryRows(*biller_, kRowQuery);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"7", id, "auth-code-1", "qa", "1", "5", "3",
                                               "game-server-1", "player-1", "guest"}));
  EXPECT_TRUE(biller_->WaitForLog("BillingAgent::OnP4StoreReceiptInserted: success: session["));

  // The same entitlement with the same code is one use only.
  EXPECT_EQ(ResultOf(Validate(id, 3)), ValidationResponse::kFailAlreadyProvisioned);
  EXPECT_EQ(QueryRows(*biller_, kRowQuery).size(), 1u);
  EXPECT_TRUE(ActivityRecords(*biller_, "Purchase").empty());
  ExpectCounts(
      "p4store",
      {{"execution_count", 2}, {"success_count", 1}, {"already_provisioned_receipts_count", 1}});
}

TEST_F(P4StoreValidationTest, UseLimitAndConsumabilityAreJudged) {
  Start();
  // Unused and unlimited passes, consumable or not, whatever is asked.
  EXPECT_EQ(Judge("unlimited", false, 0, 0, 100), ValidationResponse::kSuccess);
  // The limit may be reached, not passed.
  EXPECT_EQ(Judge("at-limit", true, 0, 5, 5), ValidationResponse::kSuccess);
  EXPECT_EQ(Judge("over-limit", true, 0, 5, 6), ValidationResponse::kFailAlreadyProvisioned);
  EXPECT_EQ(Judge("durable", false, 0, 5, 1), ValidationResponse::kFailCancelledReceipt);

  EXPECT_EQ(QueryRows(*biller_, kRowQuery).size(), 2u);
  EXPECT_EQ(biller_->CountInLog("exceed maximum use_count: session["), 1);
  EXPECT_EQ(biller_->CountInLog("requested entitlement is not consumable: session["), 1);
  ExpectCounts("p4store", {{"execution_count", 4},
                           {"success_count", 2},
                           {"already_provisioned_receipts_count", 1},
                           {"already_cancelled_receipts_count", 1}});
}

TEST_F(P4StoreValidationTest, PlatformFailuresAreAnsweredAtOnceWithoutRetry) {
  psn_.AddEntitlement("E-1", 7, Psn::Entitlement("E-1", true, 0, 1));
  Json malformed = Psn::Entitlement("E-2", true, 0, 1);
  malformed.SetString("use_limit", "1");
  psn_.AddEntitlement("E-2", 7, malformed);
  Start();

  // A code the platform does not know.
  auto response = Validate("E-1", 1, 7, "stale-code");
  EXPECT_EQ(ResultOf(response), kServiceProviderCommunicationError);
  EXPECT_EQ(response.fail().description(), kCommunicationFailure);
  // An entitlement the platform does not know under this label.
  EXPECT_EQ(ResultOf(Validate("E-1", 1, 8)), kServiceProviderCommunicationError);
  // An entitlement answer of the wrong form.
  EXPECT_EQ(ResultOf(Validate("E-2", 1)), kServiceProviderCommunicationError);

  psn_.Override(Psn::kBaseUrl, FakeResponse::Raw(500));
  EXPECT_EQ(ResultOf(Validate("E-1", 1)), kServiceProviderCommunicationError);
  psn_.Override(Psn::kBaseUrl, std::nullopt);
  FakeResponse no_token = FakeResponse::Json(200, Json::Object());
  psn_.Override(Psn::kToken, no_token);
  EXPECT_EQ(ResultOf(Validate("E-1", 1)), kServiceProviderCommunicationError);

  EXPECT_EQ(psn_.RequestCount(Psn::kToken), 5);
  EXPECT_EQ(psn_.RequestCount(Psn::kBaseUrl), 3);
  EXPECT_EQ(psn_.RequestCount(Psn::kEntitlement), 2);
  EXPECT_EQ(biller_->CountInLog("BillingAgent::OnP4StoreReceiptValidated: error: session["), 5);
  EXPECT_TRUE(QueryRows(*biller_, kRowQuery).empty());
  ExpectCounts("p4store", {{"execution_count", 5}, {"success_count", 0}});
}

TEST_F(P4StoreValidationTest, RequestsThatCannotBeSentAreAnsweredWithAReason) {
  Start(std::nullopt);
  const auto unconfigured = Validate("E-1", 1);
  EXPECT_EQ(ResultOf(unconfigured), kServiceProviderCommunicationError);
  EXPECT_EQ(unconfigured.fail().description(),
            "Talvex-Biller PlayStation: the PlayStation platform is not configured: "
            "no 'p4_platform' object in the install arguments");
  EXPECT_TRUE(biller_->WaitForLog("Unspecified 'p4_platform' object argument in the install "
                                  "arguments, Please check your arguments file."));
  EXPECT_EQ(server_.RequestCount(), 0);
  ExpectCounts("p4store", {{"execution_count", 1}});
}

TEST_F(P4StoreValidationTest, EmptyAuthorizationCodeIsAnsweredWithAReason) {
  Start();
  const auto response = Validate("E-1", 1, 7, "");
  EXPECT_EQ(ResultOf(response), kServiceProviderCommunicationError);
  EXPECT_NE(response.fail().description().find("empty authorization code"), std::string::npos)
      << response.fail().description();
  EXPECT_TRUE(biller_->WaitForLog("Wrong playstation4 authentication request."));

  // A count that is not a number is refused before the platform is asked.
  Json receipt;
  receipt.FromString(MakeP4StoreReceipt("E-1", 1, 7, "auth-code-1"));
  receipt.SetString(kP4UseCountKey, "1");
  EXPECT_EQ(ResultOf(client_->Validate(receipt.ToString())),
            ValidationResponse::kFailWrongReceipt);
  EXPECT_TRUE(biller_->WaitForLog("BillingAgent::RequestP4ReceiptValidation: invalid receipt : "
                                  "session["));
  EXPECT_EQ(server_.RequestCount(), 0);
  ExpectCounts("p4store", {{"execution_count", 1}});
}

TEST(P4PlatformInstallTest, InvalidPlatformArgumentsEndTheInstall) {
  Json no_secret = Platform("dev");
  no_secret.RemoveAttribute("secret");
  const struct {
    Json platform;
    std::string line;
  } cases[] = {
      {Platform("staging"),
       "Invalid 'environment' attribute in 'p4_platform' object. environment must be one of the "
       "following values: 'dev', 'qa', 'production'. p4_platform_argument="},
      {no_secret, "Invalid 'secret' attribute in 'p4_platform' object. p4_platform_argument="},
  };
  for (const auto& c : cases) {
    Json arguments = Json::Object();
    arguments.SetAttribute("p4_platform", c.platform);
    const std::string log = RunUntilRefused(
        BillerOptions{.with_database = false, .arguments_json = arguments.ToString()});
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("install failed"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace tvx::testing
