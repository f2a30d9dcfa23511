// Workload identity: the client assertion is a federated token that the
// platform writes to a file and renews; it is read again once it is five
// minutes old.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "azure/azidentity/internal.h"

namespace azure::azidentity {
namespace {

constexpr char kName[] = "WorkloadIdentityCredential";
constexpr auto kReread = std::chrono::minutes(5);

// An unset variable and one set to nothing both come back as an empty string, so callers need a
// single test; the null check matters because std::string must not be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

class TokenFile {
 public:
  TokenFile(std::string path, NowFunc now) : path_(std::move(path)), now_(std::move(now)) {}

  // The lock is held across the file read, so callers that arrive together wait for one read and
  // then share its result.
  core::Result<std::string> Read() {
    std::lock_guard<std::mutex> lock(mu_);
    core::TimePoint now = now_();
    // An empty assertion_ means nothing has been read yet, so read_at_ is not relied on before it
    // is set. A token read at 12:00:00 is served at 12:04:59 and read again at 12:05:00; a clock
    // that has gone back to 11:59 also forces a read.
    if (!assertion_.empty() && now - read_at_ < kReread && now >= read_at_) return assertion_;
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
      return core::NewError("failed to read the token file " + path_ + ": " + std::strerror(errno));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    auto space = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!text.empty() && space(text.back())) text.pop_back();
    // The end was trimmed first, so a file of only whitespace is already empty here and this loop
    // does not run. " abc\n" ends up as "abc".
    std::size_t start = 0;
    while (start < text.size() && space(text[start])) start++;
    text.erase(0, start);
    if (text.empty()) return core::NewError("the token file " + path_ + " is empty");
    assertion_ = std::move(text);
    // This is the time taken before the file was opened, so the token's age is counted from
    // slightly too early rather than too late. The error returns above leave the old token and
    // time alone, and the next call tries the file again.
    read_at_ = now;
    return assertion_;
  }

 private:
  std::string path_;
  NowFunc now_;
  std::mutex mu_;
  std::string assertion_;
  core::TimePoint read_at_;
};

}  // namespace

// Each field falls back to its own variable only when the caller left it empty, so options and
// environment can be mixed. The file is not opened here.
core::Result<TokenCredentialPtr> NewWorkloadIdentityCredential(WorkloadIdentityOptions opts) {
  if (opts.TenantID.empty()) opts.TenantID = Env("AZURE_TENANT_ID");
  if (opts.ClientID.empty()) opts.ClientID = Env("AZURE_CLIENT_ID");
  if (opts.TokenFilePath.empty()) opts.TokenFilePath = Env("AZURE_FEDERATED_TOKEN_FILE");
  auto missing = [](const char* what, const char* env) {
    return core::NewError(std::string(kName) + ": no " + what + " given and " + env + " is not set");
  };
  if (opts.TenantID.empty()) return missing("tenant ID", "AZURE_TENANT_ID");
  if (opts.ClientID.empty()) return missing("client ID", "AZURE_CLIENT_ID");
  if (opts.TokenFilePath.empty()) return missing("token file", "AZURE_FEDERATED_TOKEN_FILE");
  auto now = opts.Client.Now ? opts.Client.Now : NowFunc([] { return core::Clock::now(); });
  // The callback keeps a shared pointer, so the cached token outlives this function and copies of
  // the callback use the same one.
  auto file = std::make_shared<TokenFile>(opts.TokenFilePath, now);
  auto auth = [file](const core::Context&, const std::string&,
                     std::vector<std::pair<std::string, std::string>>& form,
                     std::vector<std::string>& secrets) {
    return internal::AddAssertion(kName, file->Read(), form, secrets);
  };
  auto client =
      internal::NewConfidentialClient(kName, opts.TenantID, opts.ClientID, opts.Client, std::move(auth));
  if (!client.ok()) return client.error();
  return TokenCredentialPtr(std::move(*client));
}

}  // namespace azure::azidentity
