#include "aurelo/download/model_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/captured_output.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

class ModelRegistryTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    for (const char* name : {"REGISTRY_URL", "MODEL_REGISTRY_URL", "https_proxy", "http_proxy"})
      tempHome.setEnv(name, std::nullopt);
  }
  void TearDown() override { ModelRegistry::resetBaseURLForTesting(); }
};

TEST_F(ModelRegistryTest, BaseAddressPrecedence) {
  struct Case {
    const char* what;
    std::optional<std::string> registry, modelRegistry, custom;
    std::string expected;
  };
  const Case cases[] = {
      {"default", std::nullopt, std::nullopt, std::nullopt, ModelRegistry::kDefaultBaseURL},
      {"model registry", std::nullopt, "http://mirror", std::nullopt, "http://mirror"},
      {"registry wins", "http://first", "http://second", std::nullopt, "http://first"},
      {"empty counts", "", "http://second", std::nullopt, ""},
      {"custom wins", "http://first", "http://second", "http://custom", "http://custom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelRegistry::resetBaseURLForTesting();
    tempHome.setEnv("REGISTRY_URL", c.registry);
    tempHome.setEnv("MODEL_REGISTRY_URL", c.modelRegistry);
    if (c.custom) ModelRegistry::setBaseURL(*c.custom);
    EXPECT_EQ(ModelRegistry::baseURL(), c.expected);
  }
}

TEST_F(ModelRegistryTest, AddressBuildersConcatenateAsGiven) {
  const std::string base = ModelRegistry::kDefaultBaseURL;
  struct Case {
    std::string actual;
    std::string expected;
  };
  const std::string repo = "Sonhaus/silero-vad-coreml";
  const Case defaults[] = {
      {ModelRegistry::resolveModel(repo, "silero-vad-unified-256ms-v6.2.1.mlmodelc").absoluteString(),
       base + "/Sonhaus/silero-vad-coreml/resolve/main/silero-vad-unified-256ms-v6.2.1.mlmodelc"},
      {ModelRegistry::resolveDataset("o/d", "a/b.json").absoluteString(), base + "/datasets/o/d/resolve/main/a/b.json"},
      {ModelRegistry::resolveDatasetBase("o/d"), base + "/datasets/o/d/resolve/main"},
      {ModelRegistry::apiModels(repo, "tree/main").absoluteString(), base + "/api/models/" + repo + "/tree/main"},
      {ModelRegistry::apiDatasets("o/d", "tree/main/x").absoluteString(), base + "/api/datasets/o/d/tree/main/x"},
  };
  for (const Case& c : defaults) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.actual, c.expected);
  }
  tempHome.setEnv("REGISTRY_URL", "http://127.0.0.1:9/");
  EXPECT_EQ(ModelRegistry::apiModels(repo, "tree/main").absoluteString(),
            "http://127.0.0.1:9//api/models/" + repo + "/tree/main");
  tempHome.setEnv("REGISTRY_URL", "mirror.local");
  EXPECT_EQ(ModelRegistry::resolveModel("o/r", "f").absoluteString(), "mirror.local/o/r/resolve/main/f");
}

TEST_F(ModelRegistryTest, RefusedTextCarriesTheWholeAddress) {
  tempHome.setEnv("REGISTRY_URL", "http://bad host");
  try {
    ModelRegistry::resolveModel("o/r", "f.bin");
    FAIL() << "expected invalidURL";
  } catch (const ModelRegistry::Error& e) {
    EXPECT_EQ(e.text(), "http://bad host/o/r/resolve/main/f.bin");
    EXPECT_EQ(e.description(), "Invalid URL construction: http://bad host/o/r/resolve/main/f.bin");
  }
  EXPECT_THROW(ModelRegistry::apiModels("o/r", "tree/main/a b"), ModelRegistry::Error);
  EXPECT_THROW(ModelRegistry::apiDatasets("o/r", "%zz"), ModelRegistry::Error);
  EXPECT_THROW(ModelRegistry::resolveDataset("o/r", "x y"), ModelRegistry::Error);
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("o r"), "http://bad host/datasets/o r/resolve/main");
}

TEST_F(ModelRegistryTest, ProxySettingsFromLowerCaseVariables) {
  using namespace proxy_keys;
  struct Case {
    const char* what;
    std::optional<std::string> https, http;
    std::optional<ProxyDictionary> expected;
    const char* warning;  // nullptr: no warning
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt, nullptr},
      {"https only", "http://proxy.local:3128", std::nullopt,
       ProxyDictionary{{kHTTPSEnable, true}, {kHTTPSProxy, "proxy.local"}, {kHTTPSPort, 3128}}, nullptr},
      {"both", "socks5://user:pw@a.local:1080", "http://b.local:8080",
       ProxyDictionary{{kHTTPSEnable, true}, {kHTTPSProxy, "a.local"}, {kHTTPSPort, 1080},
                       {kHTTPEnable, true}, {kHTTPProxy, "b.local"}, {kHTTPPort, 8080}}, nullptr},
      {"no port", "http://proxy.local", std::nullopt, std::nullopt,
       "Invalid HTTPS proxy URL: http://proxy.local"},
      {"credentials of a refused setting are not logged", "http://bob:s3cret@proxy.local", std::nullopt,
       std::nullopt, "Invalid HTTPS proxy URL: http://***@proxy.local"},
      {"credentials without a scheme", std::nullopt, "bob:s3cret@b.local/x@y", std::nullopt,
       "Invalid HTTP proxy URL: ***@y"},
      {"a password holding a slash", "http://user:se/cret@proxyhost", std::nullopt, std::nullopt,
       "Invalid HTTPS proxy URL: http://***@proxyhost"},
      {"a password holding a query and a fragment mark", std::nullopt, "http://u:s3cret?x#y@proxyhost:8080/p",
       std::nullopt, "Invalid HTTP proxy URL: http://***@proxyhost:8080/p"},
      {"a password holding an at sign and a slash", "http://u:a@b/s3cret@proxyhost", std::nullopt, std::nullopt,
       "Invalid HTTPS proxy URL: http://***@proxyhost"},
      {"one refused", "http://a.local:1", "b.local", 
       ProxyDictionary{{kHTTPSEnable, true}, {kHTTPSProxy, "a.local"}, {kHTTPSPort, 1}},
       "Invalid HTTP proxy URL: b.local"},
  };
  tempHome.setEnv("HTTPS_PROXY", "http://upper.local:1");
  tempHome.setEnv("ALL_PROXY", "http://all.local:1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tempHome.setEnv("https_proxy", c.https);
    tempHome.setEnv("http_proxy", c.http);
    support::CapturedFd capture(STDERR_FILENO);
    EXPECT_EQ(ModelRegistry::configureProxySettings(), c.expected);
    const std::string log = capture.text();
    if (c.warning) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("Invalid"), std::string::npos) << log;
    }
    for (const char* secret : {"s3cret", "se/cret"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace aurelo
