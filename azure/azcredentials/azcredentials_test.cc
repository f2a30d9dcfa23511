/*
 * Pins down how settings JSON and secure values become credentials, and which cloud a credential
 * reports. Data turns a JSON literal into the map that FromDatasourceData takes, and the tests
 * then check either the exact error text or the concrete type and fields of the result. Two tests
 * are tables whose rows differ in JSON or secrets; the others build one case after another. The
 * cloud test skips the reading and constructs credentials directly.
 */
#include "azure/azcredentials/azcredentials.h"

#include <gtest/gtest.h>
#include <simdjson.h>

namespace azure::azcredentials {
namespace {

// The settings' JSON data as the hook hands it over: top-level members with
// their kinds and texts.
JSONData Data(const std::string& json) {
  // The literal must be a JSON object: value() throws on a parse or type error, so a mistyped case
  // fails loudly instead of yielding an empty map.
  simdjson::dom::parser parser;
  simdjson::dom::object obj = parser.parse(json).get_object().value();
  JSONData out;
  for (auto m : obj) {
    // Numbers keep this start value, because the default branch below changes nothing.
    JSONKind kind = JSONKind::kNumber;
    switch (m.value.type()) {
      case simdjson::dom::element_type::OBJECT:
        kind = JSONKind::kObject;
        break;
      case simdjson::dom::element_type::ARRAY:
        kind = JSONKind::kArray;
        break;
      case simdjson::dom::element_type::STRING:
        kind = JSONKind::kString;
        break;
      case simdjson::dom::element_type::BOOL:
        kind = JSONKind::kBool;
        break;
      case simdjson::dom::element_type::NULL_VALUE:
        kind = JSONKind::kNull;
        break;
      default:
        break;
    }
    // Has to produce the same minified text as the code under test stores for nested objects; a
    // bool, for one, is compared with the text true.
    out[std::string(m.key)] = JSONValue{kind, simdjson::minify(m.value)};
  }
  return out;
}

// The wanted message is that of the first check a row fails, so the table also fixes the order of
// the checks. An empty certificate is reported although its private key is there, and a pfx row
// holding a private key still asks for a password. The currentuser row without
// "serviceCredentials" shows the nested read failing on its own 'authType'.
TEST(AzureCredentials, ErrorsOfReading) {
  const struct {
    const char* json;
    SecureData secure;
    const char* want;
  } cases[] = {
      {R"({"azureCredentials":"msi"})", {}, "the field 'azureCredentials' should be an object"},
      {R"({"azureCredentials":null})", {}, "the field 'azureCredentials' should be an object"},
      {R"({"azureCredentials":{}})", {}, "the field 'authType' should be set"},
      {R"({"azureCredentials":{"authType":"MSI"}})", {}, "the authentication type 'MSI' not supported"},
      {R"({"azureCredentials":{"authType":7}})", {}, "the field 'authType' should be a string"},
      {R"({"azureCredentials":{"authType":"clientsecret","tenantId":"t","clientId":"c"}})",
       {},
       "the field 'azureCloud' should be set"},
      {R"({"azureCredentials":{"authType":"clientsecret","azureCloud":"AzureCloud","tenantId":12,"clientId":"c"}})",
       {},
       "the field 'tenantId' should be a string"},
      {R"({"azureCredentials":{"authType":"workloadidentity","clientId":null}})",
       {},
       "the field 'clientId' should be a string"},
      {R"({"azureCredentials":{"authType":"clientcertificate","azureCloud":"A","tenantId":"t","clientId":"c"}})",
       {{"clientCertificate", "cert"}},
       "no certificate format provided"},
      {R"({"azureCredentials":{"authType":"clientcertificate","azureCloud":"A","tenantId":"t","clientId":"c",
           "certificateFormat":""}})",
       {{"clientCertificate", "cert"}},
       "no certificate format provided"},
      {R"({"azureCredentials":{"authType":"clientcertificate","azureCloud":"A","tenantId":"t","clientId":"c",
           "certificateFormat":"PEM"}})",
       {{"clientCertificate", "cert"}, {"privateKey", "key"}},
       "invalid certificate format provided"},
      {R"({"azureCredentials":{"authType":"clientcertificate","azureCloud":"A","tenantId":"t","clientId":"c",
           "certificateFormat":"pem"}})",
       {{"clientCertificate", ""}, {"privateKey", "key"}},
       "no certificate provided"},
      {R"({"azureCredentials":{"authType":"clientcertificate","azureCloud":"A","tenantId":"t","clientId":"c",
           "certificateFormat":"pem"}})",
       {{"clientCertificate", "cert"}},
       "no private key provided"},
      {R"({"azureCredentials":{"authType":"clientcertificate","azureCloud":"A","tenantId":"t","clientId":"c",
           "certificateFormat":"pfx"}})",
       {{"clientCertificate", "cert"}, {"privateKey", "key"}},
       "no password provided"},
      {R"({"azureCredentials":{"authType":"currentuser","serviceCredentialsEnabled":true}})",
       {},
       "the field 'authType' should be set"},
      {R"({"azureCredentials":{"authType":"currentuser","serviceCredentialsEnabled":"true"}})",
       {},
       "the field 'serviceCredentialsEnabled' should be a bool"},
      {R"({"azureCredentials":{"authType":"currentuser","serviceCredentialsEnabled":true,
           "serviceCredentials":{"authType":"clientsecret"}}})",
       {},
       "the field 'azureCloud' should be set"},
      {R"({"azureCredentials":{"authType":"ad-password","userId":"u","clientId":"c"}})",
       {},
       "no password provided"},
  };
  for (const auto& c : cases) {
    auto got = FromDatasourceData(Data(c.json), c.secure);
    // Ends the test on an unexpected success, since the next line reads an error that would not be
    // there. The JSON is printed to identify the row.
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_EQ(got.error().message(), c.want) << c.json;
  }
}

