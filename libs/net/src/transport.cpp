#include "transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

namespace parlaneo::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::shared_ptr<ssl::context> make_tls_context(const std::string& extra_ca_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->set_verify_mode(ssl::verify_peer);
  ctx->set_default_verify_paths();
  if (!extra_ca_pem.empty()) ctx->add_certificate_authority(asio::buffer(extra_ca_pem));
  return ctx;
}

asio::awaitable<error_code> connect_tcp(PlainStream& stream, const Endpoint& endpoint,
                                        Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto token = asio::as_tuple(asio::use_awaitable);
  tcp::resolver resolver(stream.get_executor());
  asio::steady_timer timer(stream.get_executor(), deadline);
  auto flags = endpoint.host_is_ip ? tcp::resolver::numeric_host : tcp::resolver::flags{};
  auto raced = co_await (
      resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), flags, token) ||
      timer.async_wait(token));
  if (raced.index() == 1) co_return beast::error::timeout;
  auto [ec, results] = std::get<0>(std::move(raced));
  if (ec) co_return ec;

  stream.expires_at(deadline);
  auto [connect_ec, connected] = co_await stream.async_connect(results, token);
  stream.expires_never();
  co_return connect_ec;
}

asio::awaitable<error_code> handshake_tls(TlsStream& stream, const Endpoint& endpoint,
                                          Clock::time_point deadline) {
  // Server name indication is for host names only, never for addresses.
  if (!endpoint.host_is_ip && !SSL_set_tlsext_host_name(stream.native_handle(),
                                                        endpoint.host.c_str())) {
    co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(endpoint.host));
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
  beast::get_lowest_layer(stream).expires_never();
  co_return ec;
}

bool is_timeout(const error_code& ec) { return ec == beast::error::timeout; }

std::string cause_text(const error_code& ec, TlsStream* tls) {
  if (is_timeout(ec)) return "operation timed out";
  std::string text = ec.message();
  if (tls) {
    long verify = SSL_get_verify_result(tls->native_handle());
    if (verify != X509_V_OK) {
      text += " (";
      text += X509_verify_cert_error_string(verify);
      text += ")";
    }
  }
  return text;
}

}  // namespace parlaneo::net::detail
