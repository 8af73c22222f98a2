/*
 * Runs small HTTP and HTTPS servers on loopback for tests, drives test coroutines to completion,
 * and mints throwaway certificates. An accept loop spawns a serving coroutine per connection,
 * which wraps the socket in a plain or TLS stream and hands it to the test's handler. Both
 * coroutines hold the shared state themselves, so they may outlive the server object. They make
 * progress only while their io_context runs, which is what run() does for a test sharing that
 * context. For TLS, the output of make_pki goes through server_tls into the server's constructor.
 */
#include "test_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <stdexcept>

namespace parlaneo::net::test {

using tcp = asio::ip::tcp;

namespace {
// Errors come back as values in a tuple instead of being thrown, so a peer that hangs up ends a
// read or an accept quietly.
auto token() { return asio::as_tuple(asio::use_awaitable); }
}  // namespace

// Stops the context as soon as the body ends, because a pending accept would otherwise keep
// io.run() from returning. An exception from the body is rethrown to the caller.
void run(asio::io_context& io, asio::awaitable<void> body) {
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    io.stop();
  });
  // Clears the stopped state left by an earlier call; without it a second run on the same context
  // would return at once.
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  // Reached when the context stops or runs out of work while the body is still suspended.
  if (!finished) throw std::runtime_error("test coroutine did not finish");
}

// Yields nullopt on any read error, including a client that closed the connection, so a handler
// can loop until then. Bytes read past one request stay in the buffer for the next call.
asio::awaitable<std::optional<HttpRequest>> ServerConn::read_request() {
  HttpRequest request;
  boost::system::error_code ec;
  if (tls) {
    std::tie(ec, std::ignore) = co_await http::async_read(*tls, buffer, request, token());
  } else {
    std::tie(ec, std::ignore) = co_await http::async_read(*plain, buffer, request, token());
  }
  if (ec) co_return std::nullopt;
  co_return request;
}

asio::awaitable<void> ServerConn::write(const HttpResponse& response) {
  if (tls) {
    co_await http::async_write(*tls, response, token());
  } else {
    co_await http::async_write(*plain, response, token());
  }
}

asio::awaitable<void> ServerConn::write_raw(std::string_view bytes_view) {
  // The copy lives in the coroutine frame, so the caller's bytes need not survive the suspended
  // write.
  std::string bytes(bytes_view);
  if (tls) {
    co_await asio::async_write(*tls, asio::buffer(bytes), token());
  } else {
    co_await asio::async_write(*plain, asio::buffer(bytes), token());
  }
}

// Ends the TCP connection without a TLS close_notify, so a TLS client sees the stream cut off.
void ServerConn::close() {
  boost::system::error_code ignored;
  if (tls) {
    beast::get_lowest_layer(*tls).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*tls).close();
  } else if (plain) {
    plain->socket().shutdown(tcp::socket::shutdown_both, ignored);
    plain->close();
  }
}

HttpResponse make_response(unsigned status, std::string body, unsigned version) {
  HttpResponse response{static_cast<http::status>(status), version};
  response.body() = std::move(body);
  // Derives the length header from the body, so it must follow the body's assignment: "hello"
  // gives Content-Length 5.
  response.prepare_payload();
  return response;
}

TestServer::TestServer(asio::any_io_executor ex, Handler handler,
                       std::shared_ptr<asio::ssl::context> tls)
    : state_(std::make_shared<State>(ex, std::move(handler), std::move(tls))) {
  // Port 0 lets the system pick a free port, read back after the bind. Since listen() runs before
  // the constructor returns, early clients queue until the accept loop starts.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(ex, accept_loop(state_), asio::detached);
}

TestServer::~TestServer() {
  boost::system::error_code ignored;
  // Completes the pending accept with an error, which ends the accept loop; connections already
  // being served carry on.
  state_->acceptor.close(ignored);
}

std::string TestServer::url(const std::string& path, const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

asio::awaitable<void> TestServer::accept_loop(std::shared_ptr<State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(token());
    if (ec) co_return;
    // Counted before the handshake, so connections whose TLS setup fails are included.
    ++state->connections;
    asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> TestServer::serve(std::shared_ptr<State> state, tcp::socket socket) {
  ServerConn conn;
  if (state->tls) {
    conn.tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), *state->tls);
    auto [ec] = co_await conn.tls->async_handshake(asio::ssl::stream_base::server, token());
    if (ec) co_return;
    if (const char* name = SSL_get_servername(conn.tls->native_handle(), TLSEXT_NAMETYPE_host_name)) {
      conn.server_name = name;
    }
  } else {
    conn.plain = std::make_unique<beast::tcp_stream>(std::move(socket));
  }
  // The connection lives in this frame and the handler borrows it until it finishes. An exception
  // from the handler ends this connection alone, as the detached spawn drops it.
  co_await state->handler(conn);
}

// The port is free again once the acceptor is destroyed on return, so connecting is refused unless
// something else binds it meanwhile.
unsigned short closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context supplies the keys behind "hash" and "keyid": the first needs the certificate's
// public key set, the second an issuer that already has its subject key identifier.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate; the caller adds extensions and then signs. A null issuer makes
// it name itself as issuer.
CertPtr make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                  long serial) {
  CertPtr cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour ago tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and has no terminating null, so it is copied by size before the
  // BIO is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and loads without a password.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// Takes the names in OpenSSL's syntax, such as "DNS:localhost". Each signature comes last because
// it covers the extensions. The CA's key is discarded on return, so no more certificates can be
// issued under it.
TestPki make_pki(const std::string& subject_alt_names) {
  KeyPtr ca_key = make_key();
  CertPtr ca = make_cert(ca_key.get(), "Tessaro Test CA", nullptr, 1);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  KeyPtr key = make_key();
  CertPtr cert = make_cert(key.get(), "tessaro test server", ca.get(), 2);
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca.get(), NID_subject_alt_name, subject_alt_names);
  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

  return {cert_pem(ca.get()), cert_pem(cert.get()), key_pem(key.get())};
}

// Presents the server certificate alone, so a verifying client must be given the CA certificate
// from the same make_pki call.
std::shared_ptr<asio::ssl::context> server_tls(const TestPki& pki) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(pki.cert_pem));
  ctx->use_private_key(asio::buffer(pki.key_pem), asio::ssl::context::pem);
  return ctx;
}

}  // namespace parlaneo::net::test
