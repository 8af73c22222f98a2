#include "transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>
#include <optional>
#include <utility>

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

namespace {

// A name lookup's answer, apart from the connect that asked for it. The C library's
// lookup cannot be stopped, so a connect whose limit passes stops waiting and leaves the
// lookup to end unheard; its completion owns this, never the connect's frame.
struct Lookup {
  Lookup(const asio::any_io_executor& executor, Clock::time_point deadline)
      : wake(executor, deadline) {}
  asio::steady_timer wake;  // fires at the deadline, or at once when the answer comes
  std::optional<std::pair<error_code, tcp::resolver::results_type>> answer;
};

}  // namespace

asio::awaitable<error_code> connect_tcp(PlainStream& stream, const Endpoint& endpoint,
                                        Clock::time_point deadline) {
  auto token = asio::as_tuple(asio::use_awaitable);
  // The lookup's completion and the wait below run on the stream's strand, one after
  // the other.
  const auto executor = stream.get_executor();
  tcp::resolver resolver(executor);
  auto lookup = std::make_shared<Lookup>(executor, deadline);
  auto flags = endpoint.host_is_ip ? tcp::resolver::numeric_host : tcp::resolver::flags{};
  resolver.async_resolve(
      endpoint.host, std::to_string(endpoint.port), flags,
      asio::bind_executor(executor, [lookup](error_code ec, tcp::resolver::results_type found) {
        lookup->answer.emplace(ec, std::move(found));
        lookup->wake.cancel();
      }));
  if (!lookup->answer) (void)co_await lookup->wake.async_wait(token);
  if (!lookup->answer) co_return beast::error::timeout;
  auto [ec, results] = std::move(*lookup->answer);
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
