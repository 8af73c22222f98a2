// Pieces shared by the HTTP and WebSocket clients: the TLS configuration,
// connecting with a deadline, and the cause texts of failures.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "url.h"

namespace parlaneo::net::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

// Verifies peers against the system trust store and the given extra PEM
// certificates. Throws boost::system::system_error on a bad PEM text.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::string& extra_ca_pem);

// Resolves and connects the TCP stream before the deadline.
boost::asio::awaitable<boost::system::error_code> connect_tcp(PlainStream& stream,
                                                              const Endpoint& endpoint,
                                                              Clock::time_point deadline);

// Sets the server name and the host-name check, then runs the TLS handshake
// before the deadline.
boost::asio::awaitable<boost::system::error_code> handshake_tls(TlsStream& stream,
                                                                const Endpoint& endpoint,
                                                                Clock::time_point deadline);

// A short cause text for a failure; for TLS streams it names the certificate
// check that failed.
std::string cause_text(const boost::system::error_code& ec, TlsStream* tls = nullptr);

bool is_timeout(const boost::system::error_code& ec);

}  // namespace parlaneo::net::detail