// A secret alone does not make a credential: without the "azureCredentials" key the result is a
// success holding a null pointer, which callers must check before use.
TEST(AzureCredentials, NoCredentials) {
  auto got = FromDatasourceData(Data(R"({"httpMethod":"POST"})"), {{"azureClientSecret", "s"}});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, nullptr);
}

// The rows run through both keys with the newer one empty, both filled, the legacy key alone, and
// no secret at all. The last one still succeeds with an empty ClientSecret.
TEST(AzureCredentials, ClientSecretTakesAzureClientSecretWhenPresent) {
  const std::string json =
      R"({"azureCredentials":{"authType":"clientsecret","azureCloud":"AzureChinaCloud","tenantId":"t","clientId":"c"}})";
  const struct {
    SecureData secure;
    const char* want;
  } cases[] = {
      {{{"azureClientSecret", ""}, {"clientSecret", "legacy"}}, ""},
      {{{"azureClientSecret", "new"}, {"clientSecret", "legacy"}}, "new"},
      {{{"clientSecret", "legacy"}}, "legacy"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto got = FromDatasourceData(Data(json), c.secure);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // got->get() goes from the Result through the shared pointer to the raw pointer. The cast
    // gives null for any other kind, so the next assertion checks the kind as well.
    auto* cs = dynamic_cast<const AzureClientSecretCredentials*>(got->get());
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->ClientSecret, c.want);
    EXPECT_EQ(cs->AzureCloud, "AzureChinaCloud");
    EXPECT_EQ(cs->TenantId, "t");
    EXPECT_EQ(cs->ClientId, "c");
    // Authority has no JSON source in the reader and keeps its default.
    EXPECT_EQ(cs->Authority, "");
  }
}

