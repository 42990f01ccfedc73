// How the Google Play adapter reads Google's answers and which key obtains a token.
#include "src/google_play_adapter.h"

#include <future>

#include <gtest/gtest.h>

#include "src/billing_error.h"
#include "src/store_endpoints.h"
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

}  // namespace
}  // namespace tvx
