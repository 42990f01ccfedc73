// How the Google Play adapter reads Google's answers, which key obtains a token,
// and how the voided purchases are polled.
#include "src/google_play_adapter.h"

#include <future>

#include <gtest/gtest.h>

#include "src/billing_error.h"
#include "src/store_endpoints.h"
#include "src/voided_purchases_poller.h"
#include "tests/support/fake_store_server.h"

namespace tvx {
namespace {

using Rvr = GooglePlayAdapter::ReceiptValidationResponse;

Rvr Read(int status, const std::string& body, boost::system::error_code* ec) {
  Rvr out;
  *ec = GooglePlayAdapter::ReadReceiptValidationAnswer(http::TransportCode::kOk,
                                                       http::Response{status, body}, &out);
  return out;
}

// Unreachable stores and 5xx answers: StoreHttpTest. A purchase's fields reach
// the row recorded: StoreFlowTest.
TEST(GooglePlayAnswerTest, StatusAndBodyGiveTheErrorOrTheVerdict) {
  constexpr int32_t kBad = kServiceProviderProtocolError;
  const std::tuple<int, const char*, int32_t, int> kRows[] = {  // status, body -> error (0 or a code), verdict
      {404, "{}", 0, Rvr::kFailure}, {401, "not json", 0, Rvr::kTokenRejected},
      {200, R"({"acknowledgementState":1,"purchaseState":0,"consumptionState":0})", 0, Rvr::kSuccess},
      {200, R"({"acknowledgementState":1,"purchaseState":2,"consumptionState":1})", 0, Rvr::kSuccess},
      {200, "not json", kBad, 0}, {200, "[1]", kBad, 0},
      {200, R"({"purchaseState":0,"consumptionState":0})", kBad, 0},
      {200, R"({"acknowledgementState":"1","purchaseState":0,"consumptionState":0})", kBad, 0},
      {200, R"({"acknowledgementState":2,"purchaseState":0,"consumptionState":0})", kBad, 0},
      {200, R"({"acknowledgementState":1,"purchaseState":3,"consumptionState":0})", kBad, 0},
      {200, R"({"acknowledgementState":1,"purchaseState":0,"consumptionState":2})", kBad, 0},
      {200, R"({"acknowledgementState":1,"purchaseState":0})", kBad, 0},
      {200, R"({"acknowledgementState":1,"purchaseState":0,"consumptionState":0,"purchaseType":3})",
       kBad, 0},
  };
  for (const auto& [status, body, error, verdict] : kRows) {
    boost::system::error_code ec;
    const Rvr read = Read(status, body, &ec);
    EXPECT_EQ(ec, error ? MakeBillerError(error) : boost::system::error_code()) << body;
    // A failed read leaves the answer as it was made.
    EXPECT_EQ(error ? read.receipt.IsNull() : read.code == verdict, true) << body;
  }
  // The optional fields may be missing.
  boost::system::error_code ec;
  const Rvr read = Read(200, R"({"acknowledgementState":0,"purchaseState":0,"consumptionState":1})", &ec);
  EXPECT_EQ(std::tie(ec, read.purchase_type, read.order_id, read.purchase_time_millis, read.kind,
                     read.not_consumed),
            std::tuple(boost::system::error_code(), -1, "", "", "", 0));
}

// Against the fake token service, which checks each JWT as Google does.
TEST(GooglePlayTokenTest, EveryKeyIsCheckedEvenWhenItsAccountHasATokenCached) {
  testing::FakeHttpServer server;
  testing::FakeGoogleStore google{&server};
  testing::TestIoContext io;
  std::string error;
  ASSERT_TRUE(SetStoreEndpoints(testing::MakeStoreEndpoints(&google, nullptr, nullptr), &error));
  GooglePlayAdapter::SetIoService(io.io());
  const auto token = [](const GoogleServiceAccount& account) {
    auto answer = std::make_shared<std::promise<std::string>>();
    GooglePlayAdapter::GetAccessToken(
        account, [answer](const std::string& token, const boost::system::error_code& ec) {
          answer->set_value(ec ? ec.message() : token);
        });
    return answer->get_future().get();
  };
  const std::string refused = MakeBillerError(kWrongServiceProviderAuthKey).message();

  // An unusable key is refused without asking Google.
  EXPECT_EQ(token({"broken@game.iam.gserviceaccount.com",
                   "-----BEGIN PRIVATE KEY-----\nnope\n-----END PRIVATE KEY-----\n"}), refused);
  EXPECT_EQ(server.RequestCount(), 0);

  const std::string email = "shared@game.iam.gserviceaccount.com";
  const testing::RsaKeyPair keys = testing::GenerateRsaKeyPair();
  google.AddServiceAccount(email, keys.public_pem);
  EXPECT_EQ(token({email, keys.private_pem}), "ya29." + email + ".1");
  // Another key for the account: Google refuses it; the cached token does not vouch for it.
  EXPECT_EQ(token({email, testing::GenerateRsaKeyPair().private_pem}), refused);
  EXPECT_EQ(google.LastRefusal(), "invalid_grant: Invalid JWT Signature.");

  GooglePlayAdapter::Shutdown();
  SetStoreEndpoints(Json(), &error);
}

TEST(VoidedPurchasesPageTest, ReadsEntriesAndRefusesWhatIsNotTheList) {
  VoidedPurchasesPage page;
  ASSERT_TRUE(ReadVoidedPurchasesPage(
      R"({"voidedPurchases": [)"
      R"({"purchaseToken": "a", "voidedTimeMillis": "1700000000002", "voidedReason": 1},)"
      R"({"purchaseToken": "b", "voidedTimeMillis": "1700000000001", "voidedReason": 42}],)"
      R"( "tokenPagination": {"nextPageToken": "next"}})",
      &page));
  ASSERT_EQ(page.revocations.size(), 2u);
  EXPECT_EQ(std::tie(page.revocations[0].purchase_id, page.revocations[0].reason,
                     page.revocations[1].reason, page.latest_voided_ms, page.next_page_token),
            std::tuple("a", "remorse", "42", 1700000000002, "next"));

  ASSERT_TRUE(ReadVoidedPurchasesPage("{}", &page));  // nothing voided
  EXPECT_EQ(std::tuple(page.revocations.size(), page.next_page_token), std::tuple(0u, ""));

  for (const char* body :
       {"[]", R"({"voidedPurchases": {}})", R"({"voidedPurchases": [{"voidedTimeMillis": "1"}]})",
        R"({"voidedPurchases": [{"purchaseToken": "", "voidedTimeMillis": "1"}]})",
        R"({"voidedPurchases": [{"purchaseToken": "a", "voidedTimeMillis": "1x"}]})",
        R"({"voidedPurchases": [{"purchaseToken": "a", "voidedTimeMillis": 1}]})"}) {
    EXPECT_FALSE(ReadVoidedPurchasesPage(body, &page)) << body;
  }
}

TEST(VoidedPurchasesPollTest, StartsAtTheMarkButNeverMoreThanThirtyDaysBack) {
  const int64_t now = 1'800'000'000'000, oldest = now - kVoidedLookBackMs;
  EXPECT_EQ(std::tuple(VoidedPurchasesStartTime(0, now), VoidedPurchasesStartTime(oldest - 1, now),
                       VoidedPurchasesStartTime(now - 5, now)),
            std::tuple(oldest, oldest, now - 5));
  // A package or a token cannot change the address or add parameters.
  EXPECT_EQ(VoidedPurchasesUrl("http://h", "../x", 7, "a&b=c"),
            "http://h/androidpublisher/v3/applications/..%2Fx/purchases/voidedpurchases"
            "?startTime=7&maxResults=1000&token=a%26b%3Dc");
}

TEST(VoidedPurchasesConfigTest, RefusesEachWrongMember) {
  const std::string account =
      R"("service_account": {"service_provider": "GooglePlay", "private_key": "k", )"
      R"("client_email": "e"})";
  std::string error;
  Json good;
  ASSERT_TRUE(good.FromString(R"({"package_names": ["p", "p"], )" + account + "}"));
  EXPECT_TRUE(SetVoidedPurchasesConfig(good, &error)) << error;
  const std::pair<std::string, const char*> cases[] = {
      {"[]", "google_play_voided_purchases"},
      {R"({"package_names": [], )" + account + "}", "package_names"},
      {R"({"package_names": [""], )" + account + "}", "package_names"},
      {R"({"package_names": ["p"], "service_account": {"client_email": "e"}})",
       "service_account"},
      {R"({"package_names": ["p"], "poll_interval_s": 0, )" + account + "}", "poll_interval_s"},
      {R"({"package_names": ["p"], "poll_interval_s": "5", )" + account + "}", "poll_interval_s"},
  };
  for (const auto& [text, member] : cases) {
    Json argument;
    ASSERT_TRUE(argument.FromString(text)) << text;
    EXPECT_FALSE(SetVoidedPurchasesConfig(argument, &error)) << text;
    EXPECT_NE(error.find(std::string("\"") + member + "\""), std::string::npos) << error;
  }
  EXPECT_TRUE(SetVoidedPurchasesConfig(Json(), &error));
}

}  // namespace
}  // namespace tvx
