// The Google Play and OneStore adapters' token requests against the fake
// token services: callers share a request, tokens are renewed, a cached
// token never vouches for other credentials, and a forgotten entry is a
// failure, not a crash.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "src/google_play_adapter.h"
#include "src/one_store_adapter.h"
#include "src/store_endpoints.h"
#include "tests/support/fake_deadline_timer.h"
#include "tests/support/fake_store_server.h"

namespace tvx::testing {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

const RsaKeyPair& ServiceAccountKeys() {
  static const RsaKeyPair keys = GenerateRsaKeyPair();
  return keys;
}

// Collects token callbacks in the order they run.
class Answers {
 public:
  AccessTokenCallback Callback(int caller) {
    return [this, caller](const std::string& token, const error_code& ec) {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back({caller, token, ec});
      changed_.notify_all();
    };
  }

  struct Answer {
    int caller;
    std::string token;
    error_code ec;
  };

  // The first `count` answers, once they have come.
  std::vector<Answer> Wait(size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, timeout, [&] { return answers_.size() >= count; }))
        << "got " << answers_.size() << " of " << count << " answers";
    return answers_;
  }

  Answer WaitOne() {
    auto answers = Wait(1);
    return answers.empty() ? Answer{0, "<none>", error_code()} : answers.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

class StoreTokenAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(SetStoreEndpoints(MakeStoreEndpoints(&google_, &one_store_, &one_store_test_),
                                  &error))
        << error;
    GooglePlayAdapter::SetIoService(io_.io());
    OneStoreAdapter::SetIoService(io_.io());
  }

  void TearDown() override {
    GooglePlayAdapter::Shutdown();
    OneStoreAdapter::Shutdown();
    GooglePlayAdapter::SetTimerFactoryForTesting(&DeadlineTimer::Create);
    std::string error;
    SetStoreEndpoints(Json(), &error);
  }

  FakeHttpServer server_;
  FakeGoogleStore google_{&server_};
  FakeOneStore one_store_{&server_, "/prod"};
  FakeOneStore one_store_test_{&server_, "/sandbox"};
  TestIoContext io_;
  Answers answers_;
};

TEST_F(StoreTokenAdapterTest, ConcurrentCallersOfANewAccountShareOneTokenRequest) {
  google_.AddOAuthClient("client-2", "secret", "refresh", TokenScript{.delay = 200ms});
  const GoogleOAuthClient client{"client-2", "secret", "refresh"};
  for (int caller = 1; caller <= 3; ++caller) {
    GooglePlayAdapter::GetAccessToken(client, answers_.Callback(caller));
  }
  auto answers = answers_.Wait(3);
  ASSERT_EQ(answers.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(answers[i].caller, i + 1);
    EXPECT_EQ(answers[i].token, "ya29.client-2.1");
    EXPECT_FALSE(answers[i].ec);
  }
  EXPECT_EQ(google_.TokenRequestCount("client-2"), 1);

  // By key, as validations ask: from the cache.
  GooglePlayAdapter::GetCachedAccessToken(GooglePlayAdapter::TokenKey(client),
                                          answers_.Callback(4));
  EXPECT_EQ(answers_.Wait(4).back().token, "ya29.client-2.1");
  EXPECT_EQ(google_.TokenRequestCount("client-2"), 1);

  // A key the cache does not hold (another secret, or an entry forgotten)
  // is answered with a failure.
  GooglePlayAdapter::GetCachedAccessToken(
      GooglePlayAdapter::TokenKey(GoogleOAuthClient{"client-2", "other", "refresh"}),
      answers_.Callback(5));
  EXPECT_TRUE(answers_.Wait(5).back().ec == kAuthenticationRequired);
}

