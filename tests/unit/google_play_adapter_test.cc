// How the Google Play adapter reads Google's answer to a purchase query, and
// renews a service account's token with a JWT of its own.
#include "src/google_play_adapter.h"

#include <future>

#include <gtest/gtest.h>

#include "src/billing_error.h"
#include "src/store_endpoints.h"
#include "tests/support/fake_deadline_timer.h"
#include "tests/support/fake_store_server.h"

namespace tvx {
namespace {

using Rvr = GooglePlayAdapter::ReceiptValidationResponse;

constexpr int kNoAnswer = -1;  // the status of a request that never got through

struct Row {
  int status;
  const char* body;
  int32_t error;  // 0, kHttpRequestFailure (retried) or a biller code
  int verdict;
};

const Row kRows[] = {
    {kNoAnswer, "", kHttpRequestFailure, Rvr::kSuccess},
    {500, "", kHttpRequestFailure, Rvr::kSuccess},
    {503, "busy", kHttpRequestFailure, Rvr::kSuccess},
    {404, "{}", 0, Rvr::kFailure},
    {401, "not json", 0, Rvr::kTokenRejected},
    {200, R"({"acknowledgementState":1,"purchaseState":0,"consumptionState":0})", 0,
     Rvr::kSuccess},
    {200, R"({"acknowledgementState":1,"purchaseState":2,"consumptionState":1})", 0,
     Rvr::kSuccess},
    {200, "not json", kServiceProviderProtocolError, Rvr::kSuccess},
    {200, "[1]", kServiceProviderProtocolError, Rvr::kSuccess},
    {200, R"({"purchaseState":0,"consumptionState":0})", kServiceProviderProtocolError,
     Rvr::kSuccess},
    {200, R"({"acknowledgementState":"1","purchaseState":0,"consumptionState":0})",
     kServiceProviderProtocolError, Rvr::kSuccess},
    {200, R"({"acknowledgementState":2,"purchaseState":0,"consumptionState":0})",
     kServiceProviderProtocolError, Rvr::kSuccess},
    {200, R"({"acknowledgementState":1,"purchaseState":3,"consumptionState":0})",
     kServiceProviderProtocolError, Rvr::kSuccess},
    {200, R"({"acknowledgementState":1,"purchaseState":0,"consumptionState":2})",
     kServiceProviderProtocolError, Rvr::kSuccess},
    {200, R"({"acknowledgementState":1,"purchaseState":0})", kServiceProviderProtocolError,
     Rvr::kSuccess},
    {200, R"({"acknowledgementState":1,"purchaseState":0,"consumptionState":0,"purchaseType":3})",
     kServiceProviderProtocolError, Rvr::kSuccess},
};

Rvr Read(int status, const std::string& body, boost::system::error_code* ec) {
  Rvr out;
  *ec = GooglePlayAdapter::ReadReceiptValidationAnswer(
      status == kNoAnswer ? http::TransportCode::kCouldNotConnect : http::TransportCode::kOk,
      http::Response{status == kNoAnswer ? 0 : status, body}, &out);
  return out;
}

TEST(GooglePlayAnswerTest, StatusAndBodyGiveTheErrorOrTheVerdict) {
  for (const Row& row : kRows) {
    boost::system::error_code ec;
    const Rvr read = Read(row.status, row.body, &ec);
    EXPECT_EQ(ec.value(), row.error) << row.status << " " << row.body;
    EXPECT_EQ(IsBillerError(ec), row.error > kHttpRequestFailure) << row.body;
    if (row.error) {
      EXPECT_TRUE(read.receipt.IsNull()) << "a failed read leaves the answer as it was made";
    } else {
      EXPECT_EQ(read.code, row.verdict) << row.status << " " << row.body;
    }
  }
}

TEST(GooglePlayAnswerTest, APurchaseIsReadWithItsOptionalFields) {
  boost::system::error_code ec;
  Rvr read = Read(200,
                  R"({"kind":"androidpublisher#productPurchase","purchaseTimeMillis":"1700000000123",)"
                  R"("purchaseState":2,"consumptionState":0,"orderId":"GPA.1","purchaseType":1,)"
                  R"("acknowledgementState":1})",
                  &ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(read.kind, "androidpublisher#productPurchase");
  EXPECT_EQ(read.purchase_time_millis, "1700000000123");
  EXPECT_EQ(read.purchase_state, 2);
  EXPECT_EQ(read.not_consumed, 1);  // consumptionState 0: not consumed yet
  EXPECT_EQ(read.order_id, "GPA.1");
  EXPECT_EQ(read.purchase_type, 1);
  EXPECT_EQ(read.acknowledgement_state, 1);
  EXPECT_EQ(read.receipt.GetString("orderId"), "GPA.1");

  read = Read(200, R"({"acknowledgementState":0,"purchaseState":0,"consumptionState":1})", &ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(read.purchase_type, -1);
  EXPECT_EQ(read.order_id, "");
  EXPECT_EQ(read.purchase_time_millis, "");
  EXPECT_EQ(read.not_consumed, 0);
}

// Service accounts against the fake token service, which checks each JWT as
// Google does.
class GooglePlayTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(SetStoreEndpoints(testing::MakeStoreEndpoints(&google_, nullptr, nullptr), &error));
    GooglePlayAdapter::SetIoService(io_.io());
    GooglePlayAdapter::SetTimerFactoryForTesting(timers_.Factory());
  }
  void TearDown() override {
    GooglePlayAdapter::Shutdown();
    GooglePlayAdapter::SetTimerFactoryForTesting(&DeadlineTimer::Create);
    std::string error;
    SetStoreEndpoints(Json(), &error);
  }

  // The token `ask` hands its callback, or the error's message.
  static std::string Token(const std::function<void(AccessTokenCallback)>& ask) {
    auto answer = std::make_shared<std::promise<std::string>>();
    ask([answer](const std::string& token, const boost::system::error_code& ec) {
      answer->set_value(ec ? ec.message() : token);
    });
    return answer->get_future().get();
  }
  static std::string Token(const GoogleServiceAccount& account) {
    return Token([&](AccessTokenCallback done) { GooglePlayAdapter::GetAccessToken(account, done); });
  }

  testing::FakeHttpServer server_;
  testing::FakeGoogleStore google_{&server_};
  testing::TestIoContext io_;
  testing::FakeTimerFactory timers_;
  const testing::RsaKeyPair keys_ = testing::GenerateRsaKeyPair();
};

TEST_F(GooglePlayTokenTest, AKeyIsCheckedEvenWhenItsAccountHasATokenCached) {
  const std::string email = "shared@game.iam.gserviceaccount.com";
  google_.AddServiceAccount(email, keys_.public_pem);
  EXPECT_EQ(Token({email, keys_.private_pem}), "ya29." + email + ".1");
  // Another client names the account with a key of its own: Google refuses
  // that key, and the cached token does not vouch for it.
  EXPECT_EQ(Token({email, testing::GenerateRsaKeyPair().private_pem}),
            MakeBillerError(kWrongServiceProviderAuthKey).message());
  EXPECT_EQ(google_.LastRefusal(), "invalid_grant: Invalid JWT Signature.");
}

TEST_F(GooglePlayTokenTest, AnUnusableKeyIsRefusedWithoutAskingGoogle) {
  EXPECT_EQ(Token({"broken@game.iam.gserviceaccount.com",
                   "-----BEGIN PRIVATE KEY-----\nnope\n-----END PRIVATE KEY-----\n"}),
            MakeBillerError(kWrongServiceProviderAuthKey).message());
  EXPECT_EQ(server_.RequestCount(), 0);
}

// A renewal goes through the JWT grant again, with a JWT Google accepts.
TEST_F(GooglePlayTokenTest, ExpiringTokenIsRenewedWithAFreshJwt) {
  const std::string email = "renew@game.iam.gserviceaccount.com";
  google_.AddServiceAccount(email, keys_.public_pem, testing::TokenScript{.expires_in = 120});
  const GoogleServiceAccount account{email, keys_.private_pem};
  EXPECT_EQ(Token(account), "ya29." + email + ".1");
  ASSERT_EQ(timers_.states().size(), 1u);
  auto timer = timers_.states()[0];
  EXPECT_EQ(timer->expiries.back(), std::chrono::seconds(60));

  // The token is about to expire. The wait is copied out first: the renewal
  // re-arms the timer on another thread.
  DeadlineTimer::Handler expire = timer->last;
  expire(boost::system::error_code());
  EXPECT_EQ(Token([&](AccessTokenCallback done) {
              GooglePlayAdapter::GetCachedAccessToken(GooglePlayAdapter::TokenKey(account), done);
            }),
            "ya29." + email + ".2");
  EXPECT_EQ(google_.TokenRequestCount(email), 2);
  EXPECT_EQ(google_.LastRefusal(), "");
}

}  // namespace
}  // namespace tvx
