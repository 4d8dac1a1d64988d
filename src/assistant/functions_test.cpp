// What a project's functions reach of the assistant's models: provider
// requests under the service's address policy, and searches through them.
#include <gtest/gtest.h>

#include "assistant/test_fixture.h"
#include "hoxel/fakellm/fakellm.h"
#include "httpc/policy.h"
#include "httpc/policy_fetch.h"
#include "testkit/env.h"

namespace pelmar::assistant {
namespace {

class Functions : public AssistantFixture {
 protected:
  void SetUp() override {
    AssistantFixture::SetUp();
    ASSERT_TRUE(fake.Start().ok());
    config::Settings set;
    // The provider points at the fake server's own address, which the policy counts as private, so
    // the same setup can show both a refusal and an allowed request.
    set.Providers = {{"p1", "P", "openai-completions", fake.URL() + "/v1", "sk-p1", ""}};
    cfg->Set(set);
    a = root();
  }
  static localfn::FetchRequest post() {
    localfn::FetchRequest r;
    r.URL = "/chat/completions";
    r.Method = "POST";
    // The caller brings its own authorization header so that the test can tell whether the
    // provider's configured key replaces it.
    r.Headers = {{"content-type", "application/json"}, {"authorization", "Bearer mine"}};
    r.Body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    return r;
  }
  hoxel::fakellm::Server fake;
  std::shared_ptr<Assistant> a;
};

TEST_F(Functions, ProviderRequestsFollowTheServicesAddressPolicy) {
  {
    testkit::NetEnv net;
    auto refused = a->LLMFetch(ctx, "p1", post());
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(base::Is(refused.error(), httpc::ErrPrivateAddress())) << refused.error().Message();
  }
  // The first environment ended with its block, so this one alone decides here, and it stays in
  // force for the search further down.
  testkit::NetEnv net(testkit::ScopedEnv::Vars{{"PELMAR_FETCH_ALLOW_PRIVATE", "1"}});
  auto r = a->LLMFetch(ctx, "p1", post());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  // Two fetches were made but one request arrived: the refused one must fail before anything
  // reaches the server.
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].Header("authorization"), "Bearer sk-p1");

  config::LLM rec;
  rec.ID = "m1";
  rec.Provider = "p1";
  rec.Model = "gpt-x";
  auto searched = a->ResponsesSearch(ctx, rec, "", "hello there");
  ASSERT_TRUE(searched.ok()) << searched.error().Message();
  EXPECT_FALSE(searched->Text.empty());
  EXPECT_EQ(searched->Tokens, 19);  // the fake's usage
  // The earlier fetch is still recorded at index 0, so the search is the last entry.
  EXPECT_EQ(fake.Requests().back().path, "/v1/responses");
}

}  // namespace
}  // namespace pelmar::assistant
