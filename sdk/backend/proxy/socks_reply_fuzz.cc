// A SOCKS proxy's replies, byte for byte from the input: the exchange ends
// with the link ready or with an error, never a crash, a hang or a read past
// what the proxy sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "sdk/backend/proxy/conn.h"
#include "sdk/backend/proxy/socks5.h"

namespace proxy = sdk::backend::proxy;

namespace {

class ScriptedConn : public proxy::Conn {
 public:
  ScriptedConn(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  sdk::core::Error Write(proxy::DialScope&, const char*, std::size_t) override { return {}; }
  sdk::core::Error ReadFull(proxy::DialScope&, char* p, std::size_t n) override {
    if (n > size_ - pos_) {
      pos_ = size_;
      return sdk::core::NewError("EOF");
    }
    std::memcpy(p, data_ + pos_, n);
    pos_ += n;
    return {};
  }
  sdk::core::Result<int> Release() override { return sdk::core::NewError("not released in this test"); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the target's form and whether to authenticate, so
  // the proxy's choice of method meets both offers.
  static const std::string kTargets[] = {"prometheus.example:9090", "10.1.2.3:443", "[2001:db8::1]:80",
                                         "h:0"};
  const std::string& target = kTargets[data[0] & 3];
  std::optional<proxy::SocksAuth> auth;
  if ((data[0] & 4) != 0) auth = proxy::SocksAuth{"user", "pass"};
  ScriptedConn conn(data + 1, size - 1);
  proxy::DialScope scope(sdk::core::Context::Background(), std::chrono::nanoseconds(0));
  sdk::core::Error err = proxy::SocksConnect(scope, conn, target, auth);
  if (err && err.message().empty()) std::abort();
  return 0;
}