// Walks through kinds whose fields are optional, ignored or nested, and checks what is left empty
// as well as what is filled.
TEST(AzureCredentials, KindsAndTheirFields) {
  auto pfx = FromDatasourceData(
      Data(R"({"azureCredentials":{"authType":"clientcertificate","azureCloud":"AzureCloud","tenantId":"t",
               "clientId":"c","certificateFormat":"pfx"}})"),
      {{"clientCertificate", "MIIB"}, {"certificatePassword", "pw"}, {"privateKey", "ignored"}});
  ASSERT_TRUE(pfx.ok()) << pfx.error().message();
  auto* cert = dynamic_cast<const AzureClientCertificateCredentials*>(pfx->get());
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->CertificatePassword, "pw");
  // The secure map did hold a "privateKey"; the pfx branch does not copy it.
  EXPECT_EQ(cert->PrivateKey, "");
  EXPECT_EQ(cert->ClientCertificate, "MIIB");

  // The nested credential is read by the same function as a top-level one, so it arrives as a full
  // object with its own type.
  auto user = FromDatasourceData(
      Data(R"({"azureCredentials":{"authType":"currentuser","serviceCredentialsEnabled":true,
               "serviceCredentials":{"authType":"msi","clientId":"ignored"}}})"),
      {});
  ASSERT_TRUE(user.ok()) << user.error().message();
  auto* cu = dynamic_cast<const AadCurrentUserCredentials*>(user->get());
  ASSERT_NE(cu, nullptr);
  EXPECT_TRUE(cu->ServiceCredentialsEnabled);
  ASSERT_NE(cu->ServiceCredentials, nullptr);
  EXPECT_EQ(cu->ServiceCredentials->AzureAuthType(), "msi");
  // The nested "clientId" was set to "ignored" in the JSON, and the managed identity branch does
  // not read it.
  EXPECT_EQ(dynamic_cast<const AzureManagedIdentityCredentials*>(cu->ServiceCredentials.get())->ClientId, "");

  // Disabled: the nested object is not even looked at.
  auto off = FromDatasourceData(
      Data(R"({"azureCredentials":{"authType":"currentuser","serviceCredentials":{"authType":"bogus"}}})"),
      {});
  // An authType of "bogus" would be an error if it were read, so success by itself shows that the
  // nested object was skipped.
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(dynamic_cast<const AadCurrentUserCredentials*>(off->get())->ServiceCredentials, nullptr);

  // Only the tenant is given; the missing client id comes back empty, not as an error.
  auto wi =
      FromDatasourceData(Data(R"({"azureCredentials":{"authType":"workloadidentity","tenantId":"t"}})"), {});
  ASSERT_TRUE(wi.ok());
  auto* w = dynamic_cast<const AzureWorkloadIdentityCredentials*>(wi->get());
  EXPECT_EQ(w->TenantId, "t");
  EXPECT_EQ(w->ClientId, "");

  // The cloud "X" is accepted because reading does not compare cloud names with a known list. The
  // secret comes in under the legacy key and ends up in the wrapped client secret credential.
  auto obo = FromDatasourceData(
      Data(
          R"({"azureCredentials":{"authType":"clientsecret-obo","azureCloud":"X","tenantId":"t","clientId":"c"}})"),
      {{"clientSecret", "s"}});
  ASSERT_TRUE(obo.ok());
  EXPECT_EQ(
      dynamic_cast<const AzureClientSecretOboCredentials*>(obo->get())->ClientSecretCredentials.ClientSecret,
      "s");

  // An empty password that is present is accepted, while the ErrorsOfReading row with no password
  // entry fails. The tenant stays empty because this kind does not read one.
  auto pw = FromDatasourceData(
      Data(R"({"azureCredentials":{"authType":"ad-password","userId":"u","clientId":"c"}})"),
      {{"password", ""}});
  ASSERT_TRUE(pw.ok());
  EXPECT_EQ(dynamic_cast<const AzureEntraPasswordCredentials*>(pw->get())->TenantId, "");
}

// A kind that GetAzureCloud has no branch for, used to reach its final error.
struct OtherCredentials : AzureCredentials {
  std::string AzureAuthType() const override { return "other"; }
};

// The china settings differ from the "AzureCloud" fallback, so a result shows whether it came from
// the credential, the host or the fallback.
TEST(AzureCredentials, CloudOfEachKind) {
  azsettings::AzureSettings none;
  azsettings::AzureSettings china;
  china.Cloud = "AzureChinaCloud";
  AzureClientSecretCredentials cs;
  // An empty cloud on the credential must come back empty even though the host names one.
  cs.AzureCloud = "";
  AzureClientCertificateCredentials cc;
  cc.AzureCloud = "AzureUSGovernment";
  AzureWorkloadIdentityCredentials wi;
  AadCurrentUserCredentials cu;
  AzureManagedIdentityCredentials msi;

  EXPECT_EQ(*GetAzureCloud(china, cs), "");
  EXPECT_EQ(*GetAzureCloud(china, cc), "AzureUSGovernment");
  // With no cloud set by the host, a kind without its own cloud falls back to "AzureCloud"; the
  // next two lines show the host's value winning over that fallback.
  EXPECT_EQ(*GetAzureCloud(none, wi), "AzureCloud");
  EXPECT_EQ(*GetAzureCloud(china, cu), "AzureChinaCloud");
  EXPECT_EQ(*GetAzureCloud(china, msi), "AzureChinaCloud");
  auto other = GetAzureCloud(china, OtherCredentials());
  ASSERT_FALSE(other.ok());
  // The name in the message comes from the credential's own AzureAuthType().
  EXPECT_EQ(other.error().message(), "the Azure credentials of type 'other' not supported");
}

}  // namespace
}  // namespace azure::azcredentials