TEST_F(StoreTokenAdapterTest, ServiceAccountKeysAreCheckedEvenWhenATokenIsCached) {
  const std::string email = "shared@game.iam.gserviceaccount.com";
  google_.AddServiceAccount(email, ServiceAccountKeys().public_pem);
  GooglePlayAdapter::GetAccessToken(GoogleServiceAccount{email, ServiceAccountKeys().private_pem},
                                    answers_.Callback(1));
  ASSERT_FALSE(answers_.WaitOne().ec);

  // Another client names the same account with a key of its own: the store
  // refuses that key, and the cached token does not vouch for it.
  const RsaKeyPair impostor = GenerateRsaKeyPair();
  GooglePlayAdapter::GetAccessToken(GoogleServiceAccount{email, impostor.private_pem},
                                    answers_.Callback(2));
  auto answers = answers_.Wait(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[1].ec == kWrongServiceProviderAuthKey);
  EXPECT_EQ(answers[1].token, "");
  EXPECT_EQ(google_.LastRefusal(), "invalid_grant: Invalid JWT Signature.");
}

TEST_F(StoreTokenAdapterTest, ExpiringServiceAccountTokenIsRenewedWithAFreshJwt) {
  FakeTimerFactory timers;
  GooglePlayAdapter::SetTimerFactoryForTesting(timers.Factory());
  const std::string email = "renew@game.iam.gserviceaccount.com";
  google_.AddServiceAccount(email, ServiceAccountKeys().public_pem, TokenScript{.expires_in = 120});
  const GoogleServiceAccount account{email, ServiceAccountKeys().private_pem};
  GooglePlayAdapter::GetAccessToken(account, answers_.Callback(1));
  ASSERT_EQ(answers_.WaitOne().token, "ya29." + email + ".1");
  ASSERT_EQ(timers.states().size(), 1u);
  auto timer = timers.states()[0];
  ASSERT_EQ(timer->expiries.size(), 1u);
  EXPECT_EQ(timer->expiries[0], std::chrono::seconds(60));

  // The token is about to expire. The wait is copied out first: the renewal
  // re-arms the timer on another thread.
  DeadlineTimer::Handler expire = timer->last;
  expire(error_code());
  GooglePlayAdapter::GetCachedAccessToken(GooglePlayAdapter::TokenKey(account),
                                          answers_.Callback(2));
  auto answers = answers_.Wait(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].token, "ya29." + email + ".2");
  EXPECT_EQ(google_.TokenRequestCount(email), 2);
  EXPECT_EQ(google_.LastRefusal(), "");
}

TEST_F(StoreTokenAdapterTest, UnusablePrivateKeyIsRefusedWithoutAskingGoogle) {
  GooglePlayAdapter::GetAccessToken(
      GoogleServiceAccount{"broken@game.iam.gserviceaccount.com",
                           "-----BEGIN PRIVATE KEY-----\nnope\n-----END PRIVATE KEY-----\n"},
      answers_.Callback(1));
  auto answer = answers_.WaitOne();
  EXPECT_TRUE(answer.ec == kWrongServiceProviderAuthKey);
  EXPECT_EQ(server_.RequestCount(), 0);
}

TEST_F(StoreTokenAdapterTest, OneStoreCallersGetTheOutcomeOfTheirOwnSecret) {
  one_store_.AddClient("os-client", "right", TokenScript{.delay = 300ms});
  OneStoreAdapter::GetAccessToken({"os-client", "right"}, false, answers_.Callback(1));
  while (server_.RequestCount() == 0) std::this_thread::sleep_for(5ms);
  OneStoreAdapter::GetAccessToken({"os-client", "wrong"}, false, answers_.Callback(2));

  // Each caller gets the outcome of its own secret, whichever comes first.
  auto answers = answers_.Wait(2);
  ASSERT_EQ(answers.size(), 2u);
  if (answers[0].caller == 2) std::swap(answers[0], answers[1]);
  EXPECT_EQ(answers[0].caller, 1);
  EXPECT_FALSE(answers[0].ec);
  EXPECT_EQ(answers[0].token, "os.os-client.1");
  EXPECT_EQ(answers[1].caller, 2);
  EXPECT_TRUE(answers[1].ec == kWrongServiceProviderAuthKey);
  EXPECT_EQ(one_store_.TokenRequestCount("os-client"), 2);
}

}  // namespace
}  // namespace tvx::testing
